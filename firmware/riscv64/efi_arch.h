// RISC-V 64: UINTN is 64 bits, and EFIAPI is the plain LP64 convention
// (a0-a7 arguments, a0 the result), which our own routines use too.
#pragma once

#include "firmware/efi_types.h"

using UINTN = UINT64;
using INTN = INT64;

#define EFIAPI

static_assert(sizeof(void *) == 8, "firmware/riscv64 is for RISC-V 64 builds");
