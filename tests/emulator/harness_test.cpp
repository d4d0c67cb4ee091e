// The harness's own checks must fire: each case breaks one invariant on
// purpose and expects the harness to say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"
#include "x86.h"

namespace {

using emu::Machine;
using emu::RunResult;
namespace map = emu::map;

bool Mentions(const std::vector<std::string>& violations, const std::string& what) {
  for (const std::string& v : violations) {
    if (v.find(what) != std::string::npos) return true;
  }
  return false;
}

TEST(Harness, FlagsWritesIntoFirmwareMemory) {
  for (const Target& t : Targets()) {
    Machine m(t.image(), t.load_addresses[0]);
    emu::CallResult r = m.Call(m.Symbol("memset"), {map::kConOut + 4, 0, 4});
    EXPECT_TRUE(Mentions(r.violations, "write into firmware memory")) << t.name;
  }
}

TEST(Harness, FlagsReadsOfLoadOptionsBeyondTheirSize) {
  for (const Target& t : Targets()) {
    emu::FirmwareConfig fw;
    fw.SetLoadOptions({'a', 0, 'b', 0}, 2);
    Machine m(t.image(), t.load_addresses[0], fw);
    const uint64_t options = m.LoadOptionsPointer();
    EXPECT_TRUE(m.Call(m.Symbol("memcmp"), {options, options, 2}).Clean()) << t.name;
    emu::CallResult r = m.Call(m.Symbol("memcmp"), {options, options, 3});
    EXPECT_TRUE(Mentions(r.violations, "read of load options")) << t.name;
  }
}

TEST(Harness, FlagsReadsPastTheEndOfTheOptionsRegion) {
  for (const Target& t : Targets()) {
    emu::FirmwareConfig fw;
    fw.SetLoadOptions({'a', 0}, 4);  // the firmware claims more than it mapped
    Machine m(t.image(), t.load_addresses[0], fw);
    emu::CallResult r = m.Call(m.Symbol("memcmp"), {m.LoadOptionsPointer(), m.LoadOptionsPointer(), 4});
    EXPECT_TRUE(Mentions(r.violations, "past the load options")) << t.name;
  }
}

TEST(Harness, StopsAtTheInstructionLimit) {
  for (const Target& t : Targets()) {
    Machine m(t.image(), t.load_addresses[0]);
    emu::CallResult r = m.Call(m.Symbol("memset"), {map::kScratch, 0, 0x8000}, 200);
    EXPECT_NE(r.stop_reason.find("instruction limit"), std::string::npos) << t.name << ": " << r.stop_reason;
  }
}

// ImageEntry opening a frame of the wrong size: the word at `offset` in it.
struct WrongFrame {
  const char* key;
  uint32_t offset, opening, replacement;
};
void PrintTo(const WrongFrame& c, std::ostream* os) { *os << c.key; }

class HarnessFrame : public ::testing::TestWithParam<WrongFrame> {};

TEST_P(HarnessFrame, FlagsAFrameOfTheWrongSize) {
  const WrongFrame& c = GetParam();
  const Target& t = TargetFor(c.key);
  emu::Image image = t.image();
  ASSERT_EQ(image.Word(image.entry_point + c.offset), c.opening);
  image.Patch32(image.entry_point + c.offset, c.replacement);
  Machine m(image, t.load_addresses[0]);
  emu::RunResult r = m.RunImage({.instruction_limit = 100000});
  EXPECT_TRUE(Mentions(r.violations, "SelfRelocate entered with SP")) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Targets, HarnessFrame,
                         ::testing::Values(
                             // push {r0, r1, lr} in place of push {r0, r1, r2, lr}: a 12-byte frame.
                             WrongFrame{"arm", 0, 0xE92D4007u, 0xE92D4003u},
                             // stp x29, x30, [sp, #-16]! in place of [sp, #-32]!
                             WrongFrame{"aa64", 0, 0xA9BE7BFDu, 0xA9BF7BFDu},
                             // push rdi, rsi, rdx, rcx with a nop in place of push rdx
                             WrongFrame{"x64", 0, 0x51525657u, 0x51905657u},
                             // sub esp, 12 in place of sub esp, 16 below the aligned esp
                             WrongFrame{"ia32", 6, 0xE810EC83u, 0xE80CEC83u}),
                         [](const auto& info) { return std::string(info.param.key); });

// AArch64 invariants: a few instructions written over memset and called
// directly, each breaking one rule the harness must report.
struct Aarch64Fault {
  const char* name;
  std::vector<uint32_t> code;
  const char* reported;
};
void PrintTo(const Aarch64Fault& c, std::ostream* os) { *os << c.name; }

const Aarch64Fault kAarch64Faults[] = {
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
};

class Aarch64Harness : public ::testing::TestWithParam<Aarch64Fault> {};

TEST_P(Aarch64Harness, FlagsTheBrokenRule) {
  const Aarch64Fault& c = GetParam();
  const Target& t = TargetFor("aa64");
  emu::Image image = t.image();
  const uint32_t at = image.symbols.Address("memset");
  for (size_t i = 0; i < c.code.size(); ++i) image.Patch32(at + 4 * static_cast<uint32_t>(i), c.code[i]);
  emu::FirmwareConfig fw;
  fw.layout = map::kHigh;
  Machine m(image, t.load_addresses[2], fw);
  emu::CallResult r = m.Call(m.Symbol("memset"), {map::kScratch, map::kHigh.system_table(), 0, map::kHigh.firmware_code});
  EXPECT_TRUE(Mentions(r.violations, c.reported)) << r.Describe();
  // The unpatched routine breaks none of them.
  Machine clean(t.image(), t.load_addresses[2], fw);
  EXPECT_TRUE(clean.Call(clean.Symbol("memset"), {map::kScratch, 0, 16, map::kHigh.firmware_code}).Clean());
}

INSTANTIATE_TEST_SUITE_P(Faults, Aarch64Harness, ::testing::ValuesIn(kAarch64Faults),
                         [](const auto& info) { return std::string(info.param.name); });

// x86-64 invariants, the same way: code written over memset, called with
// System V arguments (rdi, rsi, rdx, rcx) as the image's own routines are.
// rdi holds ConOut, rsi a text, rdx a value, rcx the OutputString stub, so
// that a planted routine can call the firmware with the Microsoft convention.
struct X64Fault {
  const char* name;
  std::vector<uint8_t> code;
  const char* reported;  // nullptr: a near miss, which must run clean
};
void PrintTo(const X64Fault& c, std::ostream* os) { *os << c.name; }

// sub rsp, N; rcx = ConOut; rdx = text; call the stub; add rsp, N; ret
std::vector<uint8_t> CallOutputString(uint8_t frame, std::vector<uint8_t> text_argument = {0x48, 0x89, 0xF2}) {
  std::vector<uint8_t> code = {0x48, 0x83, 0xEC, frame, 0x48, 0x89, 0xC8 /* mov rax, rcx */, 0x48, 0x89, 0xF9};
  code.insert(code.end(), text_argument.begin(), text_argument.end());
  code.insert(code.end(), {0xFF, 0xD0 /* call rax */, 0x48, 0x83, 0xC4, frame, 0xC3});
  return code;
}

// Two OutputString calls from one frame (push rbx; sub rsp, 0x20; rbx = the
// stub); `between` runs after the first.
std::vector<uint8_t> CallOutputStringTwice(std::vector<uint8_t> between) {
  std::vector<uint8_t> code = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB /* mov rbx, rcx */,
                               0x48, 0x89, 0xF9, 0x48, 0x89, 0xF2, 0xFF, 0xD3 /* call rbx */};
  code.insert(code.end(), between.begin(), between.end());
  code.insert(code.end(), {0x48, 0x89, 0xF2, 0xFF, 0xD3, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3});
  return code;
}

