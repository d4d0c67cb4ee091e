# Secure Boot: signed copies of the images, and the hashes to enroll instead.
#   make sign KEY=db.key CERT=db.crt   writes build/signed/<image>.efi, signed
#                                      with sbsign by that db key (PEM or DER)
#   make disk SIGNED=1 CERT=db.crt     the disk from the signed copies, each
#                                      checked against that certificate
#   make hashes                        each image's Authenticode SHA-256
# SIGNED and SIGNED_DIR come from run.mk, whose disk rule reads them.
KEY ?=
CERT ?=
# A path as typed, whatever it holds: $(value) keeps make from expanding a
# $ in it, and the single quotes keep it one word for the shell.
shell_word = '$(subst ','\'',$(value $(1)))'
SIGNED_IMAGES := $(foreach arch,$(ARCHES),$(SIGNED_DIR)/$(notdir $($(arch)_IMAGE)).efi)

.PHONY: sign hashes
sign: $(IMAGES) | $(BUILD)/.deps-ok
	@tools/sign-images.sh $(call shell_word,KEY) $(call shell_word,CERT) $(SIGNED_DIR) $(IMAGES)

hashes: $(IMAGES)
	@/usr/bin/python3 tools/authenticode.py $(IMAGES)

# A signed copy is made by make sign only, with the user's key: one missing,
# or older than its image, stops the disk rather than ship a stale signature.
$(SIGNED_IMAGES): $(SIGNED_DIR)/%.efi: $(BUILD)/%.efi
	@echo "$@ is missing or older than $<: run make sign KEY=db.key CERT=db.crt first" >&2; exit 1
