# make fuzz N=worlds [ARCH=<key>] [EDITION=classic|nx] [SEED=seed] [THREADS=threads]
#   builds the image and the fuzz driver, then runs N random firmware worlds
#   against the image; without SEED a fresh seed is drawn and printed.
#   ARCH picks the image by its machine's key (machines/<key>.mk; arm, the
#   default, is build/bootreport.efi): 32-bit worlds for a 32-bit machine,
#   64-bit addresses, handles and statuses for a 64-bit one. EDITION=nx
#   takes the NX image (build/nx/), loaded on pages only, with its pages'
#   rights enforced.
#   A failing world prints its replay command.
N ?= 20000
EDITION ?= classic
FUZZ_IMAGE = $(if $(filter nx,$(EDITION)),$($(ARCH)_NX_IMAGE),$($(ARCH)_IMAGE)).efi
FUZZ_ARGS = --arch $(ARCH) --edition $(EDITION) --worlds $(N) $(if $(SEED),--seed $(SEED)) $(if $(THREADS),--threads $(THREADS))

fuzz: $(FUZZ_IMAGE) $(HOST_BUILD)/CMakeCache.txt
	cmake --build $(HOST_BUILD) -j $(JOBS) --target bootreport_fuzz
	$(HOST_BUILD)/tests/fuzz/bootreport_fuzz $(FUZZ_ARGS)
