// 32-bit ARM links leave REL records of one relative type, as IA32 ones do.
#pragma once

#include "firmware/efi_types.h"

constexpr UINT32 R_ARM_RELATIVE = 23;
constexpr UINT32 RelativeType = R_ARM_RELATIVE;

#include "start/elf32_rel.h"
