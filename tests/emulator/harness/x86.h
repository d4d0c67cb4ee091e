// What the two x86 CPUs share: the decoder that finds x87, MMX, SSE and AVX
// instructions in image code, and the vector state and direction flag the
// image must leave as the firmware gave them.
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu::x86 {

// What kind of x87, MMX, SSE or AVX instruction the bytes start with, or
// nullptr for one on general registers only. `long_mode` is 64-bit code,
// where 40-4F are REX prefixes; in 32-bit code they are INC and DEC.
const char* VectorInstruction(const uint8_t* bytes, size_t n, bool long_mode);

// Arch::check_instruction for the image code at `pc`.
std::string CheckInstruction(uc_engine* uc, uint64_t pc, bool long_mode);

// Arch::seed_state and check_state: a distinct value in each of the first
// `xmm_registers` XMM registers, and the direction flag clear.
void SeedState(uc_engine* uc, int xmm_registers);
std::string CheckState(uc_engine* uc, int xmm_registers);

}  // namespace emu::x86
