// 32-bit ARM, A32 only (CPSR.T clear in image code): r0-r3 arguments,
// r4-r11 callee-saved, SP 8-byte aligned at calls.
#include <unicorn/unicorn.h>

#include <cstdio>

#include "arch.h"

namespace emu {

namespace arches {
// Describes a 32-bit ARM CPU to the emulator harness as one Arch value, with a check that image
// code stays in A32 state. The check reads the processor state and not the instruction word, since
// the same bits can be valid in either instruction set. The stub never returns by itself, so
// whoever serves a firmware call must also resume the caller through lr.
Arch arm();
}

namespace {

// Bit 5, 0x20: a CPSR of 0x1D3 has it clear and passes, 0x1F3 has it set and is reported.
constexpr uint32_t kCpsrThumb = 1u << 5;

// A branch such as BX to an address with bit 0 set switches the state, so the fault shows at the
// first instruction after the branch, and pc names the target.
std::string CheckArmInstruction(uc_engine* uc, uint64_t pc, uint32_t) {
  uint32_t cpsr = 0;
  uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
  if ((cpsr & kCpsrThumb) == 0) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "Thumb state in image code at 0x%08llx", static_cast<unsigned long long>(pc));
  return buf;
}

}  // namespace

// address_end needs 64 bits, as 1 << 32 is one past the last 32-bit address.
Arch arches::arm() {
  return {
      .address_end = uint64_t{1} << 32,
      .unicorn_arch = UC_ARCH_ARM,
      .unicorn_mode = UC_MODE_ARM,
      .cpu_model = UC_CPU_ARM_CORTEX_A15,
      .pc = UC_ARM_REG_PC,
      .sp = UC_ARM_REG_SP,
      .lr = UC_ARM_REG_LR,
      .return_address_bytes = 0,
      .args = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3},
      .result = UC_ARM_REG_R0,
      .routine_args = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3},
      .stack_arguments = false,
      .callee_saved = {{UC_ARM_REG_R4, "r4", 0x44440004}, {UC_ARM_REG_R5, "r5", 0x55550005},
                       {UC_ARM_REG_R6, "r6", 0x66660006}, {UC_ARM_REG_R7, "r7", 0x77770007},
                       {UC_ARM_REG_R8, "r8", 0x88880008}, {UC_ARM_REG_R9, "r9", 0x99990009},
                       {UC_ARM_REG_R10, "r10", 0xAAAA000A}, {UC_ARM_REG_R11, "r11", 0xBBBB000B}},
      .scratch = {{UC_ARM_REG_R12, "r12", 0xC0FFEE12}},
      .clobbered_by_calls = {},
      .shadow_space_bytes = 0,
      .call_sp_alignment = 8,
      .entry_sp_alignment = 8,
      .boolean_mask = 0xFFFFFFFF,
      .entry_frame_bytes = 16,
      .entry_aligned_after = std::nullopt,
      .stub_instruction = 0xE7F000F0,  // UDF: the code hook serves the stub before it runs
      .stub_returns = false,
      .check_instruction = CheckArmInstruction,
      .seed_state = nullptr,
      .check_state = nullptr,
      .registers = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
                    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_CPSR},
      .edk2_entry_sp_skew = 0,
  };
}

}  // namespace emu
