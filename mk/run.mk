# Boot the image on EDK2 in QEMU (tools/qemu_run.py) and build a disk image.
#   make run                    shell mode: the UEFI shell runs \bootreport.efi
#   make run ARGS="a b c"       ... with those words after the image name, as typed
#                               (blanks before the first word only from the
#                               environment: ARGS="  a" make run)
#   make run MODE=removable     the boot manager starts \EFI\BOOT\BOOTARM.EFI
#   make run MODE=disk          the boot manager starts it from build/bootreport.img
#   make run CPU=cortex-a7 MEM=2048
#   make run ARCH=aa64          the same on AArch64 (BOOTAA64.EFI); ARCH=arm is the default
#   make run ARCH=aa64 MACHINE_OPTIONS=acpi=off MEM=4096
#                               a device tree instead of ACPI, the image above 4 GiB
#   make run ARCH=x64           x86-64 on OVMF (BOOTX64.EFI), under KVM where it works
#   make run ARCH=ia32 MEM=2560 32-bit x86 on OVMF IA32 (BOOTIA32.EFI), the image above 2 GiB
#   make run ACCEL=tcg          never KVM, as the tests run
#   make run SHOW_ADDRESS=1     also print where the image ran (under TCG, shell or removable mode)
#   make run FIRMWARE=2025.02   that EDK2 generation, 2022.11 or 2025.02 (default: the
#                               host's own, which its system packages install)
#   make run EDITION=nx         the NX edition (build/nx/): page-aligned, W^X; MODE=disk
#                               boots build/nx/bootreport.img. Started by the boot manager
#                               (MODE=removable or disk) it holds its report until a key:
#                               the driver sends one at once, and says so
#   make run EDITION=nx MODE=removable WAIT=1
#                               leaves that key to you: QEMU's own window where the host
#                               has one (DISPLAY set, QEMU with GTK), else this terminal
#   make disk                   writes build/bootreport.img (GPT, one EFI system
#                               partition holding every machine's removable file)
#   make disk EDITION=nx        writes build/nx/bootreport.img, the same with the NX images
#   make run MODE=disk SHIM=1 KEY=mok.key CERT=mok.crt
#                               the disk of make disk SHIM=1 through shim (mk/shim.mk)
#   make disk SIGNED=1 CERT=db.crt
#                               the same from the copies make sign wrote (mk/sign.mk),
#                               each checked against that certificate
#   make run MODE=disk keeps a disk make disk SIGNED=1 wrote as it is; SIGNED=0
#   (the images) or SIGNED=1 CERT=db.crt (the signed copies) writes it again.

MODE ?= shell
# classic, or nx: the images under build/nx/.
EDITION ?= classic
EDITIONS := classic nx
ifeq ($(filter $(EDITION),$(EDITIONS)),)
  $(error EDITION=$(EDITION): one of $(EDITIONS))
