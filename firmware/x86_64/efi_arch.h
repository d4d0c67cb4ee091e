// x86-64: UINTN is 64 bits, and EFIAPI is the Microsoft x64 convention that
// UEFI firmware uses there (arguments in RCX, RDX, R8, R9, 32 bytes of shadow
// space), unlike the System V one clang uses for our own routines.
#pragma once

#include "firmware/efi_types.h"

using UINTN = UINT64;
using INTN = INT64;

#define EFIAPI __attribute__((ms_abi))

static_assert(sizeof(void *) == 8, "firmware/x86_64 is for x86-64 builds");
