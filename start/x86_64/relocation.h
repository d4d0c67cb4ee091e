// x86-64 links leave RELA records of one relative type, as AArch64 ones do.
#pragma once

#include "firmware/efi_types.h"

constexpr UINT32 R_X86_64_RELATIVE = 8;
constexpr UINT32 RelativeType = R_X86_64_RELATIVE;

#include "start/elf64_rela.h"
