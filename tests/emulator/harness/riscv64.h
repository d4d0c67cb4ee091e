// The RV64 decoder's reading of one instruction, for the CPU's check and
// its tests: Unicorn runs some FP instructions silently, so only the bytes
// tell.
#pragma once

#include <cstdint>

namespace emu::riscv64 {

// What kind of F/D/Q or V instruction `bits` (its first halfword, or both
// for a 32-bit encoding) is, or nullptr for an integer one. A compressed
// instruction is read from the low halfword alone.
const char* FpOrVectorInstruction(uint32_t bits);

}  // namespace emu::riscv64