const X64Fault kX64Faults[] = {
    {"RbxNotRestored", {0xBB, 0x01, 0x00, 0x00, 0x00 /* mov ebx, 1 */, 0xC3}, "rbx is 0x00000001 on return"},
    {"RbpNotRestored", {0x31, 0xED /* xor ebp, ebp */, 0xC3}, "rbp is 0x00000000 on return"},
    {"R15NotRestored", {0x4D, 0x31, 0xFF /* xor r15, r15 */, 0xC3}, "r15 is"},
    {"RspNotRestored", {0x5A, 0x52, 0x52 /* pop rdx; push rdx; push rdx */, 0xC3}, "SP is"},
    {"MisalignedRspAtFirmwareCall", CallOutputString(0x20), "not 16-byte aligned at a call"},
    {"AlignedFirmwareCall", CallOutputString(0x28), nullptr},
    // The text in rsi, as a System V call would pass it: rdx is no text.
    {"TextInTheSystemVRegister", CallOutputString(0x28, {0x48, 0x89, 0xD2 /* mov rdx, rdx */}), "unreadable"},
    {"RcxAssumedKeptAcrossACall", CallOutputStringTwice({}), "not on ConOut"},
    {"RcxLoadedAgain", CallOutputStringTwice({0x48, 0x89, 0xF9}), nullptr},
    {"WriteBelowRsp", {0x48, 0x89, 0x44, 0x24, 0xF8 /* mov [rsp-8], rax */, 0xC3}, "write below SP"},
    {"PushAndPop", {0x50, 0x6A, 0x1A, 0x58, 0x58 /* push rax; push 0x1a; pop rax; pop rax */, 0xC3}, nullptr},
    {"DirectionFlagLeftSet", {0xFD /* std */, 0xC3}, "direction flag"},
    {"DirectionFlagCleared", {0xFD, 0xFC /* std; cld */, 0xC3}, nullptr},
    // rdi holds ConOut above 4 GiB; read through a pointer cut to 32 bits.
    {"PointerCutTo32Bits", {0x89, 0xFF /* mov edi, edi */, 0x48, 0x8B, 0x07 /* mov rax, [rdi] */, 0xC3},
     "unmapped read"},
    // Vector instructions, each with the prefixes it may carry.
    {"X87", {0xD9, 0xE8 /* fld1 */, 0xDD, 0xD8 /* fstp st0 */, 0xC3}, "x87 instruction"},
    {"X87Wait", {0x9B /* fwait */, 0xC3}, "x87 instruction"},
    {"Mmx", {0x0F, 0x77 /* emms */, 0xC3}, "MMX/SSE instruction"},
    {"SseMove", {0x0F, 0x28, 0xF0 /* movaps xmm6, xmm0 */, 0xC3}, "MMX/SSE instruction"},
    // The same move seen a second way: xmm6 no longer holds its seeded value.
    {"XmmChanged", {0x0F, 0x28, 0xF0, 0xC3}, "xmm6 is 0xf00df00d00000000"},
    {"SseScalarWithRep", {0xF3, 0x0F, 0x10, 0xC1 /* movss xmm0, xmm1 */, 0xC3}, "MMX/SSE instruction"},
    {"Sse2IntegerWithRex", {0x66, 0x45, 0x0F, 0xEF, 0xFF /* pxor xmm15, xmm15 */, 0xC3}, "MMX/SSE instruction"},
    {"Ssse3", {0x66, 0x0F, 0x38, 0x00, 0xC0 /* pshufb xmm0, xmm0 */, 0xC3}, "SSE instruction"},
    {"Sse41", {0x66, 0x0F, 0x3A, 0x22, 0xC0, 0x00 /* pinsrd xmm0, eax, 0 */, 0xC3}, "SSE instruction"},
    {"MxcsrStore", {0x0F, 0xAE, 0x1E /* stmxcsr [rsi] */, 0xC3}, "x87/SSE state instruction"},
    {"FxSave", {0x0F, 0xAE, 0x06 /* fxsave [rsi] */, 0xC3}, "x87/SSE state instruction"},
    {"XsaveC", {0x0F, 0xC7, 0x26 /* xsavec [rsi] */, 0xC3}, "x87/SSE state instruction"},
    // REX before 66 is ignored, but 66 0F EF is still PXOR.
    {"MisplacedRex", {0x48, 0x66, 0x0F, 0xEF, 0xC0 /* pxor xmm0, xmm0 */, 0xC3}, "MMX/SSE instruction"},
    {"AvxVex2", {0xC5, 0xF8, 0x77 /* vzeroupper */, 0xC3}, "AVX instruction"},
    {"AvxVex3", {0xC4, 0xE1, 0x7A, 0x6F, 0xC0 /* vmovdqu xmm0, xmm0 */, 0xC3}, "AVX instruction"},
    {"Avx512", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1 /* vmovaps zmm0, zmm1 */, 0xC3}, "AVX-512 instruction"},
    // General-register instructions beside the vector opcodes.
    {"GeneralNeighbours",
     {0x0F, 0x1F, 0x00 /* nop [rax] */, 0x48, 0x0F, 0xAF, 0xC0 /* imul rax, rax */, 0x0F, 0xAE, 0xE8 /* lfence */,
      0x0F, 0xC3, 0x06 /* movnti [rsi], eax */, 0x0F, 0x18, 0x06 /* prefetchnta [rsi] */, 0x66, 0x0F, 0x1F, 0x44, 0x00,
      0x00 /* nop word */, 0x8F, 0xC0 /* pop rax */, 0x50 /* push rax */, 0x0F, 0xC7, 0x0E /* cmpxchg8b [rsi] */, 0xC3},
     nullptr},
};

