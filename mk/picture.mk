# make picture [PICTURE_ARCH=x64] [PICTURE_FIRMWARE=2025.02]
#   boots the NX image on EDK2 in QEMU with the machine's display, dumps the
#   screen over QMP, checks that the report's frame held until the key, and
#   writes that frame, cut to the report's rows, as docs/report-<arch>.png:
#   the README's picture (tools/readme_picture.py). Not a test: no ctest.
PICTURE_ARCH ?= x64
# Empty: the driver's default, the host's own generation.
PICTURE_FIRMWARE ?=

picture: $(NX_IMAGES)
	/usr/bin/python3 tools/readme_picture.py --arch $(PICTURE_ARCH) --image $($(PICTURE_ARCH)_NX_IMAGE).efi \
		$(if $(PICTURE_FIRMWARE),--firmware $(PICTURE_FIRMWARE)) --out docs/report-$(PICTURE_ARCH).png
