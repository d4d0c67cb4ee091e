// AArch64 links leave RELA records of one relative type.
#pragma once

#include "firmware/efi_types.h"

constexpr UINT32 R_AARCH64_RELATIVE = 1027;
constexpr UINT32 RelativeType = R_AARCH64_RELATIVE;

#include "start/elf64_rela.h"
