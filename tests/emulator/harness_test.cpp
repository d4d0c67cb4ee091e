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

using faults::Mentions;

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
  emu::CallResult r = faults::For(c.key).run(c.key, c.edition, c.fault.code);
  if (c.fault.reported == nullptr) {
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_TRUE(r.returned) << r.Describe();
    return;
  }
  EXPECT_TRUE(Mentions(r.violations, c.fault.reported)) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Faults, RoutineFaults, ::testing::ValuesIn(PlantedRoutines()),
                         [](const auto& info) { return info.param.Name(); });

// Every machine has a wrong frame and planted routines, runs them on its own
// image, says which checks of its own it has (or that it has none), and
// plants an entry without SP's alignment where its ImageEntry aligns SP.
TEST(Harness, EveryMachineHasItsPlantedFaults) {
  for (const std::string& key : emu::Keys()) {
    const faults::MachineFaults& f = faults::For(key);
    const std::string file = "faults/" + std::string(emu::FolderFor(key)) + ".cpp";
    EXPECT_NE(f.frame.replacement, 0u) << key << ": no wrong frame in " << file;
    EXPECT_FALSE(f.routines.empty()) << key << ": no planted routines in " << file;
    EXPECT_FALSE(f.jump_to_argument.empty()) << key << ": no jump to an argument in " << file;
    EXPECT_FALSE(f.ret.empty()) << key << ": no return instruction in " << file;
    EXPECT_NE(!f.own_checks.empty(), f.no_own_checks)
        << key << ": " << file << (f.no_own_checks ? " names checks of its own and says it has none"
                                                   : " names no checks of its own (own_checks) nor says it has none "
                                                     "(no_own_checks)");
    const bool aligns = emu::ArchFor(key).entry_aligned_after.has_value();
    EXPECT_EQ(!f.sp_alignment.empty(), aligns)
        << key << ": " << (aligns ? "its CPU says ImageEntry aligns SP (entry_aligned_after), but " + file +
                                        " gives no sp_alignment to plant an entry without it"
                                  : file + " gives an sp_alignment, but its CPU says ImageEntry does not align SP");
    ASSERT_NE(f.run, nullptr) << key << ": no runner in " << file;
    const emu::CallResult r = f.run(key, emu::Edition::Classic, {});
    ASSERT_NE(r.arch, nullptr);
    EXPECT_EQ(std::string(r.arch->name), key) << file << "'s runner runs " << r.arch->name << "'s image, not " << key << "'s";
  }
}

// Each machine's images run on its own CPU, the one its key names: a file
// of one machine is never run on the CPU of another with its PE Machine.
TEST(Harness, EachMachinesImagesRunOnItsOwnCpu) {
  for (const Target& t : Targets()) {
    for (const emu::Image* image : {&t.image(), &t.probe()})
      EXPECT_EQ(std::string(image->arch->name), t.key) << t.name << "'s files run on " << image->arch->name << "'s CPU";
  }
}

// Each machine's own checks (MachineFaults::own_checks), on its image of each edition.
struct OwnCheckCase {
  std::string key;
  emu::Edition edition;
  faults::OwnCheck check;
  std::string Name() const { return emu::Label(key, edition) + "_" + check.name; }
};
void PrintTo(const OwnCheckCase& c, std::ostream* os) { *os << c.Name(); }

std::vector<OwnCheckCase> OwnCheckCases() {
  std::vector<OwnCheckCase> out;
  for (const emu::Edition edition : emu::Editions())
    for (const std::string& key : emu::Keys())
      for (const faults::OwnCheck& check : faults::For(key).own_checks) out.push_back({key, edition, check});
  return out;
}

class OwnCheck : public ::testing::TestWithParam<OwnCheckCase> {};

TEST_P(OwnCheck, Holds) { GetParam().check.run(GetParam().key, GetParam().edition); }

INSTANTIATE_TEST_SUITE_P(Machines, OwnCheck, ::testing::ValuesIn(OwnCheckCases()),
                         [](const auto& info) { return info.param.Name(); });

// A firmware call compiled without EFIAPI: OutputString declared with the
// compiler's own convention, built from the sources (mk/mutants.mk) as the
// compiler emits it, in each layout. Where EFIAPI is the compiler's own
// convention the code is the image's; elsewhere (x86-64, whose System V
// passes This in rdi and the text in rsi) the harness must see the call
// miss ConOut.
class WithoutEfiapi : public ::testing::TestWithParam<Target> {};

TEST_P(WithoutEfiapi, IsTheImageOrCaught) {
  const Target& t = GetParam();
  const emu::Image mutant = emu::MutantFor("output_string_without_efiapi", t.key, t.edition);
  if (mutant.file == t.image().file) return;
  Machine m(mutant, t.load_addresses[0]);
  const emu::RunResult r = m.RunImage();
  EXPECT_TRUE(Mentions(r.violations, "not on ConOut")) << r.Describe();
  EXPECT_NE(steps::Render(r), steps::Render(Machine(t.image(), t.load_addresses[0]).RunImage()));
}

INSTANTIATE_TEST_SUITE_P(Targets, WithoutEfiapi, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return info.param.name; });

// Where the firmware need not enter the image with SP aligned as at its
// calls (IA32: OVMF gives 4 of the 16), ImageEntry aligns it: without that
// the image calls the firmware misaligned from every place but those whose
// skew happens to leave it aligned. The places enter at every skew the
// firmware may give, so each is seen.
class EntrySpAlignment : public ::testing::TestWithParam<Target> {};

std::vector<Target> AligningTargets() {
  std::vector<Target> out;
  for (const Target& t : Targets())
    if (t.arch().entry_aligned_after) out.push_back(t);
  return out;
}

TEST_P(EntrySpAlignment, ProvenAtEveryEntrySkew) {
  const Target& t = GetParam();
  const emu::Arch& arch = t.arch();
  const emu::Image unaligned = faults::WithoutSpAlignment(t.key, t.edition);
  std::set<uint64_t> residues, passing;
  for (size_t index = 0; index < t.load_addresses.size(); ++index) {
    const uint64_t entry_sp = t.placements[index].entry_sp() - t.placements[index].entry_sp_skew - arch.return_address_bytes;
    const uint64_t residue = entry_sp % arch.call_sp_alignment;
    residues.insert(residue);
    const RunResult aligned = Machine(t.image(), t.load_addresses[index], t.Firmware(index)).RunImage();
    EXPECT_TRUE(aligned.Clean()) << aligned.Describe();
    const RunResult r = Machine(unaligned, t.load_addresses[index], t.Firmware(index)).RunImage();
    const bool flagged = Mentions(r.violations, "aligned at a call");
    EXPECT_EQ(r.Clean(), !flagged) << r.Describe();
    if (!flagged) passing.insert(residue);
  }
  std::set<uint64_t> every;
  for (uint64_t residue = 0; residue < arch.call_sp_alignment; residue += arch.entry_sp_alignment) every.insert(residue);
  EXPECT_EQ(residues, every) << t.name << ": the places enter at too few skews";
  EXPECT_EQ(passing.size(), 1u) << t.name << ": without its alignment, the image must pass at one skew alone";
}

INSTANTIATE_TEST_SUITE_P(Targets, EntrySpAlignment, ::testing::ValuesIn(AligningTargets()),
                         [](const auto& info) { return info.param.name; });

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
