// IA32 with the cdecl convention UEFI uses there, towards the firmware and
// in the image's own routines alike: every argument in a word slot above the
// return address ([esp + 4], [esp + 8], ...), the caller dropping them after
// the call, eax the result, ebx, esi, edi and ebp callee-saved, esp 16-byte
// aligned at calls into the firmware. The firmware need not enter the image
// so aligned: its ImageEntry aligns esp itself, and the suites' places enter
// it at each of the four skews.
#include <unicorn/unicorn.h>

#include "arch.h"
#include "x86.h"

namespace emu {

namespace arches {
Arch ia32();
}

Arch arches::ia32() {
  return {
      .address_end = uint64_t{1} << 32,
      .unicorn_arch = UC_ARCH_X86,
      .unicorn_mode = UC_MODE_32,
      .cpu_model = UC_CPU_X86_QEMU32,
      .pc = UC_X86_REG_EIP,
      .sp = UC_X86_REG_ESP,
      .lr = UC_X86_REG_INVALID,
      .return_address_bytes = 4,
      .args = {},
      .result = UC_X86_REG_EAX,
      .routine_args = {},
      .stack_arguments = true,
      .callee_saved = {{UC_X86_REG_EBX, "ebx", 0xBBBB000B}, {UC_X86_REG_ESI, "esi", 0x51510005},
                       {UC_X86_REG_EDI, "edi", 0xD1D1000D}, {UC_X86_REG_EBP, "ebp", 0xBBBB00BB}},
      .scratch = {{UC_X86_REG_EAX, "eax", 0xC0DE00A0}, {UC_X86_REG_ECX, "ecx", 0xC0DE00C0},
                  {UC_X86_REG_EDX, "edx", 0xC0DE00D0}},
      .clobbered_by_calls = {{UC_X86_REG_ECX, "ecx", 0xDEAD00C0}, {UC_X86_REG_EDX, "edx", 0xDEAD00D0}},
      .shadow_space_bytes = 0,
      .call_sp_alignment = 16,
      .entry_sp_alignment = 4,
      .boolean_mask = 0xFF,  // a BOOLEAN's slot is a word, but only its low byte is defined
      .entry_frame_bytes = 20,  // four argument slots below the aligned esp, then the call's return address
      .entry_aligned_after = 4,  // push ebp
      .stub_instruction = 0xC3C3C3C3,  // RET: back to the caller once the code hook has served the call
      .stub_returns = true,
      .check_instruction = [](uc_engine* uc, uint64_t pc, uint32_t) { return x86::CheckInstruction(uc, pc, false); },
      .seed_state = [](uc_engine* uc) { x86::SeedState(uc, 8); },
      .check_state = [](uc_engine* uc) { return x86::CheckState(uc, 8); },
      .registers = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                    UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS},
      // The load places in turn enter with esp 12, 8, 0 and 4 mod 16 (the
      // first four: low, not page-aligned, high and the top of the space).
      .entry_sp_skews = {0, 4, 12, 8},
      .edk2_entry_sp_skew = 12,  // OVMF enters with esp 0 mod 16
  };
}

}  // namespace emu
