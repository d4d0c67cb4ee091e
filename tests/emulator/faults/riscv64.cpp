// RISC-V 64's planted faults: code written over memset and called directly
// with a0 = ConOut, a1 = a text, a2 = a value, a3 = the OutputString stub,
// the image and the firmware above 4 GiB. An instruction of 16 bits is one
// whose low two bits are not 11, so a table of values spells mixed code
// unambiguously.
#include "faults.h"

namespace faults {

namespace {

struct Planted {
  const char* name;
  std::vector<uint32_t> code;
  const char* reported;
};

constexpr uint32_t kRvRet = 0x00008067;  // jalr x0, 0(ra)

// addi sp, sp, -N; sd ra, 0(sp); jalr a3; ld ra, 0(sp); addi sp, sp, N; ret
std::vector<uint32_t> CallOutputStringRv64(int32_t frame) {
  const uint32_t down = static_cast<uint32_t>(-frame & 0xFFF) << 20 | 0x10113;
  const uint32_t up = static_cast<uint32_t>(frame & 0xFFF) << 20 | 0x10113;
  return {down, 0x00113023, 0x000680E7, 0x00013083, up, kRvRet};
}

// Two OutputString calls from a frame that keeps ra, s0-s2 (ConOut, the
// text, the stub); `between` runs after the first.
std::vector<uint32_t> CallOutputStringTwiceRv64(std::vector<uint32_t> between) {
  std::vector<uint32_t> code = {0xFE010113 /* addi sp, sp, -32 */, 0x00113C23 /* sd ra, 24(sp) */,
                                0x00813823 /* sd s0, 16(sp) */,    0x00913423 /* sd s1, 8(sp) */,
                                0x01213023 /* sd s2, 0(sp) */,     0x00050413 /* mv s0, a0 */,
                                0x00058493 /* mv s1, a1 */,        0x00068913 /* mv s2, a3 */,
                                0x000900E7 /* jalr s2 */};
  code.insert(code.end(), between.begin(), between.end());
  code.insert(code.end(), {0x000900E7 /* jalr s2 */, 0x01813083 /* ld ra, 24(sp) */, 0x01013403 /* ld s0, 16(sp) */,
                           0x00813483 /* ld s1, 8(sp) */, 0x00013903 /* ld s2, 0(sp) */,
                           0x02010113 /* addi sp, sp, 32 */, kRvRet});
  return code;
}

const Planted kPlanted[] = {
    {"S1NotRestored", {0x00100493 /* li s1, 1 */, kRvRet}, "s1 is 0x00000001 on return"},
    {"S0NotRestored", {0x00000413 /* li s0, 0 */, kRvRet}, "s0 is 0x00000000 on return"},
    {"S11NotRestored", {0x001D8D93 /* addi s11, s11, 1 */, kRvRet}, "s11 is"},
    {"SpNotRestored", {0xFF010113 /* addi sp, sp, -16 */, kRvRet}, "SP is"},
    {"MisalignedSpAtFirmwareCall", CallOutputStringRv64(8), "not 16-byte aligned at a call"},
    {"AlignedFirmwareCall", CallOutputStringRv64(16), nullptr},
    {"GpWritten", {0x00100193 /* li gp, 1 */, kRvRet}, "gp written: 0x1 "},
    // Put back before returning: seen at the next instruction all the same.
    {"GpWrittenAndRestored", {0x00018293 /* mv t0, gp */, 0x00000193 /* li gp, 0 */, 0x00028193 /* mv gp, t0 */, kRvRet},
     "gp written: 0x0 "},
    {"TpWritten", {0x00100213 /* li tp, 1 */, kRvRet}, "tp written: 0x1 "},
    // a1 is the firmware's to change: the text trusted in it across a call.
    {"A1TrustedAfterACall", CallOutputStringTwiceRv64({0x00040513 /* mv a0, s0 */}), "unreadable"},
    {"ArgumentsLoadedAgain", CallOutputStringTwiceRv64({0x00040513, 0x00048593 /* mv a1, s1 */}), nullptr},
    // The stub kept in t0 across a call: the second call goes to junk.
    {"T0TrustedAfterACall",
     {0xFF010113, 0x00113023 /* sd ra, 0(sp) */, 0x00068293 /* mv t0, a3 */, 0x000280E7 /* jalr t0 */,
      0x000280E7 /* jalr t0 */, 0x00013083, 0x01010113, kRvRet},
     "0xdead0000000000f0"},
    {"WriteBelowSp", {0xFEA13C23 /* sd a0, -8(sp) */, kRvRet}, "write below SP"},
    // Unicorn runs the compressed FP loads and stores as no-ops (FS is off):
    // only the decoder sees them.
    {"CompressedFld", {0x2180 /* c.fld fs0, 0(a1) */, 0x8082 /* c.jr ra */}, "compressed FP instruction 0x2180"},
    {"CompressedFsd", {0xA180 /* c.fsd fs0, 0(a1) */, 0x8082}, "compressed FP instruction 0xa180"},
    {"CompressedFldsp", {0x2002 /* c.fldsp ft0, 0(sp) */, 0x8082}, "compressed FP instruction 0x2002"},
    {"CompressedFsdsp", {0xA002 /* c.fsdsp ft0, 0(sp) */, 0x8082}, "compressed FP instruction 0xa002"},
    {"Fld", {0x0005B007 /* fld ft0, 0(a1) */, kRvRet}, "FP or vector load/store instruction 0x0005b007"},
    {"FaddD", {0x02007053 /* fadd.d ft0, ft0, ft0 */, kRvRet}, "FP instruction 0x02007053"},
    {"FmaddD", {0x02007043 /* fmadd.d ft0, ft0, ft0, ft0 */, kRvRet}, "FP fused multiply-add"},
    {"FcsrRead", {0x00302573 /* frcsr a0 */, kRvRet}, "FP/vector CSR instruction"},
    {"VlenbRead", {0xC2202573 /* csrr a0, vlenb */, kRvRet}, "FP/vector CSR instruction"},
    {"Vsetvli", {0x0005F557 /* vsetvli a0, a1, e8 */, kRvRet}, "vector instruction"},
    {"VectorLoad", {0x02058007 /* vle8.v v0, (a1) */, kRvRet}, "FP or vector load/store"},
    // Integer neighbours of the FP encodings: RV64C's 64-bit loads and
    // stores share the FP ones' quadrants, a CSR not of the FP state, M's
    // multiplies, the fences.
    {"IntegerNeighbours",
     {0x1141 /* c.addi sp, -16 */, 0x6188 /* c.ld a0, 0(a1) */, 0xE188 /* c.sd a0, 0(a1) */, 0xE02A /* c.sdsp a0, 0(sp) */,
      0x6502 /* c.ldsp a0, 0(sp) */, 0x02A50533 /* mul a0, a0, a0 */, 0x02B53533 /* mulhu a0, a0, a1 */,
      0x34002573 /* csrr a0, mscratch */, 0x0FF0000F /* fence */, 0x0000100F /* fence.i */, 0x0141 /* c.addi sp, 16 */,
      0x8082},
     nullptr},
};

emu::CallResult Run(emu::Edition edition, const std::vector<uint8_t>& code) {
  const emu::MemoryLayout l = Layout("rv64", 2);
  return RunOverMemset("rv64", edition, 2, code, {l.con_out, kText, 0x5EED, l.firmware_code /* OutputString */});
}

}  // namespace

const MachineFaults& machines::rv64() {
  static const MachineFaults faults = [] {
    MachineFaults f;
    // c.addi sp, -16 in place of c.addi sp, -32 (then c.sdsp ra, 24(sp)):
    // the image runs its whole report all the same, and only the frame
    // check sees it.
    f.frame = {0, 0xEC061101u, 0xEC061141u};
    for (const Planted& p : kPlanted) f.routines.push_back({p.name, RiscvCode(p.code), p.reported});
    f.run = Run;
    f.jump_to_argument = RiscvCode({0x8502 /* c.jr a0 */});
    f.ret = RiscvCode({0x8082 /* c.jr ra */});
    return f;
  }();
  return faults;
}

}  // namespace faults
