# Boot the image on EDK2 in QEMU (tools/qemu_run.py) and build a disk image.
#   make run                    shell mode: the UEFI shell runs \bootreport.efi
#   make run ARGS="a b c"       ... with those words after the image name
#   make run MODE=removable     the boot manager starts \EFI\BOOT\BOOTARM.EFI
#   make run MODE=disk          the boot manager starts it from build/bootreport.img
#   make run CPU=cortex-a7 MEM=2048
#   make disk                   writes build/bootreport.img (GPT, one EFI system partition)

MODE ?= shell
# Empty: the driver's own default core and memory size.
CPU ?=
MEM ?=
ARGS ?=
DISK_IMAGE := $(BUILD)/bootreport.img
QEMU_RUN := /usr/bin/python3 tools/qemu_run.py

# ARGS goes to the shell's command line as typed, quotes and all.
quoted_args = '$(subst ','\'',$(ARGS))'
RUN_DISK_DEP := $(if $(filter disk,$(MODE)),$(DISK_IMAGE))
# Only options the run uses: the disk image in disk mode, the .efi file otherwise.
RUN_OPTIONS = --mode $(MODE) $(if $(filter disk,$(MODE)),--disk $(DISK_IMAGE),--image $(BUILD)/bootreport.efi) \
	$(if $(CPU),--cpu $(CPU)) $(if $(MEM),--memory $(MEM)) $(if $(ARGS),--args $(quoted_args))

.PHONY: run disk
run: $(BUILD)/bootreport.efi $(RUN_DISK_DEP) | $(BUILD)/.deps-ok
	$(QEMU_RUN) $(strip $(RUN_OPTIONS))

disk: $(DISK_IMAGE)

$(DISK_IMAGE): $(BUILD)/bootreport.efi tools/make-disk.sh | $(BUILD)/.deps-ok
	tools/make-disk.sh $@ $(BUILD)/bootreport.efi
