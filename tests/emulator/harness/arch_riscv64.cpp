// RISC-V 64 with the LP64 convention UEFI uses there: a0-a7 arguments, a0
// the result, ra the return address, s0-s11 and sp callee-saved, sp 16-byte
// aligned at calls. gp and tp belong to the firmware: the image never writes
// them. It owns no F/D or V state either.
#include <unicorn/unicorn.h>

#include <cstdio>

#include "arch.h"
#include "riscv64.h"

namespace emu {

namespace arches {
Arch rv64();
}

namespace riscv64 {

namespace {

constexpr uint64_t kGlobalPointer = 0x6767676767676767;
constexpr uint64_t kThreadPointer = 0x7474747474747474;

// The CSRs of the F and V extensions: fflags, frm, fcsr; vstart, vxsat,
// vxrm, vcsr; vl, vtype, vlenb.
bool IsFpOrVectorCsr(uint32_t csr) {
  return (csr >= 0x001 && csr <= 0x003) || (csr >= 0x008 && csr <= 0x00A) || csr == 0x00F ||
         (csr >= 0xC20 && csr <= 0xC22);
}

}  // namespace

const char* FpOrVectorInstruction(uint32_t bits) {
  if ((bits & 3) != 3) {
    // Compressed: in RV64C quadrant 0 funct3 001 and 101 are c.fld and
    // c.fsd, quadrant 2's are c.fldsp and c.fsdsp (011 and 111 are the
    // 64-bit integer loads and stores there).
    const uint32_t quadrant = bits & 3, funct3 = bits >> 13 & 7;
    if ((quadrant == 0 || quadrant == 2) && (funct3 == 1 || funct3 == 5)) return "compressed FP";
    return nullptr;
  }
  switch (bits & 0x7F) {
    case 0x07: case 0x27: return "FP or vector load/store";  // LOAD-FP, STORE-FP: FLW..FLQ and the vector forms
    case 0x43: case 0x47: case 0x4B: case 0x4F: return "FP fused multiply-add";
    case 0x53: return "FP";
    case 0x57: return "vector";  // OP-V, vsetvli among them
    case 0x73:  // SYSTEM: a CSR access (funct3 not 0 nor 4) to FP or vector state
      if ((bits >> 12 & 3) != 0 && IsFpOrVectorCsr(bits >> 20)) return "FP/vector CSR";
      return nullptr;
  }
  return nullptr;
}

namespace {

std::string CheckInstruction(uc_engine* uc, uint64_t pc, uint32_t instruction) {
  char buf[112];
  if (const char* kind = FpOrVectorInstruction(instruction)) {
    if ((instruction & 3) != 3) instruction &= 0xFFFF;
    std::snprintf(buf, sizeof buf, "%s instruction 0x%0*x in image code at 0x%llx", kind,
                  (instruction & 3) == 3 ? 8 : 4, instruction, static_cast<unsigned long long>(pc));
    return buf;
  }
  const struct { int reg; const char* name; uint64_t value; } kFirmwares[] = {
      {UC_RISCV_REG_GP, "gp", kGlobalPointer}, {UC_RISCV_REG_TP, "tp", kThreadPointer}};
  for (const auto& r : kFirmwares) {
    uint64_t v = 0;
    uc_reg_read(uc, r.reg, &v);
    if (v != r.value) {
      std::snprintf(buf, sizeof buf, "%s written: 0x%llx before image code at 0x%llx", r.name,
                    static_cast<unsigned long long>(v), static_cast<unsigned long long>(pc));
      return buf;
    }
  }
  return {};
}

// FS and VS off, as UEFI leaves them for an application that owns no such
// state: a standard FP or vector instruction then traps.
void SeedState(uc_engine* uc) {
  constexpr uint64_t kFs = uint64_t{3} << 13, kVs = uint64_t{3} << 9;
  uint64_t mstatus = 0;
  uc_reg_read(uc, UC_RISCV_REG_MSTATUS, &mstatus);
  mstatus &= ~(kFs | kVs);
  uc_reg_write(uc, UC_RISCV_REG_MSTATUS, &mstatus);
}

}  // namespace

}  // namespace riscv64

Arch arches::rv64() {
  return {
      // RV64's 56-bit physical addresses, all of them below Sv57's upper half:
      // the firmware runs identity-mapped.
      .address_end = uint64_t{1} << 56,
      .unicorn_arch = UC_ARCH_RISCV,
      .unicorn_mode = UC_MODE_RISCV64,
      .cpu_model = UC_CPU_RISCV64_SIFIVE_U54,
      .pc = UC_RISCV_REG_PC,
      .sp = UC_RISCV_REG_SP,
      .lr = UC_RISCV_REG_RA,
      .return_address_bytes = 0,
      .args = {UC_RISCV_REG_A0, UC_RISCV_REG_A1, UC_RISCV_REG_A2, UC_RISCV_REG_A3,
               UC_RISCV_REG_A4, UC_RISCV_REG_A5, UC_RISCV_REG_A6, UC_RISCV_REG_A7},
      .result = UC_RISCV_REG_A0,
      .routine_args = {UC_RISCV_REG_A0, UC_RISCV_REG_A1, UC_RISCV_REG_A2, UC_RISCV_REG_A3},
      .stack_arguments = false,
      .callee_saved = {{UC_RISCV_REG_S0, "s0", 0x5050000000000000}, {UC_RISCV_REG_S1, "s1", 0x5151000000000001},
                       {UC_RISCV_REG_S2, "s2", 0x5252000000000002}, {UC_RISCV_REG_S3, "s3", 0x5353000000000003},
                       {UC_RISCV_REG_S4, "s4", 0x5454000000000004}, {UC_RISCV_REG_S5, "s5", 0x5555000000000005},
                       {UC_RISCV_REG_S6, "s6", 0x5656000000000006}, {UC_RISCV_REG_S7, "s7", 0x5757000000000007},
                       {UC_RISCV_REG_S8, "s8", 0x5858000000000008}, {UC_RISCV_REG_S9, "s9", 0x5959000000000009},
                       {UC_RISCV_REG_S10, "s10", 0x5A5A00000000000A}, {UC_RISCV_REG_S11, "s11", 0x5B5B00000000000B},
                       {UC_RISCV_REG_GP, "gp", riscv64::kGlobalPointer},
                       {UC_RISCV_REG_TP, "tp", riscv64::kThreadPointer}},
      .scratch = {{UC_RISCV_REG_A4, "a4", 0xC0DE0000000000A4}, {UC_RISCV_REG_A5, "a5", 0xC0DE0000000000A5},
                  {UC_RISCV_REG_A6, "a6", 0xC0DE0000000000A6}, {UC_RISCV_REG_A7, "a7", 0xC0DE0000000000A7},
                  {UC_RISCV_REG_T0, "t0", 0xC0DE0000000000F0}, {UC_RISCV_REG_T1, "t1", 0xC0DE0000000000F1},
                  {UC_RISCV_REG_T2, "t2", 0xC0DE0000000000F2}, {UC_RISCV_REG_T3, "t3", 0xC0DE0000000000F3},
                  {UC_RISCV_REG_T4, "t4", 0xC0DE0000000000F4}, {UC_RISCV_REG_T5, "t5", 0xC0DE0000000000F5},
                  {UC_RISCV_REG_T6, "t6", 0xC0DE0000000000F6}},
      .clobbered_by_calls = {{UC_RISCV_REG_A1, "a1", 0xDEAD0000000000A1}, {UC_RISCV_REG_A2, "a2", 0xDEAD0000000000A2},
                             {UC_RISCV_REG_A3, "a3", 0xDEAD0000000000A3}, {UC_RISCV_REG_A4, "a4", 0xDEAD0000000000A4},
                             {UC_RISCV_REG_A5, "a5", 0xDEAD0000000000A5}, {UC_RISCV_REG_A6, "a6", 0xDEAD0000000000A6},
                             {UC_RISCV_REG_A7, "a7", 0xDEAD0000000000A7}, {UC_RISCV_REG_T0, "t0", 0xDEAD0000000000F0},
                             {UC_RISCV_REG_T1, "t1", 0xDEAD0000000000F1}, {UC_RISCV_REG_T2, "t2", 0xDEAD0000000000F2},
                             {UC_RISCV_REG_T3, "t3", 0xDEAD0000000000F3}, {UC_RISCV_REG_T4, "t4", 0xDEAD0000000000F4},
                             {UC_RISCV_REG_T5, "t5", 0xDEAD0000000000F5}, {UC_RISCV_REG_T6, "t6", 0xDEAD0000000000F6}},
      .shadow_space_bytes = 0,
      .call_sp_alignment = 16,
      .entry_sp_alignment = 16,
      // The psABI widens a BOOLEAN to the whole register, as AAPCS32 does.
      .boolean_mask = ~uint64_t{0},
      .entry_frame_bytes = 32,
      .entry_aligned_after = std::nullopt,
      .stub_instruction = 0x00008067,  // jalr x0, 0(ra): back to the caller once the code hook has served the call
      .stub_returns = true,
      .check_instruction = riscv64::CheckInstruction,
      .seed_state = riscv64::SeedState,
      .check_state = nullptr,
      .registers = {UC_RISCV_REG_X1,  UC_RISCV_REG_X2,  UC_RISCV_REG_X3,  UC_RISCV_REG_X4,  UC_RISCV_REG_X5,
                    UC_RISCV_REG_X6,  UC_RISCV_REG_X7,  UC_RISCV_REG_X8,  UC_RISCV_REG_X9,  UC_RISCV_REG_X10,
                    UC_RISCV_REG_X11, UC_RISCV_REG_X12, UC_RISCV_REG_X13, UC_RISCV_REG_X14, UC_RISCV_REG_X15,
                    UC_RISCV_REG_X16, UC_RISCV_REG_X17, UC_RISCV_REG_X18, UC_RISCV_REG_X19, UC_RISCV_REG_X20,
                    UC_RISCV_REG_X21, UC_RISCV_REG_X22, UC_RISCV_REG_X23, UC_RISCV_REG_X24, UC_RISCV_REG_X25,
                    UC_RISCV_REG_X26, UC_RISCV_REG_X27, UC_RISCV_REG_X28, UC_RISCV_REG_X29, UC_RISCV_REG_X30,
                    UC_RISCV_REG_X31, UC_RISCV_REG_PC,  UC_RISCV_REG_MSTATUS},
      .edk2_entry_sp_skew = 0,
  };
}

}  // namespace emu
