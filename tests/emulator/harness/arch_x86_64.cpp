// x86-64 with the Microsoft x64 convention towards the firmware: rcx, rdx,
// r8, r9 arguments, rax the result, rbx, rbp, rdi, rsi, r12-r15 (and
// xmm6-xmm15) callee-saved, rsp 16-byte aligned at calls with 32 bytes of
// shadow space above the return address. The image's own routines follow
// System V (rdi, rsi, rdx, rcx), which lets them change rdi and rsi.
#include <unicorn/unicorn.h>

#include "arch.h"
#include "x86.h"

namespace emu {

namespace arches {
Arch x64();
}

Arch arches::x64() {
  return {
      .address_end = uint64_t{1} << 47,  // the lower canonical half, where UEFI's identity map lies
      .unicorn_arch = UC_ARCH_X86,
      .unicorn_mode = UC_MODE_64,
      .cpu_model = UC_CPU_X86_QEMU64,
      .pc = UC_X86_REG_RIP,
      .sp = UC_X86_REG_RSP,
      .lr = UC_X86_REG_INVALID,
      .return_address_bytes = 8,
      .args = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9},
      .result = UC_X86_REG_RAX,
      .routine_args = {UC_X86_REG_RDI, UC_X86_REG_RSI, UC_X86_REG_RDX, UC_X86_REG_RCX},
      .stack_arguments = false,
      .callee_saved = {{UC_X86_REG_RBX, "rbx", 0xBBBB00000000000B}, {UC_X86_REG_RBP, "rbp", 0xBBBB0000000000BB},
                       {UC_X86_REG_RDI, "rdi", 0xD1D100000000000D, true},
                       {UC_X86_REG_RSI, "rsi", 0x5151000000000005, true},
                       {UC_X86_REG_R12, "r12", 0x1212000000000012}, {UC_X86_REG_R13, "r13", 0x1313000000000013},
                       {UC_X86_REG_R14, "r14", 0x1414000000000014}, {UC_X86_REG_R15, "r15", 0x1515000000000015}},
      .scratch = {{UC_X86_REG_RAX, "rax", 0xC0DE0000000000A0}, {UC_X86_REG_R10, "r10", 0xC0DE000000000010},
                  {UC_X86_REG_R11, "r11", 0xC0DE000000000011}},
      .clobbered_by_calls = {{UC_X86_REG_RCX, "rcx", 0xDEAD0000000000C0}, {UC_X86_REG_RDX, "rdx", 0xDEAD0000000000D0},
                             {UC_X86_REG_R8, "r8", 0xDEAD000000000008}, {UC_X86_REG_R9, "r9", 0xDEAD000000000009},
                             {UC_X86_REG_R10, "r10", 0xDEAD000000000010}, {UC_X86_REG_R11, "r11", 0xDEAD000000000011}},
      .shadow_space_bytes = 32,
      .call_sp_alignment = 16,
      .entry_sp_alignment = 16,
      .boolean_mask = 0xFF,
      .entry_frame_bytes = 48,  // five pushes, then the call's return address
      .entry_aligned_after = std::nullopt,
      .stub_instruction = 0xC3C3C3C3,  // RET: back to the caller once the code hook has served the call
      .stub_returns = true,
      .check_instruction = [](uc_engine* uc, uint64_t pc, uint32_t) { return x86::CheckInstruction(uc, pc, true); },
      .seed_state = [](uc_engine* uc) { x86::SeedState(uc, 16); },
      .check_state = [](uc_engine* uc) { return x86::CheckState(uc, 16); },
      .registers = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI,
                    UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP, UC_X86_REG_R8,  UC_X86_REG_R9,
                    UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14,
                    UC_X86_REG_R15, UC_X86_REG_RIP, UC_X86_REG_RFLAGS},
      .edk2_entry_sp_skew = 0,
  };
}

}  // namespace emu