// Runs `code` written over memset with the arguments above.
emu::CallResult RunX64(const std::vector<uint8_t>& code) {
  const Target& t = TargetFor("x64");
  emu::Image image = t.image();
  std::copy(code.begin(), code.end(), image.bytes.begin() + image.symbols.Address("memset"));
  emu::FirmwareConfig fw;
  fw.layout = map::kHigh;
  Machine m(image, t.load_addresses[2], fw);
  const uint64_t text = map::kScratch + 0x100;
  m.Write(text, {'x', 0, 0, 0});
  // As AppMain leaves them before its first OutputString.
  m.WriteWord(m.Symbol("SavedConOut"), map::kHigh.con_out);
  m.WriteWord(m.Symbol("SavedBootServices"), map::kHigh.boot_services());
  m.WriteWord(m.Symbol("SavedSystemTable"), map::kHigh.system_table());
  return m.Call(m.Symbol("memset"), {map::kHigh.con_out, text, 0x5EED, map::kHigh.firmware_code /* OutputString */});
}

class X64Harness : public ::testing::TestWithParam<X64Fault> {};

TEST_P(X64Harness, FlagsTheBrokenRule) {
  const X64Fault& c = GetParam();
  emu::CallResult r = RunX64(c.code);
  if (c.reported == nullptr) {
    EXPECT_TRUE(r.Clean()) << r.Describe();
    return;
  }
  EXPECT_TRUE(Mentions(r.violations, c.reported)) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Faults, X64Harness, ::testing::ValuesIn(kX64Faults),
                         [](const auto& info) { return std::string(info.param.name); });

