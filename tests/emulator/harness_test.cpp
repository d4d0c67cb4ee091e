// The harness's own checks must fire: each case breaks one invariant on
// purpose and expects the harness to say so.
#include <gtest/gtest.h>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

using emu::Machine;
namespace map = emu::map;

bool Mentions(const std::vector<std::string>& violations, const std::string& what) {
  for (const std::string& v : violations) {
    if (v.find(what) != std::string::npos) return true;
  }
  return false;
}

TEST(Harness, FlagsWritesIntoFirmwareMemory) {
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0]);
  emu::CallResult r = m.Call(m.Symbol("memset"), {map::kConOut + 4, 0, 4});
  EXPECT_TRUE(Mentions(r.violations, "write into firmware memory"));
}

TEST(Harness, FlagsReadsOfLoadOptionsBeyondTheirSize) {
  emu::FirmwareConfig fw;
  fw.SetLoadOptions({'a', 0, 'b', 0}, 2);
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0], fw);
  const uint32_t options = m.LoadOptionsPointer();
  EXPECT_TRUE(m.Call(m.Symbol("memcmp"), {options, options, 2}).Clean());
  emu::CallResult r = m.Call(m.Symbol("memcmp"), {options, options, 3});
  EXPECT_TRUE(Mentions(r.violations, "read of load options"));
}

TEST(Harness, FlagsReadsPastTheEndOfTheOptionsRegion) {
  emu::FirmwareConfig fw;
  fw.SetLoadOptions({'a', 0}, 4);  // the firmware claims more than it mapped
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0], fw);
  emu::CallResult r = m.Call(m.Symbol("memcmp"), {m.LoadOptionsPointer(), m.LoadOptionsPointer(), 4});
  EXPECT_TRUE(Mentions(r.violations, "past the load options"));
}

TEST(Harness, StopsAtTheInstructionLimit) {
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0]);
  emu::CallResult r = m.Call(m.Symbol("memset"), {map::kScratch, 0, 0x8000}, 200);
  EXPECT_NE(r.stop_reason.find("instruction limit"), std::string::npos) << r.stop_reason;
}

// ImageEntry's first instruction opening a frame of the wrong size.
struct WrongFrame {
  Target target;
  uint32_t opening, replacement;
};
void PrintTo(const WrongFrame& c, std::ostream* os) { *os << c.target.name; }

class HarnessFrame : public ::testing::TestWithParam<WrongFrame> {};

TEST_P(HarnessFrame, FlagsAFrameOfTheWrongSize) {
  const WrongFrame& c = GetParam();
  emu::Image image = c.target.image();
  ASSERT_EQ(image.Word(image.entry_point), c.opening);
  image.Patch32(image.entry_point, c.replacement);
  Machine m(image, c.target.load_addresses[0]);
  emu::RunResult r = m.RunImage({.instruction_limit = 100000});
  EXPECT_TRUE(Mentions(r.violations, "SelfRelocate entered with SP")) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Targets, HarnessFrame,
                         ::testing::Values(
                             // push {r0, r1, lr} in place of push {r0, r1, r2, lr}: a 12-byte frame.
                             WrongFrame{Targets()[0], 0xE92D4007u, 0xE92D4003u},
                             // stp x29, x30, [sp, #-16]! in place of [sp, #-32]!
                             WrongFrame{Targets()[1], 0xA9BE7BFDu, 0xA9BF7BFDu}),
                         [](const auto& info) { return std::string(info.param.target.name); });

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
  emu::Image image = emu::Aarch64Image();
  const uint32_t at = image.symbols.Address("memset");
  for (size_t i = 0; i < c.code.size(); ++i) image.Patch32(at + 4 * static_cast<uint32_t>(i), c.code[i]);
  emu::FirmwareConfig fw;
  fw.layout = map::kHigh;
  Machine m(image, map::kAarch64LoadAddresses[2], fw);
  emu::CallResult r = m.Call(m.Symbol("memset"), {map::kScratch, map::kHigh.system_table(), 0, map::kHigh.firmware_code});
  EXPECT_TRUE(Mentions(r.violations, c.reported)) << r.stop_reason << (r.violations.empty() ? "" : r.violations[0]);
  // The unpatched routine breaks none of them.
  Machine clean(emu::Aarch64Image(), map::kAarch64LoadAddresses[2], fw);
  EXPECT_TRUE(clean.Call(clean.Symbol("memset"), {map::kScratch, 0, 16, map::kHigh.firmware_code}).Clean());
}

INSTANTIATE_TEST_SUITE_P(Faults, Aarch64Harness, ::testing::ValuesIn(kAarch64Faults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Harness, ProfilesTheStackOnlyWhenAsked) {
  EXPECT_FALSE(Machine(emu::ShippingImage(), map::kLoadAddresses[0]).RunImage().stack.has_value());
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0]);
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
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0]);
  emu::CallResult r = m.Call(map::kScratch, {});
  EXPECT_TRUE(Mentions(r.violations, "executing outside the image"));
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
  Machine m(emu::ShippingImage(), 0x20000000, fw);  // where the fixed map keeps its firmware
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
        << t.name << ": " << (r.violations.empty() ? r.stop_reason : r.violations[0]);
  }
}

}  // namespace
