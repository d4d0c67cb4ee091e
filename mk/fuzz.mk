# make fuzz N=worlds [ARCH=arm|aa64|x64] [SEED=seed] [THREADS=threads]
#   builds the image and the fuzz driver, then runs N random firmware worlds
#   against the image; without SEED a fresh seed is drawn and printed.
#   ARCH picks the image: arm (build/bootreport.efi, the default) with 32-bit
#   worlds, or aa64 (build/bootreport-aa64.efi) or x64
#   (build/bootreport-x64.efi) with 64-bit addresses, handles and statuses.
#   A failing world prints its replay command.
N ?= 20000
FUZZ_ARGS = --arch $(ARCH) --worlds $(N) $(if $(SEED),--seed $(SEED)) $(if $(THREADS),--threads $(THREADS))

fuzz: $($(ARCH)_IMAGE).efi $(HOST_BUILD)/CMakeCache.txt
	cmake --build $(HOST_BUILD) -j $(JOBS) --target bootreport_fuzz
	$(HOST_BUILD)/tests/fuzz/bootreport_fuzz $(FUZZ_ARGS)