// The 32 bytes above a firmware call's return address are the callee's: a
// caller that keeps a local there loses it, as it would on real firmware.
TEST(X64Harness, FirmwareOwnsTheShadowSpace) {
  // push rbx; rbx = the stub; sub rsp, N; [rsp + at] = rdx; call OutputString;
  // rax = [rsp + at]; add rsp, N; pop rbx; ret
  auto keep_local = [](uint8_t frame, uint8_t at) {
    return RunX64({0x53, 0x48, 0x89, 0xCB, 0x48, 0x83, 0xEC, frame, 0x48, 0x89, 0x54, 0x24, at /* mov [rsp+at], rdx */,
                   0x48, 0x89, 0xF9, 0x48, 0x89, 0xF2, 0xFF, 0xD3, 0x48, 0x8B, 0x44, 0x24, at /* mov rax, [rsp+at] */,
                   0x48, 0x83, 0xC4, frame, 0x5B, 0xC3});
  };
  const emu::CallResult above = keep_local(0x30, 0x20);
  ASSERT_TRUE(above.Clean()) << above.Describe();
  EXPECT_EQ(above.return_value, 0x5EEDu);
  const emu::CallResult inside = keep_local(0x20, 0x00);
  ASSERT_TRUE(inside.Clean()) << inside.Describe();
  EXPECT_NE(inside.return_value, 0x5EEDu);
}

// rdi and rsi belong to the firmware: ImageEntry must give them back, even
// though the image's own (System V) routines may change them.
TEST(X64Harness, FlagsTheFirmwaresRdiAndRsiNotRestored) {
  const Target& t = TargetFor("x64");
  const emu::Image& real = t.image();
  const std::vector<uint8_t> epilogue = {0x5E, 0x5F, 0xC3};  // pop rsi; pop rdi; ret
  const auto entry = real.bytes.begin() + real.entry_point;
  const size_t at = std::search(entry, real.bytes.end(), epilogue.begin(), epilogue.end()) - real.bytes.begin();
  ASSERT_LT(at, real.entry_point + 0x40u);
  emu::FirmwareConfig fw;
  fw.exit_returns = true;
  for (auto [offset, name] : {std::pair{0, "rsi"}, {1, "rdi"}}) {
    emu::Image image = real;
    image.bytes[at + offset] = 0x58;  // pop rax: the register keeps the image's value
    Machine m(image, t.load_addresses[1], fw);
    emu::RunResult r = m.RunImage();
    EXPECT_TRUE(r.returned) << r.Describe();
    EXPECT_TRUE(Mentions(r.violations, std::string(name) + " is ")) << r.Describe();
  }
  Machine m(real, t.load_addresses[1], fw);
  EXPECT_TRUE(m.RunImage().Clean());
}

// A firmware call compiled with the System V convention passes This in rdi
// and the text in rsi: OutputString declared without EFIAPI, built from the
// sources (mk/mutants.mk) as the compiler emits it.
TEST(X64Harness, FlagsAFirmwareCallWithoutTheMicrosoftConvention) {
  const Target& t = TargetFor("x64");
  const emu::Image image = emu::MutantFor("sysv_output_string", "x64");
  Machine m(image, t.load_addresses[0]);
  emu::RunResult r = m.RunImage();
  EXPECT_TRUE(Mentions(r.violations, "not on ConOut")) << r.Describe();
  EXPECT_NE(steps::Render(r), steps::Render(Machine(t.image(), t.load_addresses[0]).RunImage()));
}

// IA32 invariants, the same way: code written over memset and called with
// cdecl arguments on the stack as the image's own routines are: [esp + 4]
// ConOut, [esp + 8] a text, [esp + 12] a value, [esp + 16] the OutputString
// stub. A direct call enters with esp 12 mod 16, so a routine that takes 12
// bytes (or 28) calls the firmware aligned.
struct Ia32Fault {
  const char* name;
  std::vector<uint8_t> code;
  const char* reported;  // nullptr: a near miss, which must run clean
};
void PrintTo(const Ia32Fault& c, std::ostream* os) { *os << c.name; }

// sub esp, N; the slots = ConOut, text; call the stub; add esp, N; ret
std::vector<uint8_t> CallOutputString32(uint8_t frame) {
  return {0x83, 0xEC, frame, 0x8B, 0x44, 0x24, static_cast<uint8_t>(frame + 4) /* mov eax, [esp+N+4] */,
          0x89, 0x04, 0x24 /* mov [esp], eax */, 0x8B, 0x44, 0x24, static_cast<uint8_t>(frame + 8),
          0x89, 0x44, 0x24, 0x04 /* mov [esp+4], eax */,
          0xFF, 0x54, 0x24, static_cast<uint8_t>(frame + 16) /* call [esp+N+16] */, 0x83, 0xC4, frame, 0xC3};
}

// In a frame of push ebx and sub esp, 8: the slots = ConOut, text (by way
// of eax and ecx).
const std::vector<uint8_t> kWriteSlots = {0x8B, 0x44, 0x24, 0x10 /* mov eax, [esp+16] */, 0x89, 0x04, 0x24,
                                          0x8B, 0x4C, 0x24, 0x14 /* mov ecx, [esp+20] */, 0x89, 0x4C, 0x24, 0x04};

// Two OutputString calls from that frame, ebx the stub, the slots written
// once; `between` runs after the first.
std::vector<uint8_t> CallOutputStringTwice32(std::vector<uint8_t> between) {
  std::vector<uint8_t> code = {0x53, 0x83, 0xEC, 0x08, 0x8B, 0x5C, 0x24, 0x1C /* mov ebx, [esp+28] */};
  code.insert(code.end(), kWriteSlots.begin(), kWriteSlots.end());
  code.insert(code.end(), {0xFF, 0xD3 /* call ebx */});
  code.insert(code.end(), between.begin(), between.end());
  code.insert(code.end(), {0xFF, 0xD3, 0x83, 0xC4, 0x08, 0x5B, 0xC3});
  return code;
}

