# make fuzz N=worlds [SEED=seed] [THREADS=threads]
#   builds the image and the fuzz driver, then runs N random firmware worlds
#   against the image; without SEED a fresh seed is drawn and printed.
N ?= 20000
FUZZ_ARGS = --worlds $(N) $(if $(SEED),--seed $(SEED)) $(if $(THREADS),--threads $(THREADS))

fuzz: $(BUILD)/bootreport.efi $(HOST_BUILD)/CMakeCache.txt
	cmake --build $(HOST_BUILD) -j $(JOBS) --target bootreport_fuzz
	$(HOST_BUILD)/tests/fuzz/bootreport_fuzz $(FUZZ_ARGS)
