// The harness's own checks must fire: each case breaks one invariant on
// purpose and expects the harness to say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "faults.h"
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

// ImageEntry opening a frame of the wrong size, each machine's from its
// faults file: the harness must see SP off as SelfRelocate is entered.
class HarnessFrame : public ::testing::TestWithParam<Target> {};

TEST_P(HarnessFrame, FlagsAFrameOfTheWrongSize) {
  const Target& t = GetParam();
  const emu::Image image = faults::WithWrongFrame(t.key, t.edition);
  Machine m(image, t.load_addresses[0]);
  emu::RunResult r = m.RunImage({.instruction_limit = 100000});
  EXPECT_TRUE(Mentions(r.violations, "SelfRelocate entered with SP")) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Targets, HarnessFrame, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return info.param.name; });

// Each machine's planted routines (faults/<folder>.cpp): code written over
// memset and called directly, each breaking one rule the CPU's checks must
// report, or a near miss that must run clean and return.
struct PlantedRoutine {
  std::string key;
  emu::Edition edition;
  faults::RoutineFault fault;
  std::string Name() const { return emu::Label(key, edition) + "_" + fault.name; }
};
void PrintTo(const PlantedRoutine& c, std::ostream* os) { *os << c.Name(); }

std::vector<PlantedRoutine> PlantedRoutines() {
  std::vector<PlantedRoutine> out;
  for (const emu::Edition edition : emu::Editions())
    for (const std::string& key : emu::Keys())
      for (const faults::RoutineFault& f : faults::For(key).routines) out.push_back({key, edition, f});
  return out;
}

class RoutineFaults : public ::testing::TestWithParam<PlantedRoutine> {};

TEST_P(RoutineFaults, FlagsTheBrokenRule) {
  const PlantedRoutine& c = GetParam();
  emu::CallResult r = faults::For(c.key).run(c.edition, c.fault.code);
  if (c.fault.reported == nullptr) {
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_TRUE(r.returned) << r.Describe();
    return;
  }
  EXPECT_TRUE(Mentions(r.violations, c.fault.reported)) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Faults, RoutineFaults, ::testing::ValuesIn(PlantedRoutines()),
                         [](const auto& info) { return info.param.Name(); });

// Every machine has a wrong frame and planted routines, and runs them.
TEST(Harness, EveryMachineHasItsPlantedFaults) {
  for (const std::string& key : emu::Keys()) {
    const faults::MachineFaults& f = faults::For(key);
    EXPECT_NE(f.frame.replacement, 0u) << key << ": no wrong frame in its faults file";
    EXPECT_FALSE(f.routines.empty()) << key << ": no planted routines in its faults file";
    EXPECT_NE(f.run, nullptr) << key << ": no runner in its faults file";
    EXPECT_FALSE(f.jump_to_argument.empty()) << key << ": no jump to an argument in its faults file";
    EXPECT_FALSE(f.ret.empty()) << key << ": no return instruction in its faults file";
  }
}


// Runs `code` written over memset of the edition's image as x64's planted
// routines are (faults/x86_64.cpp).
emu::CallResult RunX64(emu::Edition edition, const std::vector<uint8_t>& code) {
  return faults::For("x64").run(edition, code);
}

// The 32 bytes above a firmware call's return address are the callee's: a
// caller that keeps a local there loses it, as it would on real firmware.
TEST(X64Harness, FirmwareOwnsTheShadowSpace) {
  // push rbx; rbx = the stub; sub rsp, N; [rsp + at] = rdx; call OutputString;
  // rax = [rsp + at]; add rsp, N; pop rbx; ret
  for (const emu::Edition edition : emu::Editions()) {
    auto keep_local = [edition](uint8_t frame, uint8_t at) {
      return RunX64(edition, {0x53, 0x48, 0x89, 0xCB, 0x48, 0x83, 0xEC, frame, 0x48, 0x89, 0x54, 0x24,
                              at /* mov [rsp+at], rdx */, 0x48, 0x89, 0xF9, 0x48, 0x89, 0xF2, 0xFF, 0xD3, 0x48, 0x8B,
                              0x44, 0x24, at /* mov rax, [rsp+at] */, 0x48, 0x83, 0xC4, frame, 0x5B, 0xC3});
    };
    const emu::CallResult above = keep_local(0x30, 0x20);
    ASSERT_TRUE(above.Clean()) << above.Describe();
    EXPECT_EQ(above.return_value, 0x5EEDu);
    const emu::CallResult inside = keep_local(0x20, 0x00);
    ASSERT_TRUE(inside.Clean()) << inside.Describe();
    EXPECT_NE(inside.return_value, 0x5EEDu);
  }
}

