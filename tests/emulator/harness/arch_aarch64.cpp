// AArch64: x0-x7 arguments, x19-x29 callee-saved, x18 the platform register
// that UEFI code must leave alone, SP 16-byte aligned at calls, no FP/SIMD.
#include <unicorn/unicorn.h>

#include <cstdio>

#include "arch.h"

namespace emu {

namespace arches {
// Describes a 64-bit ARM CPU to the emulator harness as one Arch value: registers, seed values,
// stack rules and the stub word. It also supplies the check that runs before each image
// instruction. That check looks first at the instruction word, then at the live x18, and returns
// an empty string when both pass. The description and the check share one x18 value, so they have
// to change together.
Arch aa64();
}

namespace {

// Both the seed in callee_saved and the value the check expects. If the two differed, the first
// image instruction without FP/SIMD would already be reported.
constexpr uint64_t kPlatformRegister = 0x1818181818181818;

// A64 encodings with bits 27 and 26 set are the FP/SIMD data-processing and
// FP/SIMD register load/store classes; op0 0010 is SVE.
bool UsesFpOrSimd(uint32_t instruction) {
  // LDR q0, [x0] is 0x3DC00000 and has bits 27 and 26 set, so the first test catches it; LDR x0,
  // [x0], 0xF9400000, has bit 26 clear and passes. The second test must compare all of bits 28 to
  // 25: RET, 0xD65F03C0, also has bit 26 set with bit 27 clear, but its four bits are 1011, not
  // 0010.
  return (instruction & 0x0C000000) == 0x0C000000 || (instruction & 0x1E000000) == 0x04000000;
}

std::string CheckAarch64Instruction(uc_engine* uc, uint64_t pc, uint32_t instruction) {
  char buf[96];
  if (UsesFpOrSimd(instruction)) {
    std::snprintf(buf, sizeof buf, "FP/SIMD instruction 0x%08x in image code at 0x%llx", instruction,
                  static_cast<unsigned long long>(pc));
    return buf;
  }
  // The register is read before the instruction at pc runs, so a change shows one image
  // instruction late: the pc in the message is where it was noticed, not the instruction that
  // wrote it. A write with no image instruction after it is left to the callee_saved comparison at
  // the return.
  uint64_t x18 = 0;
  uc_reg_read(uc, UC_ARM64_REG_X18, &x18);
  if (x18 != kPlatformRegister) {
    std::snprintf(buf, sizeof buf, "x18 written: 0x%llx before image code at 0x%llx",
                  static_cast<unsigned long long>(x18), static_cast<unsigned long long>(pc));
    return buf;
  }
  return {};
}

}  // namespace

// The initializers must keep the order of Arch's members, as C++ demands of designated ones. The
// fields left out keep their defaults until the machine's entry fills them in.
Arch arches::aa64() {
  return {
      .address_end = uint64_t{1} << 48,
      .unicorn_arch = UC_ARCH_ARM64,
      .unicorn_mode = UC_MODE_ARM,
      .cpu_model = UC_CPU_ARM64_A57,
      .pc = UC_ARM64_REG_PC,
      .sp = UC_ARM64_REG_SP,
      .lr = UC_ARM64_REG_X30,
      .return_address_bytes = 0,
      .args = {UC_ARM64_REG_X0, UC_ARM64_REG_X1, UC_ARM64_REG_X2, UC_ARM64_REG_X3,
               UC_ARM64_REG_X4, UC_ARM64_REG_X5, UC_ARM64_REG_X6, UC_ARM64_REG_X7},
      .result = UC_ARM64_REG_X0,
      .routine_args = {UC_ARM64_REG_X0, UC_ARM64_REG_X1, UC_ARM64_REG_X2, UC_ARM64_REG_X3},
      .stack_arguments = false,
      .callee_saved = {{UC_ARM64_REG_X19, "x19", 0x1919000000000019}, {UC_ARM64_REG_X20, "x20", 0x2020000000000020},
                       {UC_ARM64_REG_X21, "x21", 0x2121000000000021}, {UC_ARM64_REG_X22, "x22", 0x2222000000000022},
                       {UC_ARM64_REG_X23, "x23", 0x2323000000000023}, {UC_ARM64_REG_X24, "x24", 0x2424000000000024},
                       {UC_ARM64_REG_X25, "x25", 0x2525000000000025}, {UC_ARM64_REG_X26, "x26", 0x2626000000000026},
                       {UC_ARM64_REG_X27, "x27", 0x2727000000000027}, {UC_ARM64_REG_X28, "x28", 0x2828000000000028},
                       {UC_ARM64_REG_X29, "x29", 0x2929000000000029},
                       {UC_ARM64_REG_X18, "x18", kPlatformRegister}},
      .scratch = {{UC_ARM64_REG_X4, "x4", 0xC0DE000000000004}, {UC_ARM64_REG_X5, "x5", 0xC0DE000000000005},
                  {UC_ARM64_REG_X6, "x6", 0xC0DE000000000006}, {UC_ARM64_REG_X7, "x7", 0xC0DE000000000007},
                  {UC_ARM64_REG_X8, "x8", 0xC0DE000000000008}, {UC_ARM64_REG_X9, "x9", 0xC0DE000000000009},
                  {UC_ARM64_REG_X16, "x16", 0xC0DE000000000016}, {UC_ARM64_REG_X17, "x17", 0xC0DE000000000017}},
      .clobbered_by_calls = {},
      .shadow_space_bytes = 0,
      .call_sp_alignment = 16,
      .entry_sp_alignment = 16,
      .boolean_mask = 0xFF,
      .entry_frame_bytes = 32,
      .entry_aligned_after = std::nullopt,
      .stub_instruction = 0xD65F03C0,  // RET: back to x30 once the code hook has served the call
      .stub_returns = true,
      .check_instruction = CheckAarch64Instruction,
      .seed_state = nullptr,
      .check_state = nullptr,
      .registers = {UC_ARM64_REG_X0,  UC_ARM64_REG_X1,  UC_ARM64_REG_X2,  UC_ARM64_REG_X3,  UC_ARM64_REG_X4,
                    UC_ARM64_REG_X5,  UC_ARM64_REG_X6,  UC_ARM64_REG_X7,  UC_ARM64_REG_X8,  UC_ARM64_REG_X9,
                    UC_ARM64_REG_X10, UC_ARM64_REG_X11, UC_ARM64_REG_X12, UC_ARM64_REG_X13, UC_ARM64_REG_X14,
                    UC_ARM64_REG_X15, UC_ARM64_REG_X16, UC_ARM64_REG_X17, UC_ARM64_REG_X18, UC_ARM64_REG_X19,
                    UC_ARM64_REG_X20, UC_ARM64_REG_X21, UC_ARM64_REG_X22, UC_ARM64_REG_X23, UC_ARM64_REG_X24,
                    UC_ARM64_REG_X25, UC_ARM64_REG_X26, UC_ARM64_REG_X27, UC_ARM64_REG_X28, UC_ARM64_REG_X29,
                    UC_ARM64_REG_X30, UC_ARM64_REG_SP,  UC_ARM64_REG_PC,  UC_ARM64_REG_NZCV},
      .edk2_entry_sp_skew = 0,
  };
}

}  // namespace emu