endif
EDITION_BUILD := $(if $(filter nx,$(EDITION)),$(NX_BUILD),$(BUILD))
# Empty: the driver's own default core (per architecture) and memory size.
CPU ?=
MEM ?=
ARGS ?=
# Comma-separated options for QEMU's -M, e.g. acpi=off.
MACHINE_OPTIONS ?=
# auto: KVM where the host can run the machine with it, TCG otherwise.
ACCEL ?= auto
# Empty: the host's own EDK2 generation (Debian 12: 2022.11, Debian 13: 2025.02),
# always there; the other one is fetched into the cache first (a check when it is there).
FIRMWARE ?=
# 1: name the load address at which the image's entry ran, from QEMU's log of
# the code it translates over the machine's whole RAM (--trace-entry, as the
# tests prove it). Only TCG translates, so the run is under TCG.
SHOW_ADDRESS ?=
# 1: the NX image's hold waits for a person's key (the driver's --wait), not
# the driver's. Not DISPLAY, which make would hand on to QEMU's X11 window.
WAIT ?=
DISK_IMAGE := $(EDITION_BUILD)/bootreport.img
QEMU_RUN := /usr/bin/python3 tools/qemu_run.py
# Each architecture's image under its removable-media name: with SIGNED=1
# the signed copy make sign wrote under build/signed/.
DISK_SIGNED_GIVEN := $(filter-out undefined,$(origin SIGNED))
SIGNED ?=
SIGNED_DIR := $(BUILD)/signed
# The folder the disk's files came from, as its last write recorded it.
DISK_HOLDS := $(if $(wildcard $(DISK_IMAGE)),$(if $(wildcard $(DISK_IMAGE).from),$(strip $(file <$(DISK_IMAGE).from))))
# make run MODE=disk boots a signed disk as it is unless SIGNED= says
# otherwise: writing it again from the images would drop its signatures.
DISK_KEPT := $(if $(filter run,$(MAKECMDGOALS)),$(if $(filter disk,$(MODE)),$(if $(DISK_SIGNED_GIVEN),,$(filter $(SIGNED_DIR),$(DISK_HOLDS)))))
DISK_FROM := $(if $(DISK_KEPT)$(filter 1,$(SIGNED)),$(SIGNED_DIR),$(EDITION_BUILD))
ifeq ($(EDITION)$(filter 1,$(SIGNED)),nx1)
  $(error EDITION=nx SIGNED=1: make sign signs the classic images; the NX disk holds the NX images as built)
endif
DISK_SOURCES := $(foreach arch,$(ARCHES),$(DISK_FROM)/$(notdir $($(arch)_IMAGE)).efi)
DISK_FILES := $(foreach arch,$(ARCHES),$($(arch).removable)=$(DISK_FROM)/$(notdir $($(arch)_IMAGE)).efi)
DISK_KIND = $(if $(filter $(SIGNED_DIR),$(DISK_FROM)),the signed copies from $(SIGNED_DIR),the unsigned $(if $(filter nx,$(EDITION)),NX images,images) from $(DISK_FROM))

ifeq ($(filter $(ARCH),$(ARCHES)),)
  ifneq ($(filter run,$(MAKECMDGOALS)),)
    $(error ARCH=$(ARCH): one of $(ARCHES))
  endif
endif
RUN_IMAGE := $(if $(filter nx,$(EDITION)),$($(ARCH)_NX_IMAGE),$($(ARCH)_IMAGE)).efi