const Ia32Fault kIa32Faults[] = {
    {"EbxNotRestored", {0xBB, 0x01, 0x00, 0x00, 0x00 /* mov ebx, 1 */, 0xC3}, "ebx is 0x00000001 on return"},
    {"EsiNotRestored", {0x31, 0xF6 /* xor esi, esi */, 0xC3}, "esi is 0x00000000 on return"},
    {"EdiNotRestored", {0x31, 0xFF /* xor edi, edi */, 0xC3}, "edi is 0x00000000 on return"},
    {"EbpNotRestored", {0x31, 0xED /* xor ebp, ebp */, 0xC3}, "ebp is 0x00000000 on return"},
    {"EspNotRestored", {0x5A, 0x52, 0x52 /* pop edx; push edx; push edx */, 0xC3}, "SP is"},
    {"MisalignedEspAtFirmwareCall", CallOutputString32(0x08), "not 16-byte aligned at a call"},
    {"AlignedFirmwareCall", CallOutputString32(0x0C), nullptr},
    // Arguments in ecx and edx, as a fastcall would pass them: the slots hold junk.
    {"RegisterArgumentsToTheFirmware",
     {0x83, 0xEC, 0x0C, 0x8B, 0x4C, 0x24, 0x10 /* mov ecx, [esp+16] */, 0x8B, 0x54, 0x24, 0x14 /* mov edx, [esp+20] */,
      0xFF, 0x54, 0x24, 0x1C, 0x83, 0xC4, 0x0C, 0xC3},
     "not on ConOut"},
    {"ArgumentSlotTrustedAfterACall", CallOutputStringTwice32({}), "not on ConOut"},
    {"ArgumentSlotsWrittenAgain", CallOutputStringTwice32(kWriteSlots), nullptr},
    // ecx is the firmware's to change: the text kept in it across a call.
    {"EcxAssumedKeptAcrossACall",
     CallOutputStringTwice32({0x8B, 0x44, 0x24, 0x10, 0x89, 0x04, 0x24 /* ConOut's slot again */,
                              0x89, 0x4C, 0x24, 0x04 /* mov [esp+4], ecx: the text it held */}),
     "unreadable"},
    {"WriteBelowEsp", {0x89, 0x44, 0x24, 0xFC /* mov [esp-4], eax */, 0xC3}, "write below SP"},
    {"PushAndPop", {0x50, 0x6A, 0x1A, 0x58, 0x58 /* push eax; push 0x1a; pop eax; pop eax */, 0xC3}, nullptr},
    {"DirectionFlagLeftSet", {0xFD /* std */, 0xC3}, "direction flag"},
    {"DirectionFlagCleared", {0xFD, 0xFC /* std; cld */, 0xC3}, nullptr},
    {"X87", {0xD9, 0xE8 /* fld1 */, 0xDD, 0xD8 /* fstp st0 */, 0xC3}, "x87 instruction"},
    {"Mmx", {0x0F, 0x77 /* emms */, 0xC3}, "MMX/SSE instruction"},
    {"SseMove", {0x0F, 0x28, 0xC8 /* movaps xmm1, xmm0 */, 0xC3}, "MMX/SSE instruction"},
    // The same move seen a second way: xmm1 no longer holds its seeded value.
    {"XmmChanged", {0x0F, 0x28, 0xC8, 0xC3}, "xmm1 is 0xf00df00d00000000"},
    // 40 is INC EAX here, no REX prefix: the SSE move is the next instruction.
    {"SseAfterInc", {0x40 /* inc eax */, 0x66, 0x0F, 0xEF, 0xC0 /* pxor xmm0, xmm0 */, 0xC3},
     "MMX/SSE instruction 66 0f ef c0"},
    {"AvxVex2", {0xC5, 0xF8, 0x77 /* vzeroupper */, 0xC3}, "AVX instruction"},
    {"Avx512", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1 /* vmovaps zmm0, zmm1 */, 0xC3}, "AVX-512 instruction"},
    // General-register instructions beside the vector opcodes; BOUND shares
    // 62 with EVEX and follows an INC, which a 64-bit reading takes for REX.
    {"GeneralNeighbours",
     {0x56 /* push esi */, 0x8B, 0x74, 0x24, 0x0C /* mov esi, [esp+12]: the text */, 0xC7, 0x46, 0x04, 0xFF, 0xFF,
      0xFF, 0x7F /* mov dword [esi+4], 0x7fffffff */, 0x8B, 0x06 /* mov eax, [esi] */, 0x40 /* inc eax */,
      0x62, 0x06 /* bound eax, [esi] */, 0x48 /* dec eax */, 0x0F, 0x1F, 0x00 /* nop [eax] */, 0x0F, 0xAF,
      0xC0 /* imul eax, eax */, 0x0F, 0xAE, 0xE8 /* lfence */, 0x0F, 0xC3, 0x06 /* movnti [esi], eax */, 0x0F, 0x18,
      0x06 /* prefetchnta [esi] */, 0x8F, 0xC0 /* pop eax */, 0x50 /* push eax */,
      0x0F, 0xC7, 0x0E /* cmpxchg8b [esi] */, 0x5E /* pop esi */, 0xC3},
     nullptr},
};

