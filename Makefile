# bootreport: a UEFI application for 32-bit ARM.
#   make        build build/bootreport.efi (and build/bootreport.elf with symbols)
#   make run    boot it on EDK2 in QEMU; ARGS="..." passes load options
#   make test   build and run every test through ctest

BUILD := build
CLANGXX := clang++
CROSS := arm-none-eabi-

# A32 only: the firmware enters the image in ARM state, and no FPU may be
# assumed enabled, so no floating point, VFP or NEON.
TARGET_FLAGS := --target=armv7a-none-eabi -marm -mfloat-abi=soft -mfpu=none
# Position-independent, every reference PC-relative: hidden visibility means
# no GOT entry and no relocation for our own symbols.
PIC_FLAGS := -fPIE -fvisibility=hidden -fomit-frame-pointer
# Freestanding: no library, and no builtins, since the memory routines would
# otherwise be compiled into calls to themselves.
FREESTANDING_FLAGS := -ffreestanding -fno-builtin -nostdinc++ -fno-exceptions -fno-rtti \
	-fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector \
	-fno-threadsafe-statics -fno-common
# Enums are 32 bits as in UEFI; zero-initialised globals go to .data so that
# they are bytes in the file; accesses stay aligned whatever the core allows.
LAYOUT_FLAGS := -fno-short-enums -fno-zero-initialized-in-bss -mno-unaligned-access
WARNING_FLAGS := -Wall -Wextra -Werror -Wglobal-constructors -Wno-unused-parameter
IMAGE_CXXFLAGS := $(TARGET_FLAGS) $(PIC_FLAGS) $(FREESTANDING_FLAGS) $(LAYOUT_FLAGS) \
	$(WARNING_FLAGS) -std=c++20 -Oz -g -I.
IMAGE_ASFLAGS := $(TARGET_FLAGS) -g -I.
# Symbolic binding keeps every reference inside the image; the script drops
# the symbol and hash tables so the dynamic section holds only DT_SYMBOLIC.
IMAGE_LDFLAGS := -shared -Bsymbolic -nostdlib --no-undefined --build-id=none \
	-z noexecstack --no-warn-rwx-segments -T start/image.ld

IMAGE_SOURCES := start/header.S start/entry.S start/self_relocate.cpp \
	runtime/memory.cpp firmware/efi_guids.cpp \
	report/app_main.cpp report/console.cpp report/revision.cpp report/append_decimal.cpp \
	report/configuration_tables.cpp report/boot_image.cpp report/device_path.cpp
IMAGE_OBJECTS := $(patsubst %,$(BUILD)/obj/%.o,$(IMAGE_SOURCES))
IMAGE_HEADERS := $(wildcard firmware/*.h start/*.h runtime/*.h report/*.h)

# A test-only variant with one initialised pointer, so that the link really
# emits an R_ARM_RELATIVE entry for the self-relocation to apply.
PROBE_OBJECTS := $(IMAGE_OBJECTS) $(BUILD)/obj/tests/probe/relocation_probe.cpp.o

.PHONY: all deps run test bench disk fuzz clean
all: $(BUILD)/bootreport.efi

deps:
	@tools/setup-deps.sh

$(BUILD)/.deps-ok: tools/setup-deps.sh
	@tools/setup-deps.sh
	@mkdir -p $(BUILD) && touch $@

$(BUILD)/obj/%.cpp.o: %.cpp $(IMAGE_HEADERS) Makefile | $(BUILD)/.deps-ok
	@mkdir -p $(dir $@)
	$(CLANGXX) $(IMAGE_CXXFLAGS) -c $< -o $@

$(BUILD)/obj/%.S.o: %.S Makefile | $(BUILD)/.deps-ok
	@mkdir -p $(dir $@)
	$(CLANGXX) $(IMAGE_ASFLAGS) -c $< -o $@

$(BUILD)/bootreport.elf: $(IMAGE_OBJECTS) start/image.ld tools/check-link.sh
	$(CROSS)ld $(IMAGE_LDFLAGS) -o $@.tmp $(IMAGE_OBJECTS)
	tools/check-link.sh $@.tmp
	mv $@.tmp $@

$(BUILD)/probe/bootreport-probe.elf: $(PROBE_OBJECTS) start/image.ld tools/check-link.sh
	@mkdir -p $(dir $@)
	$(CROSS)ld $(IMAGE_LDFLAGS) -o $@.tmp $(PROBE_OBJECTS)
	tools/check-link.sh --allow-relative $@.tmp
	mv $@.tmp $@

%.efi: %.elf
	$(CROSS)objcopy -O binary $< $@

clean:
	rm -rf $(BUILD)

# Host tests: configured by CMake in build/host, run through ctest.
HOST_BUILD := $(BUILD)/host
JOBS := $(shell nproc)

$(HOST_BUILD)/CMakeCache.txt: CMakeLists.txt | $(BUILD)/.deps-ok
	cmake -S . -B $(HOST_BUILD) -DBOOTREPORT_BUILD_DIR=$(abspath $(BUILD)) >/dev/null

# The random firmware worlds draw a fresh seed each run: their seed and rate
# are shown after the summary even when they pass; so is how often the QEMU
# driver's stall guard stepped in during the firmware boots.
test: $(BUILD)/bootreport.efi $(BUILD)/probe/bootreport-probe.efi $(HOST_BUILD)/CMakeCache.txt
	cmake -S . -B $(HOST_BUILD) >/dev/null
	cmake --build $(HOST_BUILD) -j $(JOBS)
	cd $(HOST_BUILD) && ctest --output-on-failure -j $(JOBS); status=$$?; \
	  sed -n 's/^fuzz: seed \([0-9]*\), \(.* worlds\/s\)$$/Random firmware worlds: seed \1, \2 (replay: make fuzz SEED=\1)/p' \
	    Testing/Temporary/LastTest.log; \
	  awk '/^stall guard: [0-9]+ nudges, [0-9]+ boots again$$/ { boots++; nudges += $$3; again += $$5 } \
	    END { if (boots) printf "Firmware boots, QEMU stall guard: %d nudges, %d boots again\n", nudges, again }' \
	    Testing/Temporary/LastTest.log; exit $$status

# Further targets (run, disk, bench, fuzz, ...) live in mk/, one file each.
include $(wildcard mk/*.mk)
