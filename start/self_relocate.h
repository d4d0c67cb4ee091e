#pragma once

#include "firmware/efi_abi.h"

// Applies the relative relocations named by the dynamic section, in the
// record form the machine's entry names (REL or RELA). Runs before anything
// else, so it reads nothing but its two arguments.
extern "C" EFI_STATUS SelfRelocate(UINTN LoadBase, const void *DynamicSection);
