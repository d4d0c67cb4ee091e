// AArch64's planted faults: code written over memset and called directly
// with x0 = a scratch buffer, x1 = the system table above 4 GiB, x2 = 16,
// x3 = the OutputString stub, each breaking one rule the harness must report.
#include "faults.h"

namespace faults {

namespace {

struct Planted {
  const char* name;
  std::initializer_list<uint32_t> code;
  const char* reported;
};

const Planted kPlanted[] = {
    {"PlatformRegisterWritten", {0xD2800032 /* mov x18, #1 */, 0xD65F03C0 /* ret */}, "x18 written"},
    {"FpInstruction", {0x9E6703E0 /* fmov d0, xzr */, 0xD65F03C0}, "FP/SIMD instruction"},
    {"SimdLoad", {0x3DC00000 /* ldr q0, [x0] */, 0xD65F03C0}, "FP/SIMD instruction"},
    {"CalleeSavedNotRestored", {0xD2800033 /* mov x19, #1 */, 0xD65F03C0}, "x19 is 0x00000001 on return"},
    {"FramePointerNotRestored", {0xD280003D /* mov x29, #1 */, 0xD65F03C0}, "x29 is"},
    // x3 holds the OutputString stub: called with SP 8 below a 16-byte boundary.
    {"MisalignedSpAtFirmwareCall",
     {0xAA1E03E9 /* mov x9, x30 */, 0xD10023FF /* sub sp, sp, #8 */, 0xD63F0060 /* blr x3 */,
      0x910023FF /* add sp, sp, #8 */, 0xD65F0120 /* ret x9 */},
     "not 16-byte aligned at a call"},
    // x1 holds the system table above 4 GiB; reading it through a pointer cut
    // to 32 bits must fault.
    {"PointerCutTo32Bits", {0x2A0103E1 /* mov w1, w1 */, 0xF9400020 /* ldr x0, [x1] */, 0xD65F03C0}, "unmapped read"},
    // memset as built, setting 16 bytes: it breaks none of them.
    {"UnpatchedMemset", {}, nullptr},
};

emu::CallResult Run(emu::Edition edition, const std::vector<uint8_t>& code) {
  const emu::MemoryLayout l = Layout("aa64", 2);
  return RunOverMemset("aa64", edition, 2, code, {emu::map::kScratch, l.system_table(), 16, l.firmware_code});
}

}  // namespace

const MachineFaults& machines::aa64() {
  static const MachineFaults faults = [] {
    MachineFaults f;
    // stp x29, x30, [sp, #-16]! in place of [sp, #-32]!
    f.frame = {0, 0xA9BE7BFDu, 0xA9BF7BFDu};
    for (const Planted& p : kPlanted) f.routines.push_back({p.name, Words(p.code), p.reported});
    f.run = Run;
    f.jump_to_argument = Words({0xD61F0000 /* br x0 */});
    f.ret = Words({0xD65F03C0 /* ret */});
    return f;
  }();
  return faults;
}

}  // namespace faults
