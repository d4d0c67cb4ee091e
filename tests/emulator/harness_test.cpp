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