// Runs `code` written over memset at the top of the 32-bit space.
emu::CallResult RunIa32(const std::vector<uint8_t>& code) {
  const Target& t = TargetFor("ia32");
  emu::Image image = t.image();
  std::copy(code.begin(), code.end(), image.bytes.begin() + image.symbols.Address("memset"));
  Machine m(image, t.load_addresses[3], t.Firmware(3));
  const uint64_t text = map::kScratch + 0x100;
  m.Write(text, {'x', 0, 0, 0});
  // As AppMain leaves them before its first OutputString.
  m.WriteWord(m.Symbol("SavedConOut"), map::kConOut);
  m.WriteWord(m.Symbol("SavedBootServices"), map::kBootServices);
  m.WriteWord(m.Symbol("SavedSystemTable"), map::kSystemTable);
  return m.Call(m.Symbol("memset"), {map::kConOut, text, 0x5EED, map::kFirmwareCode /* OutputString */});
}

class Ia32Harness : public ::testing::TestWithParam<Ia32Fault> {};

TEST_P(Ia32Harness, FlagsTheBrokenRule) {
  const Ia32Fault& c = GetParam();
  emu::CallResult r = RunIa32(c.code);
  if (c.reported == nullptr) {
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_TRUE(r.returned) << r.Describe();
    return;
  }
  EXPECT_TRUE(Mentions(r.violations, c.reported)) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Faults, Ia32Harness, ::testing::ValuesIn(kIa32Faults),
                         [](const auto& info) { return std::string(info.param.name); });

// A firmware function owns the slots of the arguments it takes, and no more:
// a local just above OutputString's two slots survives the call, the text
// left in its slot does not.
TEST(Ia32Harness, FirmwareOwnsTheSlotsOfItsArguments) {
  // sub esp, 28; slots = ConOut, text; [esp+8] = the value; call the stub;
  // eax = [esp + at]; add esp, 28; ret
  auto kept = [](uint8_t at) {
    return RunIa32({0x83, 0xEC, 0x1C, 0x8B, 0x44, 0x24, 0x20, 0x89, 0x04, 0x24, 0x8B, 0x44, 0x24, 0x24, 0x89, 0x44,
                    0x24, 0x04, 0x8B, 0x44, 0x24, 0x28, 0x89, 0x44, 0x24, 0x08, 0xFF, 0x54, 0x24, 0x2C, 0x8B, 0x44,
                    0x24, at /* mov eax, [esp+at] */, 0x83, 0xC4, 0x1C, 0xC3});
  };
  const emu::CallResult above = kept(0x08);
  ASSERT_TRUE(above.Clean()) << above.Describe();
  EXPECT_EQ(above.return_value, 0x5EEDu);
  const emu::CallResult text_slot = kept(0x04);
  ASSERT_TRUE(text_slot.Clean()) << text_slot.Describe();
  EXPECT_NE(text_slot.return_value, map::kScratch + 0x100);
}

// OVMF need not enter the image with esp 16-byte aligned, so ImageEntry
// aligns it: without its AND the image calls the firmware misaligned from
// every place but the one that happens to align it (esp 4 mod 16 at entry).
// The places enter at all four residues, so each of them is seen.
TEST(Ia32Harness, EntryRealignmentIsProvenAtEveryEntrySkew) {
  const Target& t = TargetFor("ia32");
  emu::Image unaligned = t.image();
  const std::vector<uint8_t> align = {0x83, 0xE4, 0xF0};  // and esp, -16
  const auto entry = unaligned.bytes.begin() + unaligned.entry_point;
  const auto at = std::search(entry, entry + 0x10, align.begin(), align.end());
  ASSERT_NE(at, entry + 0x10);
  std::fill(at, at + align.size(), 0x90);
  std::set<uint64_t> residues;
  for (size_t index = 0; index < t.load_addresses.size(); ++index) {
    const uint64_t entry_esp = t.placements[index].entry_sp() - t.placements[index].entry_sp_skew - 4;
    residues.insert(entry_esp % 16);
    Machine real(t.image(), t.load_addresses[index], t.Firmware(index));
    const RunResult aligned = real.RunImage();
    EXPECT_TRUE(aligned.Clean()) << aligned.Describe();
    Machine m(unaligned, t.load_addresses[index], t.Firmware(index));
    const RunResult r = m.RunImage();
    EXPECT_EQ(Mentions(r.violations, "not 16-byte aligned at a call"), entry_esp % 16 != 4)
        << "entered with esp " << steps::Hex(entry_esp) << ": " << r.Describe();
    EXPECT_EQ(r.Clean(), entry_esp % 16 == 4) << r.Describe();
  }
  EXPECT_EQ(residues, (std::set<uint64_t>{0, 4, 8, 12}));
}

