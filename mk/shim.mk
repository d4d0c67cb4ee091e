# The disk for a PC whose Secure Boot admits Microsoft's keys alone, through
# Debian 12's Microsoft-signed shim and a Machine Owner Key of yours:
#   make disk SHIM=1 KEY=mok.key CERT=mok.crt
#       writes build/shim/bootreport.img (tools/shim_disk.py): for each machine
#       Debian signs a shim for, \EFI\BOOT\BOOT<ARCH>.EFI that shim, MokManager
#       beside it, and the NX image signed with KEY as grub<arch>.efi; the other
#       machines' NX images as BOOT<ARCH>.EFI; \mok.der, CERT in DER, at the root
#       for MokManager's "Enroll key from disk". The shims are fetched first.
SHIM ?=
SHIM_DIR := $(BUILD)/shim
SHIM_DISK := $(SHIM_DIR)/bootreport.img
SHIM_KEYS_MISSING := disk: SHIM=1 signs the NX images with your Machine Owner Key for shim: make disk SHIM=1 KEY=mok.key CERT=mok.crt

ifeq ($(SHIM),1)
  ifeq ($(filter 1,$(SIGNED)),1)
    $(error SHIM=1 SIGNED=1: the shim disk's images are signed with your MOK (KEY, CERT), not the db key of make sign)
  endif
endif

.PHONY: shim-disk
# The keys are asked for before anything is fetched; a failed fetch stops the disk.
shim-disk: $(NX_IMAGES) | $(BUILD)/.deps-ok
	@[ -n $(call shell_word,KEY) ] && [ -n $(call shell_word,CERT) ] || { echo "$(SHIM_KEYS_MISSING)" >&2; exit 64; }
	@$(FETCH_FIRMWARE) --shim || { echo "disk: no signed shim to put on the disk: make disk SHIM=1 fetches them while Debian's package mirror is reachable" >&2; exit 2; }
	@/usr/bin/python3 tools/shim_disk.py --build $(BUILD) --out $(SHIM_DISK) $(call shell_word,KEY) $(call shell_word,CERT)
