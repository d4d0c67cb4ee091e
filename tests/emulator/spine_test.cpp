#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(Spine, WholeReport) {
  emu::Machine m(emu::ShippingImage(), emu::map::kLoadAddresses[0]);
  emu::RunResult r = m.RunImage();
  std::printf("%s", r.Describe().c_str());
  EXPECT_TRUE(r.Clean());
}

}  // namespace
