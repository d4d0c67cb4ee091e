// The harness's own checks must fire: each case breaks one invariant on
// purpose and expects the harness to say so.
#include <gtest/gtest.h>

#include "harness.h"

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

TEST(Harness, FlagsAFrameOfTheWrongSize) {
  // push {r0, r1, lr} in place of push {r0, r1, r2, lr}: a 12-byte frame.
  emu::Image image = emu::ShippingImage();
  ASSERT_EQ(image.Word(image.entry_point), 0xE92D4007u);
  image.Patch32(image.entry_point, 0xE92D4003u);
  Machine m(image, map::kLoadAddresses[0]);
  emu::RunResult r = m.RunImage({.instruction_limit = 100000});
  EXPECT_TRUE(Mentions(r.violations, "SelfRelocate entered with SP")) << r.Describe();
}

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
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0]);
  // memset of four bytes from an odd address: byte stores, which pass.
  EXPECT_TRUE(m.Call(m.Symbol("memset"), {map::kScratch + 1, 0, 4}).Clean());
  // SelfRelocate reads its dynamic section with word loads: an odd one fails.
  emu::CallResult r = m.Call(m.Symbol("SelfRelocate"), {map::kScratch, map::kScratch + 2});
  EXPECT_TRUE(Mentions(r.violations, "unaligned 4-byte read")) << (r.violations.empty() ? r.stop_reason : r.violations[0]);
}

}  // namespace
