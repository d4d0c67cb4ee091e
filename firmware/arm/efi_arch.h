// 32-bit ARM: UINTN is 32 bits, and EFIAPI is the plain AAPCS convention.
// Found through the include path (-Ifirmware/arm), so shared headers never
// test the architecture themselves.
#pragma once

#include "firmware/efi_types.h"

using UINTN = UINT32;
using INTN = INT32;

#define EFIAPI

static_assert(sizeof(void *) == 4, "firmware/arm is for 32-bit ARM builds");
