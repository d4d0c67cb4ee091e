#include "x86.h"

#include <cstdio>

namespace emu::x86 {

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

// Every XMM register holds a distinct value the image must never change:
// it owns no vector state, and on x86-64 xmm6-xmm15 are the firmware's.
struct Xmm {
  uint64_t low, high;
};
Xmm SeededXmm(int i) {
  const uint64_t n = static_cast<uint64_t>(i);
  return {0x0D0D0D0D00000000u | n, 0xF00DF00D00000000u | n};
}

}  // namespace

const char* VectorInstruction(const uint8_t* b, size_t n, bool long_mode) {
  size_t i = 0;
  bool operand_size = false;
  // A REX byte counts only right before the opcode, but the prefixes around
  // a misplaced one still apply.
  for (; i < n && (IsLegacyPrefix(b[i]) || (long_mode && (b[i] & 0xF0) == 0x40)); ++i) {
    operand_size = operand_size || b[i] == 0x66;
  }
  if (i >= n) return nullptr;
  const uint8_t op = b[i];
  // Outside 64-bit mode C4, C5 and 62 are LES, LDS and BOUND, whose operand
  // is memory: a register form (ModRM mod 3) is the VEX or EVEX prefix.
  const bool register_form = i + 1 < n && b[i + 1] >> 6 == 3;
  if ((op >= 0xD8 && op <= 0xDF) || op == 0x9B) return "x87";
  if ((op == 0xC4 || op == 0xC5) && (long_mode || register_form)) {
    // Only BMI's VEX forms (0F38 F0-F7, 0F3A F0) work on general registers.
    const unsigned map = op == 0xC5 ? 1 : (i + 1 < n ? b[i + 1] & 0x1F : 0);
    const size_t at = i + (op == 0xC5 ? 2 : 3);
    const unsigned vex_op = at < n ? b[at] : 0;
    if ((map == 2 && vex_op >= 0xF0 && vex_op <= 0xF7) || (map == 3 && vex_op == 0xF0)) return nullptr;
    return "AVX";
  }
  if (op == 0x62 && (long_mode || register_form)) return "AVX-512";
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

std::string CheckInstruction(uc_engine* uc, uint64_t pc, bool long_mode) {
  uint8_t bytes[15];
  size_t n = sizeof bytes;
  if (uc_mem_read(uc, pc, bytes, n) != UC_ERR_OK) {
    for (n = 0; n < sizeof bytes && uc_mem_read(uc, pc + n, bytes + n, 1) == UC_ERR_OK; ++n) {}
  }
  const char* kind = VectorInstruction(bytes, n, long_mode);
  if (kind == nullptr) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s instruction %02x %02x %02x %02x in image code at 0x%llx", kind, bytes[0], bytes[1],
                bytes[2], bytes[3], static_cast<unsigned long long>(pc));
  return buf;
}

void SeedState(uc_engine* uc, int xmm_registers) {
  for (int i = 0; i < xmm_registers; ++i) {
    Xmm v = SeededXmm(i);
    uc_reg_write(uc, UC_X86_REG_XMM0 + i, &v);
  }
  uint64_t flags = 0;
  uc_reg_read(uc, UC_X86_REG_EFLAGS, &flags);
  flags &= ~kDirectionFlag;
  uc_reg_write(uc, UC_X86_REG_EFLAGS, &flags);
}

std::string CheckState(uc_engine* uc, int xmm_registers) {
  char buf[96];
  for (int i = 0; i < xmm_registers; ++i) {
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
  uc_reg_read(uc, UC_X86_REG_EFLAGS, &flags);
  if (flags & kDirectionFlag) return "the direction flag is set";
  return {};
}

}  // namespace emu::x86
