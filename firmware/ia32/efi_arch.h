// IA32: UINTN is 32 bits, and EFIAPI is the plain cdecl convention (arguments
// on the stack, EBX, ESI, EDI and EBP kept), which our own routines use too.
// UEFI aligns a UINT64 inside a structure to 8, the i386 System V ABI to 4:
// the build passes -malign-double, and the asserts here and in the shared
// headers hold it to that.
#pragma once

#include "firmware/efi_types.h"

using UINTN = UINT32;
using INTN = INT32;

#define EFIAPI

static_assert(sizeof(void *) == 4, "firmware/ia32 is for IA32 builds");
static_assert(alignof(UINT64) == 8, "IA32 builds align UINT64 as UEFI does (-malign-double)");
