# Secure Boot: signed copies of the images, and the hashes to enroll instead.
#   make sign KEY=db.key CERT=db.crt   writes build/signed/<image>.efi, signed
#                                      with sbsign by that db key (PEM or DER),
#                                      and the NX edition's build/signed/nx/<image>.efi
#   make disk SIGNED=1 CERT=db.crt     the disk from the signed copies, each
#                                      checked against that certificate
#   make hashes                        each image's Authenticode SHA-256, both editions
# SIGNED and SIGNED_DIR come from run.mk, whose disk rule reads them.
KEY ?=
CERT ?=
# A path as typed, whatever it holds: $(value) keeps make from expanding a
# $ in it, and the single quotes keep it one word for the shell.
shell_word = '$(subst ','\'',$(value $(1)))'
SIGNED_IMAGES := $(foreach arch,$(ARCHES),$(SIGNED_DIR)/$(notdir $($(arch)_IMAGE)).efi)
SIGNED_NX_IMAGES := $(foreach arch,$(ARCHES),$(SIGNED_DIR)/nx/$(notdir $($(arch)_NX_IMAGE)).efi)

.PHONY: sign hashes
# One signing for both editions, so that a failure changes no copy of either.
sign: $(IMAGES) $(NX_IMAGES) | $(BUILD)/.deps-ok
	@tools/sign-images.sh --from $(BUILD) $(call shell_word,KEY) $(call shell_word,CERT) $(SIGNED_DIR) $(IMAGES) $(NX_IMAGES)

hashes: $(IMAGES) $(NX_IMAGES)
	@/usr/bin/python3 tools/authenticode.py $(IMAGES) $(NX_IMAGES)

# A signed copy is made by make sign only, with the user's key: one missing,
# or older than its image, stops the disk rather than ship a stale signature.
$(SIGNED_IMAGES) $(SIGNED_NX_IMAGES): $(SIGNED_DIR)/%.efi: $(BUILD)/%.efi
	@echo "$@ is missing or older than $<: run make sign KEY=db.key CERT=db.crt first" >&2; exit 1
