# bootreport: a UEFI application for every machine machines/ describes,
# one file each.
#   make        build each machine's image (build/<image>.efi, the name its
#               entry gives), each with its .elf beside it holding the symbols, and
#               its test-only probe (build/probe/); and the same in the NX
#               edition (build/nx/: page-aligned, W^X, for shim and strict firmware)
#   make V=1    the same, with every command shown in full
#   make run    boot it on EDK2 in QEMU; ARGS="..." passes load options
#   make test   build and run every test through ctest
#   make help   every make command, a line each

BUILD := build
CLANGXX := clang++

# The project's version, kept here alone: make says it once per build, and
# the NX edition's SBAT line carries it.
BOOTREPORT_VERSION := $(file <VERSION)
comma := ,
ifneq ($(words $(BOOTREPORT_VERSION))$(findstring $(comma),$(BOOTREPORT_VERSION)),1)
  $(error VERSION: one word without a comma, a field of the SBAT line: not '$(BOOTREPORT_VERSION)')
endif
# The SBAT line's vendor URL, the project's home. It has no public one yet,
# but the field may not be empty: shim 16.1 refuses an SBAT line with an
# empty field ("Verification failed: (0x2) Invalid Parameter", measured with
# the vendor name or the URL left empty), so it names the reserved .invalid
# domain until the project has a home.
BOOTREPORT_URL := https://bootreport.invalid/
ifneq ($(words $(BOOTREPORT_URL))$(findstring $(comma),$(BOOTREPORT_URL)),1)
  $(error BOOTREPORT_URL: one word without a comma, a field of the SBAT line that shim refuses empty: not '$(BOOTREPORT_URL)')
endif
# The SBAT line's generation: raised, with a revocation, only when a security
# fix must keep every older NX image from running through shim.
SBAT_GENERATION := 1

# One line per step unless V=1; warnings and errors always come in full.
V ?= 0
ifeq ($(V),1)
Q :=
say = @:
else
Q := @
say = @printf '  %-7s %s\n' '$(1)' '$(2)'
endif

