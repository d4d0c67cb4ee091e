# make bench [BENCH_RUNS=5] [BENCH_MODES="shell removable"] [BENCH_ARCHES="KEY ..."]
#   builds the images and the bench executable, then prints one Markdown table
#   of figures measured on the built images, one column per architecture:
#   sizes from each PE header and ELF, instructions, stack and firmware calls
#   on the emulator, and boot times on EDK2 in QEMU under TCG, KVM never
#   (median of BENCH_RUNS boots per architecture, mode and EDK2 generation, the
#   generations side by side), for the keys BENCH_ARCHES names (every
#   machine unless it says otherwise). Not a test: no ctest.
BENCH_RUNS ?= 5
BENCH_MODES ?= shell removable
BENCH_ARCHES ?= $(ARCHES)
BENCH_EXE := $(HOST_BUILD)/tests/bench/bootreport_bench

bench: $(IMAGES) $(HOST_BUILD)/CMakeCache.txt
	cmake -S . -B $(HOST_BUILD) -DBOOTREPORT_BUILD_DIR=$(abspath $(BUILD)) >/dev/null
	cmake --build $(HOST_BUILD) -j $(JOBS) --target bootreport_bench
	/usr/bin/python3 tools/bench.py --bench $(BENCH_EXE) $(foreach arch,$(BENCH_ARCHES),--image $(arch)=$($(arch)_IMAGE).efi) --image-limit $(IMAGE_BYTES_LIMIT) \
		--runs $(BENCH_RUNS) --modes "$(BENCH_MODES)"
