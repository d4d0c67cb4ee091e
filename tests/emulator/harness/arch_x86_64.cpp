// x86-64 with the Microsoft x64 convention towards the firmware: rcx, rdx,
// r8, r9 arguments, rax the result, rbx, rbp, rdi, rsi, r12-r15 (and
// xmm6-xmm15) callee-saved, rsp 16-byte aligned at calls with 32 bytes of
// shadow space above the return address. The image's own routines follow
// System V (rdi, rsi, rdx, rcx), which lets them change rdi and rsi.
#include <unicorn/unicorn.h>

#include <cstdio>

#include "arch.h"

namespace emu {

namespace arches {
const Arch& x64();
}

namespace {

constexpr uint64_t kDirectionFlag = 1u << 10;

bool IsLegacyPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xF0: case 0xF2: case 0xF3:
      return true;
  }
  return false;
}

// What kind of x87, MMX, SSE or AVX instruction the bytes start with, or
// nullptr for one on general registers only. In 64-bit mode C4 and C5 always
// begin a VEX prefix and 62 an EVEX one.
const char* VectorInstruction(const uint8_t* b, size_t n) {
  size_t i = 0;
  bool operand_size = false;
  // A REX byte counts only right before the opcode, but the prefixes around
  // a misplaced one still apply.
  for (; i < n && (IsLegacyPrefix(b[i]) || (b[i] & 0xF0) == 0x40); ++i) operand_size = operand_size || b[i] == 0x66;
  if (i >= n) return nullptr;
  const uint8_t op = b[i];
  if ((op >= 0xD8 && op <= 0xDF) || op == 0x9B) return "x87";
  if (op == 0xC4 || op == 0xC5) {
    // Only BMI's VEX forms (0F38 F0-F7, 0F3A F0) work on general registers.
    const unsigned map = op == 0xC5 ? 1 : (i + 1 < n ? b[i + 1] & 0x1F : 0);
    const size_t at = i + (op == 0xC5 ? 2 : 3);
    const unsigned vex_op = at < n ? b[at] : 0;
    if ((map == 2 && vex_op >= 0xF0 && vex_op <= 0xF7) || (map == 3 && vex_op == 0xF0)) return nullptr;
    return "AVX";
  }
  if (op == 0x62) return "AVX-512";
  if (op == 0x8F && i + 1 < n && (b[i + 1] >> 3 & 7) != 0) return "XOP";  // 8F /0 is POP
  if (op != 0x0F || i + 1 >= n) return nullptr;
  const uint8_t op2 = b[i + 1];
  if (op2 == 0x0E || op2 == 0x0F) return "3DNow!";
  if ((op2 >= 0x10 && op2 <= 0x17) || (op2 >= 0x28 && op2 <= 0x2F) || (op2 >= 0x50 && op2 <= 0x7F) || op2 == 0xC2 ||
      (op2 >= 0xC4 && op2 <= 0xC6) || (op2 >= 0xD0 && op2 <= 0xFE)) {
    return "MMX/SSE";
  }
  if (op2 == 0x38) return i + 2 < n && b[i + 2] >= 0xF0 ? nullptr : "SSE";  // 0F38 F0-FF: MOVBE, CRC32, ADX
  if (op2 == 0x3A) return "SSE";
  if ((op2 == 0xAE || op2 == 0xC7) && i + 2 < n) {
    // 0F AE: FXSAVE, FXRSTOR, LDMXCSR, STMXCSR, XSAVE, XRSTOR, XSAVEOPT; the
    // fences (register forms), CLWB and CLFLUSH touch no vector state.
    // 0F C7: XRSTORS, XSAVEC, XSAVES beside CMPXCHG8B and the register forms.
    const unsigned modrm = b[i + 2], reg = modrm >> 3 & 7;
    if (modrm >> 6 == 3) return nullptr;
    if (op2 == 0xAE && (reg <= 5 || (reg == 6 && !operand_size))) return "x87/SSE state";
    if (op2 == 0xC7 && reg >= 3 && reg <= 5) return "x87/SSE state";
  }
  return nullptr;
}

std::string CheckX86Instruction(uc_engine* uc, uint64_t pc, uint32_t) {
  uint8_t bytes[15];
  size_t n = sizeof bytes;
  if (uc_mem_read(uc, pc, bytes, n) != UC_ERR_OK) {
    for (n = 0; n < sizeof bytes && uc_mem_read(uc, pc + n, bytes + n, 1) == UC_ERR_OK; ++n) {}
  }
  const char* kind = VectorInstruction(bytes, n);
  if (kind == nullptr) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s instruction %02x %02x %02x %02x in image code at 0x%llx", kind, bytes[0], bytes[1],
                bytes[2], bytes[3], static_cast<unsigned long long>(pc));
  return buf;
}

// Every XMM register holds a distinct value the image must never change:
// it owns no vector state, and xmm6-xmm15 are the firmware's.
struct Xmm {
  uint64_t low, high;
};
Xmm SeededXmm(int i) {
  const uint64_t n = static_cast<uint64_t>(i);
  return {0x0D0D0D0D00000000u | n, 0xF00DF00D00000000u | n};
}

void SeedX86State(uc_engine* uc) {
  for (int i = 0; i < 16; ++i) {
    Xmm v = SeededXmm(i);
    uc_reg_write(uc, UC_X86_REG_XMM0 + i, &v);
  }
  uint64_t flags = 0;
  uc_reg_read(uc, UC_X86_REG_RFLAGS, &flags);
  flags &= ~kDirectionFlag;
  uc_reg_write(uc, UC_X86_REG_RFLAGS, &flags);
}

std::string CheckX86State(uc_engine* uc) {
  char buf[96];
  for (int i = 0; i < 16; ++i) {
    Xmm v{};
    uc_reg_read(uc, UC_X86_REG_XMM0 + i, &v);
    const Xmm want = SeededXmm(i);
    if (v.low != want.low || v.high != want.high) {
      std::snprintf(buf, sizeof buf, "xmm%d is 0x%016llx%016llx", i, static_cast<unsigned long long>(v.high),
                    static_cast<unsigned long long>(v.low));
      return buf;
    }
  }
  uint64_t flags = 0;
  uc_reg_read(uc, UC_X86_REG_RFLAGS, &flags);
  if (flags & kDirectionFlag) return "the direction flag is set";
  return {};
}

}  // namespace

const Arch& arches::x64() {
  static const Arch arch{
      .name = "x64",
      .word = 8,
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
      .boolean_mask = 0xFF,
      .entry_frame_bytes = 48,  // five pushes, then the call's return address
      .stub_instruction = 0xC3C3C3C3,  // RET: back to the caller once the code hook has served the call
      .stub_returns = true,
      .check_instruction = CheckX86Instruction,
      .seed_state = SeedX86State,
      .check_state = CheckX86State,
      // Not page-aligned near where OVMF placed it, and above 4 GiB.
      .registers = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI,
                    UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP, UC_X86_REG_R8,  UC_X86_REG_R9,
                    UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14,
                    UC_X86_REG_R15, UC_X86_REG_RIP, UC_X86_REG_RFLAGS},
      .load_places = {{0x00010000, false}, {0x1DE38200, true}, {0x13DE38000, true}},
      .edk2_load_address = 0x1DE38000,  // OVMF with 256 MiB
      .rela = true,
      .relative_relocation = 8,  // R_X86_64_RELATIVE
      .absolute_relocation = 1,  // R_X86_64_64
  };
  return arch;
}

}  // namespace emu
