// Pointer-sized UEFI types. The image is only ever built for 32-bit ARM, and
// every structure offset asserted elsewhere assumes these widths.
#pragma once

#include "firmware/efi_types.h"

using UINTN = UINT32;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;

// Every symbol lives inside the image. -fvisibility=hidden covers definitions
// only; declarations of data defined elsewhere need this too, or the compiler
// reaches that data through the GOT, which would need relocations.
#define IMAGE_INTERNAL __attribute__((visibility("hidden")))

// EFIAPI on 32-bit ARM is the plain AAPCS calling convention.
#define EFIAPI

static_assert(sizeof(void *) == 4, "the image is built for 32-bit ARM only");
static_assert(sizeof(UINTN) == 4);
static_assert(sizeof(EFI_HANDLE) == 4);

// Enums cross the firmware boundary as 32-bit values.
enum EFI_ENUM_WIDTH_PROBE { EFI_ENUM_WIDTH_PROBE_VALUE };
static_assert(sizeof(EFI_ENUM_WIDTH_PROBE) == 4, "build with -fno-short-enums");
