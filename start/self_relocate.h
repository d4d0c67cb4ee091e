#pragma once

#include "firmware/efi_abi.h"

// Applies the relative relocations named by the dynamic section (REL on
// 32-bit ARM, RELA on AArch64 and x86-64). Runs before anything else, so it reads
// nothing but its two arguments.
extern "C" EFI_STATUS SelfRelocate(UINTN LoadBase, const void *DynamicSection);
