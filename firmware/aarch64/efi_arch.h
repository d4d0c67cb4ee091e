// AArch64: UINTN is 64 bits, and EFIAPI is the plain AAPCS64 convention.
// Found through the include path (-Ifirmware/aarch64), so shared headers
// never test the architecture themselves.
#pragma once

#include "firmware/efi_types.h"

using UINTN = UINT64;
using INTN = INT64;

#define EFIAPI

static_assert(sizeof(void *) == 8, "firmware/aarch64 is for AArch64 builds");