# WAIT=1 only where an image holds: the NX edition (shim's disk holds NX
# images), started by the boot manager; a shell keeps its screen.
ifneq ($(filter run,$(MAKECMDGOALS)),)
  ifneq ($(filter-out 0 1,$(WAIT)),)
    $(error WAIT=$(WAIT): 1 leaves the NX image's key to you, 0 or nothing to the driver)
  endif
  ifeq ($(WAIT),1)
    ifeq ($(EDITION)$(filter 1,$(SHIM)),classic)
      $(error WAIT=1: only the NX edition holds its report until a key: add EDITION=nx)
    endif
    ifeq ($(MODE),shell)
      $(error WAIT=1: started by the UEFI shell the NX image holds nothing (the shell keeps the screen): MODE=removable or MODE=disk)
    endif
  endif
endif

ifeq ($(SHOW_ADDRESS),1)
  ifneq ($(filter run,$(MAKECMDGOALS)),)
    ifeq ($(MODE),disk)
      $(error SHOW_ADDRESS=1 traces the .efi file's entry: MODE=shell or MODE=removable)
    endif
    ifeq ($(origin ACCEL),command line)
      ifneq ($(ACCEL),tcg)
        $(error SHOW_ADDRESS=1 runs under TCG, the only accelerator that logs what it translates: drop ACCEL=$(ACCEL))
      endif
    endif
  endif
endif
# FIRST..LAST over the run's RAM, its size the driver's default unless MEM says.
run_ram = $($(ARCH).ram_base) $(or $(MEM),$(firstword $($(ARCH).memory_mib)))
trace_range = $(shell printf '0x%x..0x%x' $$(($(word 1,$(run_ram)))) $$(($(word 1,$(run_ram)) + ($(word 2,$(run_ram)) << 20) - 1)))

# ARGS goes to the driver as typed: $(value) keeps make off a $ in it, the
# single quotes keep the shell off the rest.
quoted_args = '$(subst ','\'',$(value ARGS))'
# SHIM=1: the shim disk and its vars (mk/shim.mk).
RUN_DISK_DEP := $(if $(filter disk,$(MODE)),$(if $(filter 1,$(SHIM)),shim-disk shim-vars,run-disk))
RUN_DISK_OPTIONS = $(if $(filter 1,$(SHIM)),$(SHIM_RUN_OPTIONS),--disk $(DISK_IMAGE))
# Only options the run uses: the disk image in disk mode, the .efi file otherwise.
RUN_OPTIONS = --arch $(ARCH) $(if $(FIRMWARE),--firmware $(FIRMWARE)) --accel $(if $(filter 1,$(SHOW_ADDRESS)),tcg,$(ACCEL)) --mode $(MODE) $(if $(filter disk,$(MODE)),$(RUN_DISK_OPTIONS),--image $(RUN_IMAGE)) \
	$(if $(CPU),--cpu $(CPU)) $(if $(MEM),--memory $(MEM)) $(if $(MACHINE_OPTIONS),--machine-options $(MACHINE_OPTIONS)) \
	$(if $(value ARGS),--args $(quoted_args)) $(if $(filter 1,$(SHOW_ADDRESS)),--trace-entry $(trace_range)) \
	$(if $(filter 1,$(WAIT)),--wait)

.PHONY: run disk FORCE
# Not stripped: $(strip) would squeeze the spaces inside ARGS too. Not
# echoed: standard output is the report alone (make run > report.txt), and
# the driver's first line on standard error names the machine and options.
run: $(RUN_IMAGE) $(RUN_DISK_DEP) | $(BUILD)/.deps-ok $(RUN_FETCH)
	@$(QEMU_RUN) $(RUN_OPTIONS)

# SHIM=1 writes the disk through Debian's signed shim instead (mk/shim.mk).
disk: $(if $(filter 1,$(SHIM)),shim-disk,$(DISK_IMAGE))

# The disk is written again whenever it would hold other copies than it
# does, even if no file changed; DISK_IMAGE.from records which, once written.
DISK_REWRITE := $(if $(filter $(DISK_FROM),$(DISK_HOLDS)),,FORCE)
# Signed copies are checked against CERT every time, written or not: a
# copy signed by another key would boot nowhere that key is not enrolled.
DISK_CHECK := $(if $(filter $(SIGNED_DIR),$(DISK_FROM)),$(if $(DISK_KEPT),,disk-check-signed))

.PHONY: run-disk disk-check-signed
DISK_KEPT_NOTE = , as make disk SIGNED=1 wrote it (SIGNED=0 writes it again from the images)
run-disk: $(if $(DISK_KEPT),,$(DISK_IMAGE))
	@echo "run: booting $(DISK_IMAGE), $(DISK_KIND)$(if $(DISK_KEPT),$(DISK_KEPT_NOTE))" >&2
	@[ -z "$(DISK_KEPT)" ] || for image in $(IMAGES); do \
	  [ ! $$image -nt $(DISK_IMAGE) ] || { echo "run: $$image is newer than the disk: make sign and make disk SIGNED=1 CERT=db.crt put it there" >&2; break; }; done

disk-check-signed: $(DISK_SOURCES)
	@tools/sign-images.sh --check $(call shell_word,CERT) $(DISK_SOURCES)

$(DISK_IMAGE): $(DISK_SOURCES) tools/make-disk.sh $(DISK_REWRITE) | $(BUILD)/.deps-ok $(DISK_CHECK)
	$(Q)tools/make-disk.sh $@ $(DISK_FILES)
	@echo "$(DISK_FROM)" > $@.from
	@echo "  DISK    $@: $(DISK_KIND)"
