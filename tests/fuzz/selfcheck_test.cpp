// The differential test must be able to fail: copies of the image with one
// planted fault each are run on the same worlds as the real image, and each
// must fail some of them while the real image passes them all.
#include <gtest/gtest.h>

#include <algorithm>

#include "faults.h"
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

// Each machine's image of each edition with its own worlds: 32-bit ones
// for a 32-bit CPU, 64-bit ones otherwise.
class FuzzSelfCheck : public ::testing::TestWithParam<emu::MachineImage> {
 protected:
  emu::Image Mutant() const { return GetParam().image(); }
};

TEST_P(FuzzSelfCheck, RealImagePassesTheSameWorlds) { EXPECT_EQ(Failures(GetParam().image()), 0u); }

TEST_P(FuzzSelfCheck, CatchesAWrongTableGuid) {
  emu::Image mutant = Mutant();
  const Guid& g = guids::kSmbios;
  mutant.memory[Find(mutant.memory, std::vector<uint8_t>(g.begin(), g.end())) + 15] ^= 0x01;
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheck, CatchesAWrongMessage) {
  emu::Image mutant = Mutant();
  mutant.memory[Find(mutant.memory, emu::Units(u"Missing device handle"))] = 'm';
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheck, CatchesAWrongProtocolGuid) {
  emu::Image mutant = Mutant();
  const Guid& g = guids::kDevicePathToText;
  mutant.memory[Find(mutant.memory, std::vector<uint8_t>(g.begin(), g.end()))] ^= 0x80;
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheck, CatchesAWrongFallbackText) {
  emu::Image mutant = Mutant();
  mutant.memory[Find(mutant.memory, emu::Units(u"<none>"))] = '[';
  EXPECT_GT(Failures(mutant), 0u);
}

// ImageEntry opening a frame of the wrong size (the machine's own, from
// tests/emulator/faults/<folder>.cpp): it may still write the whole report
// (RISC-V 64's does), but the harness's frame check, which a world counts
// as a mismatch, sees it in every world.
TEST_P(FuzzSelfCheck, CatchesAWrongEntryFrame) {
  EXPECT_EQ(Failures(faults::WithWrongFrame(GetParam().key, GetParam().edition)), kWorlds);
}

INSTANTIATE_TEST_SUITE_P(Images, FuzzSelfCheck, ::testing::ValuesIn(emu::MachineImages()),
                         [](const auto& info) { return info.param.Label(); });

// The NX images' hold: its line with one unit wrong is seen by every world
// that reaches it; the shell's GUID with one bit wrong by every world a
// shell started (the image then holds); a timer left open by every world
// whose hold makes one (mk/mutants.mk).
class FuzzSelfCheckHold : public ::testing::TestWithParam<emu::MachineImage> {};

TEST_P(FuzzSelfCheckHold, CatchesAWrongHoldLine) {
  emu::Image mutant = GetParam().image();
  mutant.memory[Find(mutant.memory, emu::Units(u"Press any key"))] = 'p';
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheckHold, CatchesAWrongShellGuid) {
  emu::Image mutant = GetParam().image();
  const Guid& g = guids::kShellParameters;
  mutant.memory[Find(mutant.memory, std::vector<uint8_t>(g.begin(), g.end())) + 3] ^= 0x10;
  EXPECT_GT(Failures(mutant), 0u);
}

TEST_P(FuzzSelfCheckHold, CatchesATimerLeftOpen) {
  EXPECT_GT(Failures(emu::MutantFor("hold_event_left_open", GetParam().key, GetParam().edition)), 0u);
}

std::vector<emu::MachineImage> NxImages() {
  std::vector<emu::MachineImage> out;
  for (const emu::MachineImage& m : emu::MachineImages())
    if (m.edition == emu::Edition::Nx) out.push_back(m);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Images, FuzzSelfCheckHold, ::testing::ValuesIn(NxImages()),
                         [](const auto& info) { return info.param.Label(); });

// Only IA32's ImageEntry aligns SP itself (Arch::entry_aligned_after), and
// its worlds enter the image at every SP skew: without its AND,
// ImageEntry calls on misaligned in the worlds whose skew it needed, and
// only those entered with esp 4 mod 16 pass. The AND is our own assembly
// (start/ia32/entry.S): its bytes are its one encoding, whatever the compiler.
TEST(FuzzSelfCheckIa32, CatchesAnEntryThatDoesNotAlignEsp) {
  for (const emu::Edition edition : emu::Editions()) {
    emu::Image mutant = emu::ImageFor("ia32", edition);
    const size_t at = Find(mutant.memory, {0x83, 0xE4, 0xF0});  // and esp, -16
    ASSERT_LT(at, mutant.entry_point + 0x10u) << emu::EditionName(edition);
    std::fill_n(mutant.memory.begin() + at, 3, 0x90);
    const uint64_t failed = Failures(mutant);
    EXPECT_GT(failed, 0u) << emu::EditionName(edition);
    EXPECT_LT(failed, kWorlds) << emu::EditionName(edition);
  }
}

// The images, of both editions, whose worlds hold handles and statuses
// above 4 GiB.
std::vector<emu::MachineImage> Images64() {
  std::vector<emu::MachineImage> out;
  for (const emu::MachineImage& m : emu::MachineImages())
    if (emu::ArchFor(m.key).word == 8) out.push_back(m);
  return out;
}

// The faults below are built from the sources (mk/mutants.mk), so each is
// the code the compiler emits for it, whichever compiler that is, in the
// layout of each edition.

// The 64-bit worlds must see a value cut to 32 bits: the Exit call's image
// handle or status.
class ExitArgumentCutTo32Bits : public ::testing::TestWithParam<emu::MachineImage> {};

TEST_P(ExitArgumentCutTo32Bits, CaughtByTheWorlds) {
  for (const char* mutant : {"exit_handle_cut", "exit_status_cut"}) {
    EXPECT_GT(Failures(emu::MutantFor(mutant, GetParam().key, GetParam().edition)), 0u) << mutant;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ExitArgumentCutTo32Bits, ::testing::ValuesIn(Images64()),
                         [](const auto& info) { return info.param.Label(); });

// LoadOptionsSize declared as UINTN in place of UINT32: on a 64-bit image the
// load takes the four padding bytes after it too (the size passed on stays
// 32 bits). Size-zero options with a pointer then look non-empty on a
// firmware that leaves junk there: the worlds see it only through the
// fake's junk, and miss it with zeros.
class LoadOptionsSizeAsUintn : public ::testing::TestWithParam<emu::MachineImage> {};

TEST_P(LoadOptionsSizeAsUintn, CaughtThroughThePaddingJunk) {
  const emu::Image mutant = emu::MutantFor("wide_load_options_size", GetParam().key, GetParam().edition);
  EXPECT_GT(Failures(mutant), 0u);
  EXPECT_EQ(Failures(mutant, true), 0u) << "zero padding hides the fault";
}

INSTANTIATE_TEST_SUITE_P(Images, LoadOptionsSizeAsUintn, ::testing::ValuesIn(Images64()),
                         [](const auto& info) { return info.param.Label(); });

}  // namespace
}  // namespace fuzz
