# make bench [BENCH_RUNS=3] [BENCH_MODES="shell removable"]
#   builds the image and the bench executable, then prints one Markdown table
#   of figures measured on the built image: sizes from its PE header and ELF,
#   instructions, stack and firmware calls on the emulator, and boot times on
#   EDK2 in QEMU (median of BENCH_RUNS boots per mode). Not a test: no ctest.
BENCH_RUNS ?= 3
BENCH_MODES ?= shell removable
BENCH_EXE := $(HOST_BUILD)/tests/bench/bootreport_bench

bench: $(BUILD)/bootreport.efi $(HOST_BUILD)/CMakeCache.txt
	cmake -S . -B $(HOST_BUILD) -DBOOTREPORT_BUILD_DIR=$(abspath $(BUILD)) >/dev/null
	cmake --build $(HOST_BUILD) -j $(JOBS) --target bootreport_bench
	/usr/bin/python3 tools/bench.py --bench $(BENCH_EXE) --image $(BUILD)/bootreport.efi --image-limit $(IMAGE_BYTES_LIMIT) \
		--runs $(BENCH_RUNS) --modes "$(BENCH_MODES)"
