// The memory routines compiled code expects, under their standard names.
// One byte per step: no word-wide path, no alignment handling.
#pragma once

#include "firmware/efi_abi.h"

extern "C" {
int memcmp(const void *First, const void *Second, UINTN Count);
void *memmove(void *Destination, const void *Source, UINTN Count);
void *memcpy(void *Destination, const void *Source, UINTN Count);
void *memset(void *Destination, int Value, UINTN Count);
}
