#pragma once

#include "firmware/efi_abi.h"

// Applies the R_ARM_RELATIVE entries named by the dynamic section. Runs before
// anything else, so it reads nothing but its two arguments.
extern "C" EFI_STATUS SelfRelocate(UINTN LoadBase, const void *DynamicSection);