// ebp belongs to the firmware: ImageEntry's frame pointer must go back.
TEST(Ia32Harness, FlagsTheFirmwaresEbpNotRestored) {
  const Target& t = TargetFor("ia32");
  emu::Image image = t.image();
  const std::vector<uint8_t> epilogue = {0x89, 0xEC, 0x5D, 0xC3};  // mov esp, ebp; pop ebp; ret
  const auto entry = image.bytes.begin() + image.entry_point;
  const auto at = std::search(entry, entry + 0x48, epilogue.begin(), epilogue.end());
  ASSERT_NE(at, entry + 0x48);
  at[2] = 0x58;  // pop eax: ebp keeps the frame's address
  emu::FirmwareConfig fw = t.Firmware(2);
  fw.exit_returns = true;
  Machine m(image, t.load_addresses[2], fw);
  const RunResult r = m.RunImage();
  EXPECT_TRUE(r.returned) << r.Describe();
  EXPECT_TRUE(Mentions(r.violations, "ebp is ")) << r.Describe();
  Machine real(t.image(), t.load_addresses[2], fw);
  EXPECT_TRUE(real.RunImage().Clean());
}

// The decoder reads 32-bit code as 32-bit code: 40-4F are INC and DEC, and
// C4, C5 and 62 are LES, LDS and BOUND unless their ModRM is a register form.
struct Decoded {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* in_32_bit;  // nullptr: general registers only
  const char* in_64_bit;
};
void PrintTo(const Decoded& c, std::ostream* os) { *os << c.name; }

const Decoded kDecoded[] = {
    {"IncBeforeMovaps", {0x40, 0x0F, 0x28, 0xC1}, nullptr, "MMX/SSE"},
    {"DecBeforePxor", {0x4F, 0x66, 0x0F, 0xEF, 0xC0}, nullptr, "MMX/SSE"},
    {"Lds", {0xC5, 0x06}, nullptr, "AVX"},
    {"Les", {0xC4, 0x06, 0x00}, nullptr, "AVX"},
    {"Bound", {0x62, 0x06}, nullptr, "AVX-512"},
    {"Vzeroupper", {0xC5, 0xF8, 0x77}, "AVX", "AVX"},
    {"VexMove", {0xC4, 0xE1, 0x7A, 0x6F, 0xC0}, "AVX", "AVX"},
    {"VexBmiAndn", {0xC4, 0xE2, 0x78, 0xF2, 0xC1}, nullptr, nullptr},
    {"Evex", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1}, "AVX-512", "AVX-512"},
    {"Pxor", {0x66, 0x0F, 0xEF, 0xC0}, "MMX/SSE", "MMX/SSE"},
    {"Fld1", {0xD9, 0xE8}, "x87", "x87"},
};

class X86Decoder : public ::testing::TestWithParam<Decoded> {};

