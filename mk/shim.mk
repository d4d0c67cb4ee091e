# The disk for a PC whose Secure Boot admits Microsoft's keys alone, through
# Debian 12's Microsoft-signed shim and a Machine Owner Key of yours:
#   make disk SHIM=1 KEY=mok.key CERT=mok.crt
#       writes build/shim/bootreport.img (tools/shim_disk.py): for each machine
#       Debian signs a shim for, \EFI\BOOT\BOOT<ARCH>.EFI that shim, MokManager
#       beside it, and the NX image signed with KEY as grub<arch>.efi; the other
#       machines' NX images as BOOT<ARCH>.EFI; \mok.der, CERT in DER, at the root
#       for MokManager's "Enroll key from disk". The shims are fetched first.
#   make run MODE=disk SHIM=1 KEY=mok.key CERT=mok.crt [ARCH=x64]
#       writes that disk and boots it in QEMU through shim (tools/qemu_run.py
#       --shim), on Microsoft's keys with CERT enrolled offline as MokList
#       (build/shim/vars-<arch>-<generation>.fd); ENROLL=1 leaves MokList out and
#       walks MokManager's "Enroll key from disk" over the serial console instead.
SHIM ?=
SHIM_DIR := $(BUILD)/shim
SHIM_DISK := $(SHIM_DIR)/bootreport.img
SHIM_KEYS_MISSING := disk: SHIM=1 signs the NX images with your Machine Owner Key for shim: make disk SHIM=1 KEY=mok.key CERT=mok.crt

ENROLL ?=
SHIM_VARS = $(SHIM_DIR)/vars-$(ARCH)-$(run_generation)$(if $(filter 1,$(ENROLL)),-microsoft).fd
# The driver's options for the shim disk (run.mk's RUN_OPTIONS).
SHIM_RUN_OPTIONS = --disk $(SHIM_DISK) --shim --secure-boot $(SHIM_VARS) $(if $(filter 1,$(ENROLL)),--enroll-mok)

ifeq ($(SHIM),1)
  ifeq ($(filter 1,$(SIGNED)),1)
    $(error SHIM=1 SIGNED=1: the shim disk's images are signed with your MOK (KEY, CERT), not the db key of make sign)
  endif
  ifneq ($(filter run,$(MAKECMDGOALS)),)
    ifneq ($(MODE),disk)
      $(error SHIM=1 boots the shim disk: make run MODE=disk SHIM=1 KEY=mok.key CERT=mok.crt)
    endif
  endif
endif

.PHONY: shim-disk
# The keys are asked for before anything is fetched; a failed fetch stops the disk.
shim-disk: $(NX_IMAGES) | $(BUILD)/.deps-ok
	@[ -n $(call shell_word,KEY) ] && [ -n $(call shell_word,CERT) ] || { echo "$(SHIM_KEYS_MISSING)" >&2; exit 64; }
	@$(FETCH_FIRMWARE) --shim || { echo "disk: no signed shim to put on the disk: make disk SHIM=1 fetches them while Debian's package mirror is reachable" >&2; exit 2; }
	@/usr/bin/python3 tools/shim_disk.py --build $(BUILD) --out $(SHIM_DISK) $(call shell_word,KEY) $(call shell_word,CERT)

.PHONY: shim-vars
# Microsoft's keys as the machine's firmware ships them, MokList from CERT
# unless ENROLL=1 (tools/secure_boot_vars.py, which refuses a machine without a signed shim).
shim-vars: | $(BUILD)/.deps-ok $(RUN_FETCH)
	@mkdir -p $(SHIM_DIR)
	@/usr/bin/python3 tools/secure_boot_vars.py --arch $(ARCH) --firmware $(run_generation) \
	  $(if $(filter 1,$(ENROLL)),--microsoft,--mok-cert $(call shell_word,CERT)) --out $(SHIM_VARS)
