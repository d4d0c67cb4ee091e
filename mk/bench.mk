# make bench [BENCH_RUNS=5] [BENCH_MODES="shell removable"] [BENCH_ARCHES="KEY ..."] [BENCH_EDITIONS="classic nx"]
#   builds the images and the bench executable, then prints one Markdown table
#   per edition of figures measured on the built images, one column per
#   architecture: sizes from each PE header and ELF against the build's
#   limits, instructions, stack and firmware calls on the emulator, and boot
#   times on EDK2 in QEMU under TCG, KVM never (median of BENCH_RUNS boots per
#   architecture, edition, mode and EDK2 generation, the generations side by
#   side), for the keys BENCH_ARCHES names (every machine unless it says
#   otherwise) and the editions BENCH_EDITIONS names. Not a test: no ctest.
BENCH_RUNS ?= 5
BENCH_MODES ?= shell removable
BENCH_ARCHES ?= $(ARCHES)
BENCH_EDITIONS ?= classic nx
BENCH_EXE := $(HOST_BUILD)/tests/bench/bootreport_bench
# Each edition's images and the limits the build holds them to.
bench_classic_images = $(foreach arch,$(BENCH_ARCHES),--image classic:$(arch)=$($(arch)_IMAGE).efi)
bench_nx_images = $(foreach arch,$(BENCH_ARCHES),--image nx:$(arch)=$($(arch)_NX_IMAGE).efi)
bench_classic_limits = --image-limit classic=$(IMAGE_BYTES_LIMIT)
bench_nx_limits = --image-limit nx=$(NX_IMAGE_BYTES_LIMIT) --size-of-image-limit nx=$(NX_IMAGE_SIZE_LIMIT)

bench: $(IMAGES) $(NX_IMAGES) $(HOST_BUILD)/CMakeCache.txt
	$(if $(filter-out $(EDITIONS),$(BENCH_EDITIONS)),$(error BENCH_EDITIONS=$(BENCH_EDITIONS): each one of $(EDITIONS)))
	cmake -S . -B $(HOST_BUILD) -DBOOTREPORT_BUILD_DIR=$(abspath $(BUILD)) >/dev/null
	cmake --build $(HOST_BUILD) -j $(JOBS) --target bootreport_bench
	/usr/bin/python3 tools/bench.py --bench $(BENCH_EXE) \
		$(foreach edition,$(BENCH_EDITIONS),$(bench_$(edition)_images) $(bench_$(edition)_limits)) \
		--runs $(BENCH_RUNS) --modes "$(BENCH_MODES)"
