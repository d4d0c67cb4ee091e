// Pointer-sized UEFI types. Their width and EFIAPI come from efi_arch.h, one
// small header per architecture picked by the include path
// (firmware/<folder>/, the folder the machine's entry names); everything
// written here holds for every width.
#pragma once

#include "efi_arch.h"
#include "firmware/efi_types.h"

using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
// An event: as opaque to the image as a handle.
using EFI_EVENT = void *;
// A task priority level.
using EFI_TPL = UINTN;

static_assert(sizeof(void *) == 4 || sizeof(void *) == 8);
static_assert(sizeof(UINTN) == sizeof(void *));
static_assert(sizeof(INTN) == sizeof(void *));
static_assert(sizeof(EFI_HANDLE) == sizeof(void *));
static_assert(sizeof(EFI_EVENT) == sizeof(void *));

// A layout fact that depends on the width, written as its 32-bit and 64-bit
// values side by side; each build asserts the one for its own width.
constexpr UINT64 ByWidth(UINT64 For32Bit, UINT64 For64Bit) {
  return sizeof(UINTN) == 4 ? For32Bit : For64Bit;
}

// Enums cross the firmware boundary as 32-bit values.
enum EFI_ENUM_WIDTH_PROBE { EFI_ENUM_WIDTH_PROBE_VALUE };
static_assert(sizeof(EFI_ENUM_WIDTH_PROBE) == 4, "build with -fno-short-enums");