TEST_P(X86Decoder, KnowsTheMode) {
  const Decoded& c = GetParam();
  for (const bool long_mode : {false, true}) {
    const char* want = long_mode ? c.in_64_bit : c.in_32_bit;
    const char* got = emu::x86::VectorInstruction(c.bytes.data(), c.bytes.size(), long_mode);
    EXPECT_EQ(std::string(got ? got : "none"), std::string(want ? want : "none")) << (long_mode ? "64-bit" : "32-bit");
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, X86Decoder, ::testing::ValuesIn(kDecoded),
                         [](const auto& info) { return std::string(info.param.name); });

// RV64 invariants: code written over memset and called directly with a0 =
// ConOut, a1 = a text, a2 = a value, a3 = the OutputString stub, the
// firmware above 4 GiB. An instruction of 16 bits is one whose low two bits
// are not 11, so a table of values spells mixed code unambiguously.
struct Rv64Fault {
  const char* name;
  std::vector<uint32_t> code;
  const char* reported;  // nullptr: a near miss, which must run clean
};
void PrintTo(const Rv64Fault& c, std::ostream* os) { *os << c.name; }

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

const Rv64Fault kRv64Faults[] = {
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

// Runs `code` written over memset, the image and the firmware above 4 GiB.
emu::CallResult RunRv64(const std::vector<uint32_t>& code) {
  const Target& t = TargetFor("rv64");
  emu::Image image = t.image();
  uint32_t at = image.symbols.Address("memset");
  for (uint32_t insn : code) {
    const uint32_t bytes = (insn & 3) == 3 ? 4 : 2;
    for (uint32_t i = 0; i < bytes; ++i) image.bytes.at(at + i) = static_cast<uint8_t>(insn >> (8 * i));
    at += bytes;
  }
  Machine m(image, t.load_addresses[2], t.Firmware(2));
  const emu::MemoryLayout& l = m.layout();
  const uint64_t text = map::kScratch + 0x100;
  m.Write(text, {'x', 0, 0, 0});
  // As AppMain leaves them before its first OutputString.
  m.WriteWord(m.Symbol("SavedConOut"), l.con_out);
  m.WriteWord(m.Symbol("SavedBootServices"), l.boot_services());
  m.WriteWord(m.Symbol("SavedSystemTable"), l.system_table());
  return m.Call(m.Symbol("memset"), {l.con_out, text, 0x5EED, l.firmware_code /* OutputString */});
}

class Rv64Harness : public ::testing::TestWithParam<Rv64Fault> {};

TEST_P(Rv64Harness, FlagsTheBrokenRule) {
  const Rv64Fault& c = GetParam();
  emu::CallResult r = RunRv64(c.code);
  if (c.reported == nullptr) {
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_TRUE(r.returned) << r.Describe();
    return;
  }
  EXPECT_TRUE(Mentions(r.violations, c.reported)) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Faults, Rv64Harness, ::testing::ValuesIn(kRv64Faults),
                         [](const auto& info) { return std::string(info.param.name); });

// With FS off a standard FP load traps, but Unicorn runs c.fld and c.fsdsp
// to the end: the routine returns as if nothing had happened, and only the
// decoder reports them.
TEST(Rv64Harness, CompressedFpRunsSilentlyAndIsStillFlagged) {
  for (const uint32_t insn : {0x2180u /* c.fld fs0, 0(a1) */, 0xA002u /* c.fsdsp ft0, 0(sp) */}) {
    const emu::CallResult r = RunRv64({insn, 0x8082 /* c.jr ra */});
    EXPECT_TRUE(r.returned) << r.Describe();
    EXPECT_EQ(r.stop_reason, "") << r.Describe();
    ASSERT_EQ(r.violations.size(), 1u) << r.Describe();
    EXPECT_TRUE(Mentions(r.violations, "compressed FP instruction")) << r.Describe();
  }
}

// On 32-bit ARM, whose ImageEntry pushes four words.
TEST(Harness, ProfilesTheStackOnlyWhenAsked) {
  const Target& t = TargetFor("arm");
  EXPECT_FALSE(Machine(t.image(), t.load_addresses[0]).RunImage().stack.has_value());
  Machine m(t.image(), t.load_addresses[0]);
  emu::RunResult r = m.RunImage({.stack_profile = true});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  ASSERT_TRUE(r.stack.has_value());
  const emu::StackProfile& p = *r.stack;
  EXPECT_EQ(p.entry_sp, map::kEntrySp);
  // ImageEntry's frame is its push of four words; its callees go deeper.
  EXPECT_EQ(p.routine_frame_bytes.at("ImageEntry"), 16u);
  EXPECT_GT(p.entry_sp - p.lowest_sp, 16u + p.routine_frame_bytes.at("AppMain"));
}

TEST(Harness, FlagsCodeRunningOutsideTheImage) {
  for (const Target& t : Targets()) {
    Machine m(t.image(), t.load_addresses[0]);
    emu::CallResult r = m.Call(map::kScratch, {});
    EXPECT_TRUE(Mentions(r.violations, "executing outside the image")) << t.name;
  }
}

}  // namespace

namespace {

// The knobs the random worlds turn must really change what the image meets.
TEST(Harness, MovesEveryPartOfTheFirmware) {
  emu::FirmwareConfig fw;
  emu::MemoryLayout& l = fw.layout;
  l.firmware_data = 0x2000000, l.firmware_code = 0xF0000000, l.pool = 0x9000000, l.options_region = 0xA000000;
  l.unmapped = 0xB000000, l.stack = 0xFFFF0000, l.scratch = 0xC000000, l.objects = 0x81230000;
  l.con_out = 0x81230008, l.loaded_image = 0x81232FC0, l.device_path_to_text = 0x81234000;
  l.boot_path = 0x81236FE7, l.file_path = 0x81237001, l.image_handle = 0xFFFFFFFF, l.device_handle = 0x80000001;
  fw.SetLoadOptionsText(u"ab", true);
  fw.load_options_odd_start = true;
  fw.conversions_share_buffer = true;
  fw.output_results = {0, 0x80000007, 3};
  Machine m(emu::ImageFor("arm"), 0x20000000, fw);  // where the fixed map keeps its firmware
  EXPECT_EQ(m.LoadOptionsPointer(), 0xA000000u + 0x1000 - 7) << "six bytes and one junk byte before the boundary";
  emu::RunResult r = m.RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 0u);
  EXPECT_EQ(r.calls.front().args[0], l.con_out);
  EXPECT_EQ(r.calls.back().args[0], l.image_handle);
  const std::vector<emu::Call> outputs = r.CallsOf(emu::Service::OutputString);
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].result, fw.output_results[i % 3]) << i;
  const std::vector<emu::Call> conversions = r.CallsOf(emu::Service::ConvertDevicePathToText);
  ASSERT_EQ(conversions.size(), 2u);
  EXPECT_EQ(conversions[0].args[0], l.boot_path);
  EXPECT_EQ(conversions[1].args[0], l.file_path);
  EXPECT_EQ(conversions[0].result, l.pool);
  EXPECT_EQ(conversions[1].result, l.pool);
  const std::vector<emu::Call> handles = r.CallsOf(emu::Service::HandleProtocol);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[1].args[0], l.device_handle);
}

TEST(Harness, FlagsUnalignedAccesses) {
  for (const Target& t : Targets()) {
    Machine m(t.image(), t.load_addresses[0]);
    // memset of four bytes from an odd address: byte stores, which pass.
    EXPECT_TRUE(m.Call(m.Symbol("memset"), {map::kScratch + 1, 0, 4}).Clean()) << t.name;
    // SelfRelocate reads its dynamic section with word loads: an odd one fails.
    emu::CallResult r = m.Call(m.Symbol("SelfRelocate"), {map::kScratch, map::kScratch + 2});
    EXPECT_TRUE(Mentions(r.violations, "unaligned " + std::to_string(t.arch().word) + "-byte read"))
        << t.name << ": " << r.Describe();
  }
}

}  // namespace
