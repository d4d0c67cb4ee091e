// IA32 links leave REL records of one relative type, as 32-bit ARM ones do.
#pragma once

#include "firmware/efi_types.h"

constexpr UINT32 R_386_RELATIVE = 8;
constexpr UINT32 RelativeType = R_386_RELATIVE;

#include "start/elf32_rel.h"