// rdi and rsi belong to the firmware: ImageEntry must give them back, even
// though the image's own (System V) routines may change them.
TEST(X64Harness, FlagsTheFirmwaresRdiAndRsiNotRestored) {
  for (const emu::Edition edition : emu::Editions()) {
    const Target& t = TargetFor("x64", edition);
    const emu::Image& real = t.image();
    const std::vector<uint8_t> epilogue = {0x5E, 0x5F, 0xC3};  // pop rsi; pop rdi; ret
    const auto entry = real.memory.begin() + real.entry_point;
    const size_t at = std::search(entry, real.memory.end(), epilogue.begin(), epilogue.end()) - real.memory.begin();
    ASSERT_LT(at, real.entry_point + 0x40u) << t.name;
    emu::FirmwareConfig fw;
    fw.exit_returns = true;
    for (auto [offset, name] : {std::pair{0, "rsi"}, {1, "rdi"}}) {
      emu::Image image = real;
      image.memory[at + offset] = 0x58;  // pop rax: the register keeps the image's value
      Machine m(image, t.load_addresses[1], fw);
      emu::RunResult r = m.RunImage();
      EXPECT_TRUE(r.returned) << r.Describe();
      EXPECT_TRUE(Mentions(r.violations, std::string(name) + " is ")) << r.Describe();
    }
    Machine m(real, t.load_addresses[1], fw);
    EXPECT_TRUE(m.RunImage().Clean()) << t.name;
  }
}

// A firmware call compiled with the System V convention passes This in rdi
// and the text in rsi: OutputString declared without EFIAPI, built from the
// sources (mk/mutants.mk) as the compiler emits it, in each layout.
TEST(X64Harness, FlagsAFirmwareCallWithoutTheMicrosoftConvention) {
  for (const emu::Edition edition : emu::Editions()) {
    const Target& t = TargetFor("x64", edition);
    const emu::Image image = emu::MutantFor("sysv_output_string", "x64", edition);
    Machine m(image, t.load_addresses[0]);
    emu::RunResult r = m.RunImage();
    EXPECT_TRUE(Mentions(r.violations, "not on ConOut")) << t.name << ": " << r.Describe();
    EXPECT_NE(steps::Render(r), steps::Render(Machine(t.image(), t.load_addresses[0]).RunImage())) << t.name;
  }
}

// Runs `code` written over memset of the edition's image as IA32's planted
// routines are (faults/ia32.cpp).
emu::CallResult RunIa32(emu::Edition edition, const std::vector<uint8_t>& code) {
  return faults::For("ia32").run(edition, code);
}

// A firmware function owns the slots of the arguments it takes, and no more:
// a local just above OutputString's two slots survives the call, the text
// left in its slot does not.
TEST(Ia32Harness, FirmwareOwnsTheSlotsOfItsArguments) {
  // sub esp, 28; slots = ConOut, text; [esp+8] = the value; call the stub;
  // eax = [esp + at]; add esp, 28; ret
  for (const emu::Edition edition : emu::Editions()) {
    auto kept = [edition](uint8_t at) {
      return RunIa32(edition, {0x83, 0xEC, 0x1C, 0x8B, 0x44, 0x24, 0x20, 0x89, 0x04, 0x24, 0x8B, 0x44, 0x24, 0x24,
                               0x89, 0x44, 0x24, 0x04, 0x8B, 0x44, 0x24, 0x28, 0x89, 0x44, 0x24, 0x08, 0xFF, 0x54,
                               0x24, 0x2C, 0x8B, 0x44, 0x24, at /* mov eax, [esp+at] */, 0x83, 0xC4, 0x1C, 0xC3});
    };
    const emu::CallResult above = kept(0x08);
    ASSERT_TRUE(above.Clean()) << above.Describe();
    EXPECT_EQ(above.return_value, 0x5EEDu);
    const emu::CallResult text_slot = kept(0x04);
    ASSERT_TRUE(text_slot.Clean()) << text_slot.Describe();
    EXPECT_NE(text_slot.return_value, map::kScratch + 0x100);
  }
}

