// The differential test must be able to fail: copies of the image with one
// planted fault each are run on the same worlds as the real image, and each
// must fail some of them while the real image passes them all.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "runner.h"

namespace fuzz {
namespace {

constexpr uint64_t kSeed = 20261222;
constexpr uint64_t kWorlds = 400;

// Offset of the first occurrence of `needle` in the image file.
size_t Find(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  if (it == hay.end()) throw std::runtime_error("pattern not in the image");
  return static_cast<size_t>(it - hay.begin());
}

std::vector<uint8_t> Ucs2(const char16_t* text) {
  std::vector<uint8_t> b;
  for (; *text; ++text) b.insert(b.end(), {static_cast<uint8_t>(*text), static_cast<uint8_t>(*text >> 8)});
  return b;
}

uint64_t Failures(const emu::Image& image) {
  auto runner = MakeHarnessRunner(image);
  uint64_t failed = 0;
  for (uint64_t i = 0; i < kWorlds; ++i) failed += !RunWorld(*runner, kSeed, i).mismatch.empty();
  return failed;
}

TEST(FuzzSelfCheck, RealImagePassesTheSameWorlds) { EXPECT_EQ(Failures(emu::ShippingImage()), 0u); }

TEST(FuzzSelfCheck, CatchesAWrongTableGuid) {
  emu::Image mutant = emu::ShippingImage();
  const Guid& g = guids::kSmbios;
  mutant.bytes[Find(mutant.bytes, std::vector<uint8_t>(g.begin(), g.end())) + 15] ^= 0x01;
  EXPECT_GT(Failures(mutant), 0u);
}

TEST(FuzzSelfCheck, CatchesAWrongMessage) {
  emu::Image mutant = emu::ShippingImage();
  mutant.bytes[Find(mutant.bytes, Ucs2(u"Missing device handle"))] = 'm';
  EXPECT_GT(Failures(mutant), 0u);
}

TEST(FuzzSelfCheck, CatchesAWrongProtocolGuid) {
  emu::Image mutant = emu::ShippingImage();
  const Guid& g = guids::kDevicePathToText;
  mutant.bytes[Find(mutant.bytes, std::vector<uint8_t>(g.begin(), g.end()))] ^= 0x80;
  EXPECT_GT(Failures(mutant), 0u);
}

TEST(FuzzSelfCheck, CatchesAWrongFallbackText) {
  emu::Image mutant = emu::ShippingImage();
  mutant.bytes[Find(mutant.bytes, Ucs2(u"<none>"))] = '[';
  EXPECT_GT(Failures(mutant), 0u);
}

}  // namespace
}  // namespace fuzz
