# Boot the image on EDK2 in QEMU (tools/qemu_run.py) and build a disk image.
#   make run                    shell mode: the UEFI shell runs \bootreport.efi
#   make run ARGS="a b c"       ... with those words after the image name
#   make run MODE=removable     the boot manager starts \EFI\BOOT\BOOTARM.EFI
#   make run MODE=disk          the boot manager starts it from build/bootreport.img
#   make run CPU=cortex-a7 MEM=2048
#   make run ARCH=aa64          the same on AArch64 (BOOTAA64.EFI); ARCH=arm is the default
#   make run ARCH=aa64 MACHINE_OPTIONS=acpi=off MEM=4096
#                               a device tree instead of ACPI, the image above 4 GiB
#   make run ARCH=x64           x86-64 on OVMF (BOOTX64.EFI), under KVM where it works
#   make run ARCH=ia32 MEM=2560 32-bit x86 on OVMF IA32 (BOOTIA32.EFI), the image above 2 GiB
#   make run ACCEL=tcg          never KVM, as the tests run
#   make run FIRMWARE=2025.02   that EDK2 generation, 2022.11 or 2025.02 (default: the
#                               host's own, which its system packages install)
#   make disk                   writes build/bootreport.img (GPT, one EFI system
#                               partition holding every machine's removable file)
#   make disk SIGNED=1          the same from the copies make sign wrote (mk/sign.mk)

MODE ?= shell
# Empty: the driver's own default core (per architecture) and memory size.
CPU ?=
MEM ?=
ARGS ?=
# Comma-separated options for QEMU's -M, e.g. acpi=off.
MACHINE_OPTIONS ?=
# auto: KVM where the host can run the machine with it, TCG otherwise.
ACCEL ?= auto
# Empty: the host's own EDK2 generation (Debian 12: 2022.11, Debian 13: 2025.02),
# always there; the other one is fetched into the cache by setup-deps.
FIRMWARE ?=
DISK_IMAGE := $(BUILD)/bootreport.img
QEMU_RUN := /usr/bin/python3 tools/qemu_run.py
# Each architecture's image under its removable-media name: with SIGNED=1
# the signed copy make sign wrote under build/signed/.
SIGNED ?=
SIGNED_DIR := $(BUILD)/signed
DISK_FROM := $(if $(filter 1,$(SIGNED)),$(SIGNED_DIR),$(BUILD))
DISK_SOURCES := $(foreach arch,$(ARCHES),$(DISK_FROM)/$(notdir $($(arch)_IMAGE)).efi)
DISK_FILES := $(foreach arch,$(ARCHES),$($(arch).removable)=$(DISK_FROM)/$(notdir $($(arch)_IMAGE)).efi)

ifeq ($(filter $(ARCH),$(ARCHES)),)
  ifneq ($(filter run,$(MAKECMDGOALS)),)
    $(error ARCH=$(ARCH): one of $(ARCHES))
  endif
endif
RUN_IMAGE := $($(ARCH)_IMAGE).efi

# ARGS goes to the shell's command line as typed, quotes and all.
quoted_args = '$(subst ','\'',$(ARGS))'
RUN_DISK_DEP := $(if $(filter disk,$(MODE)),$(DISK_IMAGE))
# Only options the run uses: the disk image in disk mode, the .efi file otherwise.
RUN_OPTIONS = --arch $(ARCH) $(if $(FIRMWARE),--firmware $(FIRMWARE)) --accel $(ACCEL) --mode $(MODE) $(if $(filter disk,$(MODE)),--disk $(DISK_IMAGE),--image $(RUN_IMAGE)) \
	$(if $(CPU),--cpu $(CPU)) $(if $(MEM),--memory $(MEM)) $(if $(MACHINE_OPTIONS),--machine-options $(MACHINE_OPTIONS)) \
	$(if $(ARGS),--args $(quoted_args))

.PHONY: run disk FORCE
# Not stripped: $(strip) would squeeze the spaces inside ARGS too. Not
# echoed: standard output is the report alone (make run > report.txt), and
# the driver's first line on standard error names the machine and options.
run: $(RUN_IMAGE) $(RUN_DISK_DEP) | $(BUILD)/.deps-ok
	@$(QEMU_RUN) $(RUN_OPTIONS)

disk: $(DISK_IMAGE)

# Which copies the disk holds, rewritten only when that changes: the disk is
# then written again when SIGNED changes, even if no image did.
$(DISK_IMAGE).from: FORCE
	@mkdir -p $(dir $@)
	@[ "$$(cat $@ 2>/dev/null)" = "$(DISK_FROM)" ] || echo "$(DISK_FROM)" > $@

$(DISK_IMAGE): $(DISK_SOURCES) $(DISK_IMAGE).from tools/make-disk.sh | $(BUILD)/.deps-ok
	tools/make-disk.sh $@ $(DISK_FILES)
