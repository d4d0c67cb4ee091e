// 32-bit ARM's planted faults: A32 code written over memset and called
// directly with r0 = ConOut, r1 = a text, r2 = a value, r3 = the
// OutputString stub, the image high.
#include "faults.h"

namespace faults {

namespace {

struct Planted {
  const char* name;
  std::initializer_list<uint32_t> code;
  const char* reported;
};

constexpr uint32_t kBxLr = 0xE12FFF1E;

const Planted kPlanted[] = {
    {"R4NotRestored", {0xE3A04001 /* mov r4, #1 */, kBxLr}, "r4 is 0x00000001 on return"},
    {"R11NotRestored", {0xE3A0B000 /* mov r11, #0 */, kBxLr}, "r11 is 0x00000000 on return"},
    {"R12IsScratch", {0xE3A0C000 /* mov r12, #0 */, kBxLr}, nullptr},
    {"SpNotRestored", {0xE24DD008 /* sub sp, sp, #8 */, kBxLr}, "SP is"},
    // One word pushed: SP 4 below an 8-byte boundary at the call.
    {"MisalignedSpAtFirmwareCall",
     {0xE52DE004 /* push {lr} */, 0xE12FFF33 /* blx r3 */, 0xE49DF004 /* pop {pc} */}, "not 8-byte aligned at a call"},
    {"AlignedFirmwareCall", {0xE92D4010 /* push {r4, lr} */, 0xE12FFF33, 0xE8BD8010 /* pop {r4, pc} */}, nullptr},
    // bx to the next word with bit 0 set: its bx lr runs in Thumb state.
    {"ThumbState", {0xE28FC001 /* add r12, pc, #1 */, 0xE12FFF1C /* bx r12 */, 0x00004770 /* bx lr (Thumb) */},
     "Thumb state in image code"},
    {"WriteBelowSp", {0xE50D0004 /* str r0, [sp, #-4] */, kBxLr}, "write below SP"},
};

emu::CallResult Run(emu::Edition edition, const std::vector<uint8_t>& code) {
  const emu::MemoryLayout l = Layout("arm", 2);
  return RunOverMemset("arm", edition, 2, code, {l.con_out, kText, 0x5EED, l.firmware_code /* OutputString */});
}

}  // namespace

const MachineFaults& machines::arm() {
  static const MachineFaults faults = [] {
    MachineFaults f;
    // push {r0, r1, lr} in place of push {r0, r1, r2, lr}: a 12-byte frame.
    f.frame = {0, 0xE92D4007u, 0xE92D4003u};
    for (const Planted& p : kPlanted) f.routines.push_back({p.name, Words(p.code), p.reported});
    f.run = Run;
    f.jump_to_argument = Words({0xE12FFF10 /* bx r0 */});
    f.ret = Words({kBxLr});
    return f;
  }();
  return faults;
}

}  // namespace faults
