// EFI_GUID in its in-memory form and the GUIDs the image uses.
#pragma once

#include "firmware/efi_abi.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(alignof(EFI_GUID) == 4);
static_assert(__builtin_offsetof(EFI_GUID, Data4) == 8);

// Defined together, in this order, in firmware/efi_guids.cpp. IMAGE_INTERNAL
// is the build's (the Makefile's PIC_FLAGS): data of this image, reached PC-relative.
IMAGE_INTERNAL extern const EFI_GUID EFI_DTB_TABLE_GUID;
IMAGE_INTERNAL extern const EFI_GUID EFI_ACPI_20_TABLE_GUID;
IMAGE_INTERNAL extern const EFI_GUID SMBIOS_TABLE_GUID;
IMAGE_INTERNAL extern const EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID;
IMAGE_INTERNAL extern const EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
IMAGE_INTERNAL extern const EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID;
// The NX edition's alone, in firmware/efi_shell_parameters_guid.cpp, which
// only it links: the classic images keep their bytes.
IMAGE_INTERNAL extern const EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