// OVMF need not enter the image with esp 16-byte aligned, so ImageEntry
// aligns it: without its AND the image calls the firmware misaligned from
// every place but the one that happens to align it (esp 4 mod 16 at entry).
// The places enter at all four residues, so each of them is seen.
TEST(Ia32Harness, EntryRealignmentIsProvenAtEveryEntrySkew) {
  for (const emu::Edition edition : emu::Editions()) {
    const Target& t = TargetFor("ia32", edition);
    emu::Image unaligned = t.image();
    const std::vector<uint8_t> align = {0x83, 0xE4, 0xF0};  // and esp, -16
    const auto entry = unaligned.memory.begin() + unaligned.entry_point;
    const auto at = std::search(entry, entry + 0x10, align.begin(), align.end());
    ASSERT_NE(at, entry + 0x10) << t.name;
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
          << t.name << " entered with esp " << steps::Hex(entry_esp) << ": " << r.Describe();
      EXPECT_EQ(r.Clean(), entry_esp % 16 == 4) << r.Describe();
    }
    EXPECT_EQ(residues, (std::set<uint64_t>{0, 4, 8, 12})) << t.name;
  }
}

// ebp belongs to the firmware: ImageEntry's frame pointer must go back.
TEST(Ia32Harness, FlagsTheFirmwaresEbpNotRestored) {
  for (const emu::Edition edition : emu::Editions()) {
    const Target& t = TargetFor("ia32", edition);
    emu::Image image = t.image();
    const std::vector<uint8_t> epilogue = {0x89, 0xEC, 0x5D, 0xC3};  // mov esp, ebp; pop ebp; ret
    const auto entry = image.memory.begin() + image.entry_point;
    const auto at = std::search(entry, entry + 0x48, epilogue.begin(), epilogue.end());
    ASSERT_NE(at, entry + 0x48) << t.name;
    at[2] = 0x58;  // pop eax: ebp keeps the frame's address
    emu::FirmwareConfig fw = t.Firmware(2);
    fw.exit_returns = true;
    Machine m(image, t.load_addresses[2], fw);
    const RunResult r = m.RunImage();
    EXPECT_TRUE(r.returned) << r.Describe();
    EXPECT_TRUE(Mentions(r.violations, "ebp is ")) << r.Describe();
    Machine real(t.image(), t.load_addresses[2], fw);
    EXPECT_TRUE(real.RunImage().Clean()) << t.name;
  }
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

// Runs code written over memset of the edition's image as RISC-V 64's
// planted routines are (faults/riscv64.cpp).
emu::CallResult RunRv64(emu::Edition edition, const std::vector<uint32_t>& code) {
  return faults::For("rv64").run(edition, faults::RiscvCode(code));
}

// With FS off a standard FP load traps, but Unicorn runs c.fld and c.fsdsp
// to the end: the routine returns as if nothing had happened, and only the
// decoder reports them.
TEST(Rv64Harness, CompressedFpRunsSilentlyAndIsStillFlagged) {
  for (const emu::Edition edition : emu::Editions()) {
    for (const uint32_t insn : {0x2180u /* c.fld fs0, 0(a1) */, 0xA002u /* c.fsdsp ft0, 0(sp) */}) {
      const emu::CallResult r = RunRv64(edition, {insn, 0x8082 /* c.jr ra */});
      EXPECT_TRUE(r.returned) << r.Describe();
      EXPECT_EQ(r.stop_reason, "") << r.Describe();
      ASSERT_EQ(r.violations.size(), 1u) << r.Describe();
      EXPECT_TRUE(Mentions(r.violations, "compressed FP instruction")) << r.Describe();
    }
  }
}

// On 32-bit ARM, whose ImageEntry pushes four words.
TEST(Harness, ProfilesTheStackOnlyWhenAsked) {
  for (const emu::Edition edition : emu::Editions()) {
    const Target& t = TargetFor("arm", edition);
    EXPECT_FALSE(Machine(t.image(), t.load_addresses[0]).RunImage().stack.has_value());
    Machine m(t.image(), t.load_addresses[0]);
    emu::RunResult r = m.RunImage({.stack_profile = true});
    ASSERT_TRUE(r.Clean()) << r.Describe();
    ASSERT_TRUE(r.stack.has_value());
    const emu::StackProfile& p = *r.stack;
    EXPECT_EQ(p.entry_sp, map::kEntrySp);
    // ImageEntry's frame is its push of four words; its callees go deeper.
    EXPECT_EQ(p.routine_frame_bytes.at("ImageEntry"), 16u) << t.name;
    EXPECT_GT(p.entry_sp - p.lowest_sp, 16u + p.routine_frame_bytes.at("AppMain")) << t.name;
  }
}

// The NX image's hold misusing its events, each built from the sources
// (mk/mutants.mk): the harness names the misuse. Left without its
// CloseEvent, the run is the real one but for that call, and its timer
// is still open at Exit.
TEST(Harness, FlagsTheHoldsMisusedEvents) {
  const std::pair<const char*, const char*> kMisuses[] = {
      {"hold_event_left_open", "open: the image made it and never closed it"},
      {"hold_timer_cancelled", "WaitForEvent on events none of which is ever signalled"},
      {"hold_closes_wait_for_key", "CloseEvent of ConIn's WaitForKey, which is the firmware's"},
  };
  for (const Target& t : TargetsOf(emu::Edition::Nx)) {
    const RunResult real = t.Machine(0).RunImage();
    ASSERT_TRUE(real.Clean()) << real.Describe();
    EXPECT_TRUE(real.open_events.empty());
    for (const auto& [mutant, reported] : kMisuses) {
      const emu::Image image = emu::MutantFor(mutant, t.key, t.edition);
      const RunResult r = Machine(image, t.load_addresses[0], t.Firmware(0)).RunImage();
      EXPECT_TRUE(Mentions(r.violations, reported)) << t.name << " " << mutant << ": " << r.Describe();
    }
    const RunResult open = Machine(emu::MutantFor("hold_event_left_open", t.key, t.edition), t.load_addresses[0],
                                   t.Firmware(0)).RunImage();
    EXPECT_EQ(open.open_events, std::vector<uint64_t>{open.layout.created_event(0)}) << t.name;
    std::vector<std::string> unclosed = steps::Render(real);
    unclosed.erase(unclosed.end() - 2);  // CloseEvent, before Exit
    EXPECT_EQ(steps::Render(open), unclosed) << t.name;
  }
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
  l.con_in = 0x81235FE8;
  fw.SetLoadOptionsText(u"ab", true);
  fw.load_options_odd_start = true;
  fw.conversions_share_buffer = true;
  fw.output_results = {0, 0x80000007, 3};
  for (const emu::Edition edition : emu::Editions()) {
    Machine m(emu::ImageFor("arm", edition), 0x20000000, fw);  // where the fixed map keeps its firmware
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
    ASSERT_EQ(handles.size(), edition == emu::Edition::Nx ? 3u : 2u);
    EXPECT_EQ(handles[1].args[0], l.device_handle);
    if (edition == emu::Edition::Classic) continue;
    // The hold: the shell check on the image's handle, the keyboard where it
    // lies, the events where the firmware's values put them.
    EXPECT_EQ(handles[2].args[0], l.image_handle);
    ASSERT_EQ(r.CallsOf(emu::Service::InputReset).size(), 1u);
    EXPECT_EQ(r.CallsOf(emu::Service::InputReset)[0].args[0], l.con_in);
    ASSERT_EQ(r.CallsOf(emu::Service::WaitForEvent).size(), 1u);
    EXPECT_EQ(r.CallsOf(emu::Service::WaitForEvent)[0].events,
              (std::vector<uint64_t>{l.key_event(), l.created_event(0)}));
  }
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
