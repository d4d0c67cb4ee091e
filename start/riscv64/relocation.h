// RISC-V 64 links leave RELA records of one relative type, as the other
// 64-bit ones do.
#pragma once

#include "firmware/efi_types.h"

constexpr UINT32 R_RISCV_RELATIVE = 3;
constexpr UINT32 RelativeType = R_RISCV_RELATIVE;

#include "start/elf64_rela.h"