# The architectures, by their keys: one file each under machines/ describes
# what differs (its folders under start/ and firmware/, image names, code
# generation, formats, GNU binutils, and its QEMU machine and firmware);
# everything else is shared. make reads the files itself; the other tools
# read them through tools/qemurun/machines.py.
MACHINE_FILES := $(filter-out machines/edk2.mk,$(wildcard machines/*.mk))
include machines/edk2.mk $(MACHINE_FILES)
ARCHES := $(basename $(notdir $(MACHINE_FILES)))
# The one that make run and make fuzz use unless ARCH= says otherwise.
ARCH ?= arm
$(foreach arch,$(ARCHES),$(eval $(arch)_IMAGE := $(BUILD)/$($(arch).image)))
$(foreach arch,$(ARCHES),$(eval $(arch)_PROBE := $(BUILD)/probe/$($(arch).probe)))

# Position-independent, every reference PC-relative: hidden visibility means
# no GOT entry and no relocation for our own symbols. -fvisibility=hidden
# covers definitions only: a declaration of data defined in another source
# says IMAGE_INTERNAL too, or the compiler reaches that data through the GOT,
# which would need relocations. It is defined here, beside the flag it
# completes, so that firmware/, start/ and report/ take it without an include.
PIC_FLAGS := -fPIE -fvisibility=hidden -DIMAGE_INTERNAL='__attribute__((visibility("hidden")))'
# No frame record in every function: fewer instructions. The AArch64 entry
# still opens one, and no compiled function uses x29, so x29 points at that
# record whenever the image calls the firmware: a backtrace from there runs
# on into the firmware's own frames, only the compiled ones left out.
FRAME_FLAGS := -fomit-frame-pointer
# Freestanding: no library, and no builtins, since the memory routines would
# otherwise be compiled into calls to themselves.
FREESTANDING_FLAGS := -ffreestanding -fno-builtin -nostdinc++ -fno-exceptions -fno-rtti \
	-fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector \
	-fno-threadsafe-statics -fno-common
# Enums are 32 bits as in UEFI; zero-initialised globals go to .data so that
# they are bytes in the file; a switch stays compare-and-branch, so no table of offsets lands among the
# data (on AArch64 a jump table was also larger than the branches).
LAYOUT_FLAGS := -fno-short-enums -fno-zero-initialized-in-bss -fno-jump-tables
WARNING_FLAGS := -Wall -Wextra -Werror -Wglobal-constructors
# What the entry says of an architecture's formats reaches the sources as -D
# values, so that no source restates it: SelfRelocate takes the relative
# relocation's number and the header of its record form, by width and form
# (start/elf32_rel.h, start/elf64_rela.h); the PE header its width and PE
# Machine. Its efi_arch.h (UINTN's width and EFIAPI) and the words its
# instruction set adds to the header (start/<folder>/header_tail.h, where
# there are any) come from the include path, so shared sources never test
# the architecture.
arch_cxx_defines = -DRELATIVE_RELOCATION_TYPE=$($(1).relocation_type) \
	-DELF_RECORDS='"start/elf$($(1).uintn_bits)_$($(1).relocation_form).h"'
arch_as_defines = -DUINTN_BITS=$($(1).uintn_bits) -DPE_MACHINE=$($(1).pe_machine)
$(foreach arch,$(ARCHES),$(eval $(arch)_CXXFLAGS := $$($(arch).target_flags) $$(PIC_FLAGS) $$(FRAME_FLAGS) \
	$$(FREESTANDING_FLAGS) $$(LAYOUT_FLAGS) $$(WARNING_FLAGS) -std=c++20 -Oz -g -I. -Ifirmware/$$($(arch).folder) \
	$$(call arch_cxx_defines,$(arch))))
$(foreach arch,$(ARCHES),$(eval $(arch)_ASFLAGS := $$($(arch).target_flags) -g -I. -Istart/$$($(arch).folder) \
	$$(call arch_as_defines,$(arch))))
# Symbolic binding keeps every reference inside the image; the script drops
# the symbol and hash tables, and old-style tags keep DT_FLAGS out, so the
# dynamic section holds only DT_SYMBOLIC.
IMAGE_LDFLAGS := -shared -Bsymbolic --disable-new-dtags -nostdlib --no-undefined
# No build-id note: the script discards notes, and ld warns when it has to
# drop one it was asked for.
IMAGE_LDFLAGS += --build-id=none
# The assembly objects carry no .note.GNU-stack, which GNU ld reads as a
# request for an executable stack, and warns: the image runs no code on a stack.
IMAGE_LDFLAGS += -z noexecstack
# The NX edition links with these; its code and data lie apart.
NX_LDFLAGS := $(IMAGE_LDFLAGS)
# Code and data share the classic edition's one section, writable since
# SelfRelocate and the globals write it: the RWX segment GNU ld warns about is meant.
IMAGE_LDFLAGS += --no-warn-rwx-segments
# SelfRelocate reads REL and RELA records only, so a linker that can pack
# relative relocations (DT_RELR) is told not to, whatever its default. GNU ld
# only warns on a -z keyword it does not know: each linker is asked first, at
# the link, so that one setup-deps has only just installed is asked too.
ld_accepts = $(if $(shell $(1)ld $(2) -v 2>&1 >/dev/null),,$(2))
# The link layout is the width's: start/elf32_image.ld or start/elf64_image.ld.
$(foreach arch,$(ARCHES),$(eval $(arch)_LAYOUT := start/elf$($(arch).uintn_bits)_image.ld))
$(foreach arch,$(ARCHES),$(eval $(arch)_LDFLAGS = $$(IMAGE_LDFLAGS) $($(arch).link_flags) \
	$$(call ld_accepts,$($(arch).cross),-z nopack-relative-relocs) -T $$($(arch)_LAYOUT)))

# The sources every architecture shares, after the header and its own entry.
SHARED_SOURCES := start/self_relocate.cpp \
	runtime/memory.cpp firmware/efi_guids.cpp \
	report/app_main.cpp report/console.cpp report/revision.cpp report/append_decimal.cpp \
	report/configuration_tables.cpp report/boot_image.cpp report/device_path.cpp
$(foreach arch,$(ARCHES),$(eval $(arch)_SOURCES := start/pe_header.S start/$$($(arch).folder)/entry.S $$(SHARED_SOURCES)))
$(foreach arch,$(ARCHES),$(eval $(arch)_OBJECTS := $$(patsubst %,$(BUILD)/obj/$(arch)/%.o,$$($(arch)_SOURCES))))
IMAGE_HEADERS := $(MACHINE_FILES) $(wildcard firmware/*.h firmware/*/*.h start/*.h start/*/*.h runtime/*.h report/*.h)

# A test-only variant with one initialised pointer, so that the link really
# emits a relative relocation entry for the self-relocation to apply.
$(foreach arch,$(ARCHES),$(eval $(arch)_PROBE_OBJECTS := $$($(arch)_OBJECTS) $(BUILD)/obj/$(arch)/tests/probe/relocation_probe.cpp.o))

IMAGES := $(foreach arch,$(ARCHES),$($(arch)_IMAGE).efi)
PROBES := $(foreach arch,$(ARCHES),$($(arch)_PROBE).efi)

# The NX edition, under build/nx/ with the classic file names: the same
# objects, linked by start/nx_image.ld, with the header (and 32-bit ARM's
# entry) assembled for the edition and the SBAT text added. The sources
# assembled again are those that test IMAGE_EDITION_NX; every other object
# is the same bytes in both editions, so it is built once.
NX_BUILD := $(BUILD)/nx
NX_FLAGS := -DIMAGE_EDITION_NX=1
# The classic edition's objects say which edition they are too, so that a
# source can take the edition as one constant.
CLASSIC_FLAGS := -DIMAGE_EDITION_NX=0
# What the NX edition links beyond the shared sources: the hold that keeps
# the report on the screen, and the GUID it looks for.
NX_ONLY_SOURCES := firmware/efi_shell_parameters_guid.cpp report/hold.cpp
SBAT_FLAGS = -DSBAT_GENERATION='"$(SBAT_GENERATION)"' -DBOOTREPORT_VERSION='"$(BOOTREPORT_VERSION)"' \
	-DBOOTREPORT_URL='"$(BOOTREPORT_URL)"'
EDITION_SOURCES := $(shell grep -l IMAGE_EDITION_NX $(wildcard $(sort $(foreach arch,$(ARCHES),$($(arch)_SOURCES)))))
# The SBAT text right after the header: its object's empty .text then lies
# where the header's does, and moves no code (last, it padded ia32's by 2 bytes).
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_SOURCES := start/pe_header.S start/sbat.S start/$$($(arch).folder)/entry.S $$(SHARED_SOURCES) $$(NX_ONLY_SOURCES)))
nx_object = $(if $(filter $(2),$(EDITION_SOURCES) start/sbat.S),$(NX_BUILD),$(BUILD))/obj/$(1)/$(2).o
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_OBJECTS := $$(foreach source,$$($(arch)_NX_SOURCES),$$(call nx_object,$(arch),$$(source)))))
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_PROBE_OBJECTS := $$($(arch)_NX_OBJECTS) $(BUILD)/obj/$(arch)/tests/probe/relocation_probe.cpp.o))
# A test-only image that stores into its own code before the report, for the
# firmware that maps .text read-only: linked with --wrap=AppMain, so that the
# entry's call reaches tests/probe/code_write_probe.cpp first.
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_WRITE_PROBE_OBJECTS := $$($(arch)_NX_OBJECTS) $(BUILD)/obj/$(arch)/tests/probe/code_write_probe.cpp.o))
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_LDFLAGS = $$(NX_LDFLAGS) $($(arch).link_flags) \
	$$(call ld_accepts,$($(arch).cross),-z nopack-relative-relocs) -T start/nx_image.ld))
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_IMAGE := $(NX_BUILD)/$($(arch).image)))
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_PROBE := $(NX_BUILD)/probe/$($(arch).probe)))
$(foreach arch,$(ARCHES),$(eval $(arch)_NX_WRITE_PROBE := $(NX_BUILD)/write-probe/$($(arch).image)))
NX_IMAGES := $(foreach arch,$(ARCHES),$($(arch)_NX_IMAGE).efi)
NX_PROBES := $(foreach arch,$(ARCHES),$($(arch)_NX_PROBE).efi)
NX_WRITE_PROBES := $(foreach arch,$(ARCHES),$($(arch)_NX_WRITE_PROBE).efi)

.PHONY: all deps fetch fetch-shim run test bench picture disk fuzz clean help show-version
# The probes too, which the image checks read: a second or so more.
all: show-version $(IMAGES) $(PROBES) $(NX_IMAGES) $(NX_PROBES) $(NX_WRITE_PROBES) fetch

show-version:
	@echo 'bootreport $(BOOTREPORT_VERSION)'

# The README's Commands block, and the commands a contributor adds (HACKING.md).
help:
	@echo 'make                 # builds every image (each with its .elf, with symbols); V=1 shows each command'
	@echo 'make run             # builds and boots the 32-bit ARM image on EDK2 in QEMU, showing its report;'
	@echo '                     #   ARCH, MODE, ARGS, CPU, MEM, MACHINE_OPTIONS, FIRMWARE, ACCEL, SHOW_ADDRESS=1, EDITION=nx,'
	@echo '                     #   WAIT=1 (the NX image'"'"'s key is yours) (mk/run.mk),'
	@echo '                     #   MODE=disk SHIM=1 KEY=mok.key CERT=mok.crt [ENROLL=1] through shim (mk/shim.mk)'
	@echo 'make disk            # writes build/bootreport.img, the disk for a real machine; SIGNED=1 from the signed copies,'
	@echo '                     #   EDITION=nx build/nx/bootreport.img with the NX images'
	@echo 'make sign KEY=db.key CERT=db.crt   # signed copies under build/signed/ (Secure Boot)'
	@echo 'make disk SHIM=1 KEY=mok.key CERT=mok.crt   # build/shim/bootreport.img: Debian'"'"'s signed shim, the NX images signed with your MOK (mk/shim.mk)'
	@echo 'make hashes          # each image'"'"'s Authenticode SHA-256, to enroll instead'
	@echo 'make test            # builds and runs every test through ctest'
	@echo 'make bench           # builds the images and prints the README'"'"'s figures, measured on them'
	@echo 'make picture         # the README'"'"'s picture, docs/report-x64.png, from screen dumps of a real run (mk/picture.mk)'
	@echo 'make fuzz            # random firmware worlds against the image; N, ARCH, EDITION, SEED, THREADS (mk/fuzz.mk)'
	@echo 'make deps            # installs what the build and the tests need (tools/setup-deps.sh)'
	@echo 'make fetch           # fetches, or checks and repairs, the other EDK2 generation (make and make test run it)'
	@echo 'make fetch-shim      # the same for Debian 12'"'"'s signed shims (make test and make disk SHIM=1 run it)'
	@echo 'make compile_commands.json   # the sources with their cross flags, for editors and clang tools'
	@echo 'make clean           # removes build/'
	@echo 'make help            # this list'

deps:
	@tools/setup-deps.sh

# The stamp stands for the system's packages alone, never for a fetch.
$(BUILD)/.deps-ok: tools/setup-deps.sh
	@tools/setup-deps.sh --packages-only
	@mkdir -p $(BUILD) && touch $@

# The EDK2 generations that are not the host's own, checked on every make (a
# whole cache costs a stat of each file) and fetched or repaired when not
# whole. Without them the build still works and their boots fail saying how
# to fetch them, so make test is red rather than short; the next make tries again.
FETCH_FIRMWARE := /usr/bin/python3 tools/fetch_firmware.py
fetch: | $(BUILD)/.deps-ok
	@$(FETCH_FIRMWARE) || echo "make: going on without it; the next make tries the fetch again" >&2

# Debian 12's signed shim and MokManager for each machine that has one, which
# the boots through shim need: make test fetches them as it does the
# generations (make disk SHIM=1 too, and stops without them).
fetch-shim: | $(BUILD)/.deps-ok
	@$(FETCH_FIRMWARE) --shim || echo "make: going on without it; the next make test tries the fetch again" >&2

# One generation alone, for make run.
FETCH_ONE := $(addprefix fetch-,$(edk2.generations))
.PHONY: $(FETCH_ONE)
$(FETCH_ONE): fetch-%: | $(BUILD)/.deps-ok
	@$(FETCH_FIRMWARE) --generation $*

# The host's own EDK2 generation, whose firmware the system's packages install.
HOST_CODENAME := $(shell . /etc/os-release 2>/dev/null && echo "$$VERSION_CODENAME")
HOST_GENERATION := $(strip $(foreach g,$(edk2.generations),$(if $(filter $(HOST_CODENAME),$(edk2.$(g).suite)),$(g))))
# make run's generation as tools/qemu_run.py picks it (FIRMWARE, else the
# host's own where the machine has it, else the machine's first), fetched
# first unless it is the host's own: a run on the host's own needs no network.
run_generation = $(or $(FIRMWARE),$(if $(filter $(HOST_GENERATION),$($(ARCH).generations)),$(HOST_GENERATION),$(firstword $($(ARCH).generations))))
RUN_FETCH = $(addprefix fetch-,$(filter-out $(HOST_GENERATION),$(filter $($(ARCH).generations),$(run_generation))))

# Every image's hard size limit: a larger file is refused, never shipped.
IMAGE_BYTES_LIMIT := 3072
# The test-only probes carry a pointer, its relocation and the table's dynamic
# tags besides, enough to take a probe one 0x200 step past its image. A second
# step is left to a fault in the shared code, so that the build goes on to the
# test that explains it.
PROBE_BYTES_LIMIT := 4096
$(IMAGES): bytes_limit := $(IMAGE_BYTES_LIMIT)
$(PROBES): bytes_limit := $(PROBE_BYTES_LIMIT)
# The NX edition's file: the headers, the classic image's code, one 0x200
# step each for the data and the SBAT text, which have pages of their own,
# and one for the code of the hold (248-344 bytes), which the classic image has no room for.
NX_IMAGE_BYTES_LIMIT := 4608
# Its SizeOfImage: a page each for the headers, code, data and SBAT text; a
# fifth page means a section outgrew its own.
NX_IMAGE_SIZE_LIMIT := 0x4000
# Its test-only probes: one 0x200 step more, as the classic probes have.
NX_PROBE_BYTES_LIMIT := 5120
$(NX_IMAGES): bytes_limit := $(NX_IMAGE_BYTES_LIMIT)
$(NX_PROBES) $(NX_WRITE_PROBES): bytes_limit := $(NX_PROBE_BYTES_LIMIT)
$(NX_IMAGES) $(NX_PROBES) $(NX_WRITE_PROBES): size_limit := $(NX_IMAGE_SIZE_LIMIT)

# The machine description for the shell, which the link check reads:
# written again by its reader whenever an entry, or the reader, changes.
MACHINES_SH := $(BUILD)/machines.sh
$(MACHINES_SH): machines/edk2.mk $(MACHINE_FILES) tools/machine_description.py tools/qemurun/machines.py | $(BUILD)/.deps-ok
	$(call say,GEN,$@)
	$(Q)/usr/bin/python3 -B tools/machine_description.py shell $@

# The link check, with the description it reads and the machine's instruction rules.
link_check = tools/check-link.sh $(MACHINES_SH) tools/check-link/$(1).sh

# A machine's own files, which nothing here can make: a missing one stops the
# build with one line naming it and what it holds, where make would say "No
# rule to make target" and the compiler "file not found".
define MISSING_OWN_FILE
$(2):
	@echo 'make: machines/$(1).mk: no $(2), $(3) (HACKING.md, Adding an architecture)' >&2; exit 1
endef
missing_own_file = $(if $(wildcard $(2)),,$(eval $(call MISSING_OWN_FILE,$(1),$(2),$(3))))
$(foreach arch,$(ARCHES),\
  $(call missing_own_file,$(arch),firmware/$($(arch).folder)/efi_arch.h,its UINTN and EFIAPI)\
  $(call missing_own_file,$(arch),start/$($(arch).folder),the folder of its ImageEntry)\
  $(call missing_own_file,$(arch),start/$($(arch).folder)/entry.S,its ImageEntry)\
  $(call missing_own_file,$(arch),tools/check-link/$(arch).sh,its instruction rules for the link check))
# Its efi_arch.h comes from the include path: named here, so that one
# missing is said as above.
arch_header = firmware/$($(1).folder)/efi_arch.h

# $(1) = architecture: its compile, link, check and flatten rules.
define ARCH_RULES
$(BUILD)/obj/$(1)/%.cpp.o: %.cpp $(IMAGE_HEADERS) $(call arch_header,$(1)) Makefile | $(BUILD)/.deps-ok
	@mkdir -p $$(dir $$@)
	$$(call say,CXX,$$< [$(1)])
	$(Q)$(CLANGXX) $$($(1)_CXXFLAGS) $(CLASSIC_FLAGS) -c $$< -o $$@

$(BUILD)/obj/$(1)/%.S.o: %.S $(IMAGE_HEADERS) $(call arch_header,$(1)) Makefile | $(BUILD)/.deps-ok
	@mkdir -p $$(dir $$@)
	$$(call say,AS,$$< [$(1)])
	$(Q)$(CLANGXX) $$($(1)_ASFLAGS) $(CLASSIC_FLAGS) -c $$< -o $$@

# The header takes a header_tail.h from the folder where there is one: a
# tail added or removed changes the folder.
$(BUILD)/obj/$(1)/start/pe_header.S.o: start/$($(1).folder)

$($(1)_IMAGE).elf: $$($(1)_OBJECTS) $$($(1)_LAYOUT) $(call link_check,$(1))
	$$(call say,LD,$$@)
	$(Q)$($(1).cross)ld $$($(1)_LDFLAGS) -o $$@.tmp $$($(1)_OBJECTS)
	$$(call say,CHECK,$$@)
	$(Q)tools/check-link.sh --description $(MACHINES_SH) --machine $(1) $$@.tmp
	@mv $$@.tmp $$@

$($(1)_PROBE).elf: $$($(1)_PROBE_OBJECTS) $$($(1)_LAYOUT) $(call link_check,$(1))
	@mkdir -p $$(dir $$@)
	$$(call say,LD,$$@)
	$(Q)$($(1).cross)ld $$($(1)_LDFLAGS) -o $$@.tmp $$($(1)_PROBE_OBJECTS)
	$$(call say,CHECK,$$@)
	$(Q)tools/check-link.sh --description $(MACHINES_SH) --machine $(1) --allow-relative $$@.tmp
	@mv $$@.tmp $$@

$($(1)_IMAGE).efi $($(1)_PROBE).efi: %.efi: %.elf tools/check-size.sh
	$$(call say,OBJCOPY,$$@)
	$(Q)$($(1).cross)objcopy -O binary $$< $$@.tmp
	$(Q)tools/check-size.sh $$@.tmp $$(bytes_limit)
	@mv $$@.tmp $$@
endef
$(foreach arch,$(ARCHES),$(eval $(call ARCH_RULES,$(arch))))

# $(1) = architecture: its NX edition's own objects, links, checks and flat files.
define NX_RULES
$(NX_BUILD)/obj/$(1)/%.S.o: %.S $(IMAGE_HEADERS) $(call arch_header,$(1)) Makefile | $(BUILD)/.deps-ok
	@mkdir -p $$(dir $$@)
	$$(call say,AS,$$< [$(1) nx])
	$(Q)$(CLANGXX) $$($(1)_ASFLAGS) $(NX_FLAGS) $$(edition_flags) -c $$< -o $$@

$(NX_BUILD)/obj/$(1)/%.cpp.o: %.cpp $(IMAGE_HEADERS) $(call arch_header,$(1)) Makefile | $(BUILD)/.deps-ok
	@mkdir -p $$(dir $$@)
	$$(call say,CXX,$$< [$(1) nx])
	$(Q)$(CLANGXX) $$($(1)_CXXFLAGS) $(NX_FLAGS) -c $$< -o $$@

$(NX_BUILD)/obj/$(1)/start/sbat.S.o: edition_flags = $(SBAT_FLAGS)
$(NX_BUILD)/obj/$(1)/start/sbat.S.o: VERSION

$($(1)_NX_IMAGE).elf: $$($(1)_NX_OBJECTS) start/nx_image.ld $(call link_check,$(1))
	@mkdir -p $$(dir $$@)
	$$(call say,LD,$$@)
	$(Q)$($(1).cross)ld $$($(1)_NX_LDFLAGS) -o $$@.tmp $$($(1)_NX_OBJECTS)
	$$(call say,CHECK,$$@)
	$(Q)tools/check-link.sh --description $(MACHINES_SH) --machine $(1) --nx $$@.tmp
	@mv $$@.tmp $$@

$($(1)_NX_PROBE).elf: $$($(1)_NX_PROBE_OBJECTS) start/nx_image.ld $(call link_check,$(1))
	@mkdir -p $$(dir $$@)
	$$(call say,LD,$$@)
	$(Q)$($(1).cross)ld $$($(1)_NX_LDFLAGS) -o $$@.tmp $$($(1)_NX_PROBE_OBJECTS)
	$$(call say,CHECK,$$@)
	$(Q)tools/check-link.sh --description $(MACHINES_SH) --machine $(1) --nx --allow-relative $$@.tmp
	@mv $$@.tmp $$@

$($(1)_NX_WRITE_PROBE).elf: $$($(1)_NX_WRITE_PROBE_OBJECTS) start/nx_image.ld $(call link_check,$(1))
	@mkdir -p $$(dir $$@)
	$$(call say,LD,$$@)
	$(Q)$($(1).cross)ld $$($(1)_NX_LDFLAGS) --wrap=AppMain -o $$@.tmp $$($(1)_NX_WRITE_PROBE_OBJECTS)
	$$(call say,CHECK,$$@)
	$(Q)tools/check-link.sh --description $(MACHINES_SH) --machine $(1) --nx --wrapped AppMain $$@.tmp
	@mv $$@.tmp $$@

$($(1)_NX_IMAGE).efi $($(1)_NX_PROBE).efi $($(1)_NX_WRITE_PROBE).efi: %.efi: %.elf tools/check-size.sh
	$$(call say,OBJCOPY,$$@)
	$(Q)$($(1).cross)objcopy -O binary $$< $$@.tmp
	$(Q)tools/check-size.sh $$@.tmp $$(bytes_limit) $$(size_limit)
	@mv $$@.tmp $$@
endef
$(foreach arch,$(ARCHES),$(eval $(call NX_RULES,$(arch))))

clean:
	rm -rf $(BUILD)

# Host tests: configured by CMake in build/host, run through ctest.
HOST_BUILD := $(BUILD)/host
JOBS := $(shell nproc)

$(HOST_BUILD)/CMakeCache.txt: CMakeLists.txt | $(BUILD)/.deps-ok
	cmake -S . -B $(HOST_BUILD) -DBOOTREPORT_BUILD_DIR=$(abspath $(BUILD)) >/dev/null

# The random firmware worlds draw a fresh seed each run: their seed and rate
# are shown after the summary even when they pass; so is how often the QEMU
# driver's stall guard stepped in during the firmware boots. Both come from
# the files the tests leave in the folder CMake names for them
# (cmake/python_tests.cmake), emptied first so that only this run counts.
TEST_SUMMARIES := $(HOST_BUILD)/summaries
SHOW_TEST_SUMMARIES = /usr/bin/python3 -B tests/support/summaries.py $(TEST_SUMMARIES)
# What the tests read of the build (mk/mutants.mk adds its copies), made
# with as many jobs as the host tests: a plain make test runs one job.
TEST_INPUTS := $(IMAGES) $(PROBES) $(NX_IMAGES) $(NX_PROBES) $(NX_WRITE_PROBES)
test: show-version $(HOST_BUILD)/CMakeCache.txt fetch fetch-shim
	$(MAKE) --no-print-directory -j $(JOBS) test-inputs
	cmake -S . -B $(HOST_BUILD) >/dev/null
	cmake --build $(HOST_BUILD) -j $(JOBS)
	rm -rf $(TEST_SUMMARIES)
	ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS); status=$$?; $(SHOW_TEST_SUMMARIES); exit $$status
.PHONY: test-inputs
test-inputs: $(TEST_INPUTS)

# Further targets (run, disk, bench, fuzz, ...) live in mk/, one file each.
include $(wildcard mk/*.mk)
