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

uint64_t Failures(const emu::Image& image, bool zero_padding = false) {
  auto runner = MakeHarnessRunner(image, zero_padding);
  uint64_t failed = 0;
  for (uint64_t i = 0; i < kWorlds; ++i) failed += !RunWorld(*runner, kSeed, i).mismatch.empty();
  return failed;
}

// Each machine's image with its own worlds: 32-bit ones for a 32-bit CPU,
// 64-bit ones otherwise.
class FuzzSelfCheck : public ::testing::TestWithParam<std::string> {
 protected:
  emu::Image Mutant() const { return emu::ImageFor(GetParam()); }
};

TEST_P(FuzzSelfCheck, RealImagePassesTheSameWorlds) { EXPECT_EQ(Failures(emu::ImageFor(GetParam())), 0u); }

TEST_P(FuzzSelfCheck, CatchesAWrongTableGuid) {
  emu::Image mutant = Mutant();
  const Guid& g = guids::kSmbios;
  mutant.bytes[Find(mutant.bytes, std::vector<uint8_t>(g.begin(), g.end())) + 15] ^= 0x01;
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheck, CatchesAWrongMessage) {
  emu::Image mutant = Mutant();
  mutant.bytes[Find(mutant.bytes, emu::Units(u"Missing device handle"))] = 'm';
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheck, CatchesAWrongProtocolGuid) {
  emu::Image mutant = Mutant();
  const Guid& g = guids::kDevicePathToText;
  mutant.bytes[Find(mutant.bytes, std::vector<uint8_t>(g.begin(), g.end()))] ^= 0x80;
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheck, CatchesAWrongFallbackText) {
  emu::Image mutant = Mutant();
  mutant.bytes[Find(mutant.bytes, emu::Units(u"<none>"))] = '[';
  EXPECT_GT(Failures(mutant), 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, FuzzSelfCheck, ::testing::ValuesIn(emu::Keys()),
                         [](const auto& info) { return info.param; });

// The 64-bit worlds must see a value cut to 32 bits: the Exit call's image
// handle or status moved with a 32-bit MOV (the sf bit of ORR cleared).
TEST(FuzzSelfCheck64, CatchesAnExitArgumentCutTo32Bits) {
  // mov x0, x19; mov x1, x20; mov x2, xzr; mov x3, xzr: Exit(handle, status, 0, NULL)
  const std::vector<uint8_t> exit_arguments = {0xE0, 0x03, 0x13, 0xAA, 0xE1, 0x03, 0x14, 0xAA,
                                               0xE2, 0x03, 0x1F, 0xAA, 0xE3, 0x03, 0x1F, 0xAA};
  for (size_t argument : {0, 1}) {
    emu::Image mutant = emu::ImageFor("aa64");
    mutant.bytes[Find(mutant.bytes, exit_arguments) + 4 * argument + 3] = 0x2A;
    EXPECT_GT(Failures(mutant), 0u) << "argument " << argument;
  }
}

// The same on x86-64: REX.W cleared makes mov rcx, rbx and mov rdx, rsi the
// 32-bit moves that zero the upper halves.
TEST(FuzzSelfCheck64, CatchesAnX64ExitArgumentCutTo32Bits) {
  // mov rcx, rbx; mov rdx, rsi; xor r8d, r8d; xor r9d, r9d: Exit(handle, status, 0, NULL)
  const std::vector<uint8_t> exit_arguments = {0x48, 0x89, 0xD9, 0x48, 0x89, 0xF2, 0x45, 0x31, 0xC0, 0x45, 0x31, 0xC9};
  for (size_t argument : {0, 1}) {
    emu::Image mutant = emu::ImageFor("x64");
    mutant.bytes[Find(mutant.bytes, exit_arguments) + 3 * argument] = 0x40;
    EXPECT_GT(Failures(mutant), 0u) << "argument " << argument;
  }
}

// IA32's worlds enter the image at every SP skew: without its AND,
// ImageEntry calls on misaligned in the worlds whose skew it needed, and
// only those entered with esp 4 mod 16 pass.
TEST(FuzzSelfCheckIa32, CatchesAnEntryThatDoesNotAlignEsp) {
  emu::Image mutant = emu::ImageFor("ia32");
  const size_t at = Find(mutant.bytes, {0x83, 0xE4, 0xF0});  // and esp, -16
  ASSERT_LT(at, mutant.entry_point + 0x10u);
  std::fill_n(mutant.bytes.begin() + at, 3, 0x90);
  const uint64_t failed = Failures(mutant);
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, kWorlds);
}

// LoadOptionsSize declared as UINTN in place of UINT32: on a 64-bit image the
// load takes the four padding bytes after it too, as the compiler would
// emit it (the size passed on stays 32 bits). Size-zero options with a
// pointer then look non-empty on a firmware that leaves junk there: the
// worlds see it only through the fake's junk, and miss it with zeros.
struct WideRead {
  const char* key;
  std::vector<uint8_t> load, wide_load;
};
void PrintTo(const WideRead& c, std::ostream* os) { *os << c.key; }

class LoadOptionsSizeAsUintn : public ::testing::TestWithParam<WideRead> {};

TEST_P(LoadOptionsSizeAsUintn, CaughtThroughThePaddingJunk) {
  const WideRead& c = GetParam();
  emu::Image mutant = emu::ImageFor(c.key);
  std::copy(c.wide_load.begin(), c.wide_load.end(), mutant.bytes.begin() + Find(mutant.bytes, c.load));
  EXPECT_GT(Failures(mutant), 0u);
  EXPECT_EQ(Failures(mutant, true), 0u) << "zero padding hides the fault";
}

INSTANTIATE_TEST_SUITE_P(
    Images, LoadOptionsSizeAsUintn,
    ::testing::Values(
        // ldr w9, [x8, #48]; cbz w9  ->  ldr x9, [x8, #48]; cbz x9
        WideRead{"aa64", {0x09, 0x31, 0x40, 0xB9, 0xC9, 0x01, 0x00, 0x34}, {0x09, 0x19, 0x40, 0xF9, 0xC9, 0x01, 0x00, 0xB4}},
        // mov ebp, [rax+0x30]; test rbp, rbp  ->  xor ebp, ebp; or rbp, [rax+0x30]
        WideRead{"x64", {0x8B, 0x68, 0x30, 0x48, 0x85, 0xED}, {0x31, 0xED, 0x48, 0x0B, 0x68, 0x30}},
        // c.lw a1, 48(a0); c.beqz a1  ->  c.ld a1, 48(a0); c.beqz a1
        WideRead{"rv64", {0x0C, 0x59, 0xBD, 0xC5}, {0x0C, 0x79, 0xBD, 0xC5}}),
    [](const auto& info) { return std::string(info.param.key); });

}  // namespace
}  // namespace fuzz
