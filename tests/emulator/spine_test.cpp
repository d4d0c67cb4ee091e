// Start-up: the whole image at several load addresses, Exit coming back, the
// real SelfRelocate on crafted tables, broken dynamic sections, the probe.
#include <gtest/gtest.h>

#include "harness.h"
#include "report_steps.h"

namespace {

using emu::Machine;
using emu::RunResult;
namespace map = emu::map;
namespace status = emu::status;

const std::vector<std::string> kWholeReport = steps::Join({
    steps::DefaultPrefix(),
    {"HandleProtocol(image, loaded-image)"},
    steps::NoOptionsLine(),
    {"LocateProtocol(dp-to-text, 0x0)", "HandleProtocol(device, device-path)", steps::Out(u"Boot device: "),
     "Convert(boot, 0x1, 0x0)", steps::Out(u"VenHw(93E34C7E-B50E-11DF-9223-2443DFD72085,00)"), steps::Out(u"\r\n"),
     "FreePool(text#1)", steps::Out(u"File path: "), "Convert(file, 0x1, 0x0)", steps::Out(u"\\EFI\\BOOT\\BOOTARM.EFI"),
     steps::Out(u"\r\n"), "FreePool(text#2)", "Exit(image, 0x0, 0x0, 0x0)"},
});

class WholeImage : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WholeImage, WritesTheReportAndExits) {
  Machine m(emu::ShippingImage(), GetParam());
  RunResult r = m.RunImage({.trace = true});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(steps::Render(r), kWholeReport);
  EXPECT_TRUE(r.exited);
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(m.Read32(m.Symbol("SavedConOut")), map::kConOut);
  EXPECT_EQ(m.Read32(m.Symbol("SavedBootServices")), map::kBootServices);
  EXPECT_EQ(m.Read32(m.Symbol("SavedSystemTable")), map::kSystemTable);
  // The shipped image carries no relocation: the run writes nothing into the
  // image but the three saved references.
  const uint32_t saved = m.Symbol("SavedConOut");
  for (const emu::MemoryAccess& a : r.accesses) {
    if (a.write && a.address >= m.load_address() && a.address < m.load_address() + emu::ShippingImage().size_of_image) {
      EXPECT_TRUE(a.address >= saved && a.address + a.size <= saved + 12) << "image written at " << steps::Hex(a.address);
    }
  }
}

TEST_P(WholeImage, ExitComingBackReturnsTheStatus) {
  emu::FirmwareConfig fw;
  fw.exit_returns = true;
  fw.exit_result = status::kDeviceError;  // whatever Exit says, the image returns its own status
  Machine m(emu::ShippingImage(), GetParam(), fw);
  RunResult r = m.RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(steps::Render(r), kWholeReport);  // Exit last: nothing written after it
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.return_value, status::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(LoadAddresses, WholeImage, ::testing::ValuesIn(map::kLoadAddresses),
                         [](const auto& info) { return steps::Hex(info.param); });

// SelfRelocate called directly with a fake load base in the scratch area:
// dynamic entries at +0x100, the relocation table at +0x200, targets at +0x400.
constexpr uint32_t kBase = map::kScratch;
constexpr uint32_t kDynamic = kBase + 0x100;
constexpr uint32_t kTable = 0x200;
constexpr uint32_t kTargets = 0x400;
constexpr uint32_t kTargetValues[3] = {0x1000, 0x2000, 0x3000};
constexpr int32_t DT_NULL = 0, DT_SYMBOLIC = 16, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19;
constexpr int32_t DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9;

struct RelocationCase {
  const char* name;
  std::vector<std::pair<int32_t, uint32_t>> dynamic;  // DT_NULL appended
  std::vector<uint32_t> table;                        // words at kBase + kTable
  uint32_t result;
  std::vector<uint32_t> added;  // times the load base is added to each target
};
void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.name; }


const RelocationCase kRelocationCases[] = {
    {"TypesRelativeAndAbs32", {{DT_REL, kTable}, {DT_RELSZ, 16}, {DT_RELENT, 8}},
     {kTargets, 23, kTargets + 4, 2}, status::kSuccess, {1, 0, 0}},
    {"SymbolIndexInInfo", {{DT_REL, kTable}, {DT_RELSZ, 8}, {DT_RELENT, 8}},
     {kTargets + 8, 0x00012317}, status::kSuccess, {0, 0, 1}},
    {"SameOffsetTwice", {{DT_REL, kTable}, {DT_RELSZ, 16}, {DT_RELENT, 8}},
     {kTargets, 23, kTargets, 23}, status::kSuccess, {2, 0, 0}},
    {"EntrySize12", {{DT_REL, kTable}, {DT_RELSZ, 24}, {DT_RELENT, 12}},
     {kTargets, 23, 0xFFFFFFFF, kTargets + 4, 23, 0xFFFFFFFF}, status::kSuccess, {1, 1, 0}},
    {"SymbolicPassedOver", {{DT_SYMBOLIC, 0}, {DT_RELENT, 8}, {DT_RELSZ, 8}, {DT_REL, kTable}},
     {kTargets + 4, 23}, status::kSuccess, {0, 1, 0}},
    {"LastRelWins", {{DT_REL, 0x300}, {DT_RELSZ, 8}, {DT_RELENT, 8}, {DT_REL, kTable}},
     {kTargets + 4, 23}, status::kSuccess, {0, 1, 0}},
    {"RelWithoutRelent", {{DT_REL, kTable}, {DT_RELSZ, 8}}, {kTargets, 23}, status::kLoadError, {0, 0, 0}},
    {"RelentZero", {{DT_REL, kTable}, {DT_RELSZ, 8}, {DT_RELENT, 0}}, {kTargets, 23}, status::kLoadError, {0, 0, 0}},
    {"RelentWithoutRel", {{DT_RELSZ, 8}, {DT_RELENT, 8}}, {kTargets, 23}, status::kLoadError, {0, 0, 0}},
    {"NoRelsz", {{DT_REL, kTable}, {DT_RELENT, 8}}, {kTargets, 23}, status::kSuccess, {0, 0, 0}},
    {"RelszZero", {{DT_REL, kTable}, {DT_RELSZ, 0}, {DT_RELENT, 8}}, {kTargets, 23}, status::kSuccess, {0, 0, 0}},
    {"RelszTopBitSet", {{DT_REL, kTable}, {DT_RELSZ, 0x80000008}, {DT_RELENT, 8}}, {kTargets, 23}, status::kSuccess,
     {0, 0, 0}},
    {"OnlyRelaTags", {{DT_RELA, kTable}, {DT_RELASZ, 8}, {DT_RELAENT, 12}}, {kTargets, 23, 0}, status::kSuccess,
     {0, 0, 0}},
    {"NullFirst", {{DT_NULL, 0}, {DT_REL, kTable}, {DT_RELSZ, 8}, {DT_RELENT, 8}}, {kTargets, 23}, status::kSuccess,
     {0, 0, 0}},
    {"LaterRelszWins", {{DT_RELSZ, 16}, {DT_REL, kTable}, {DT_RELENT, 8}, {DT_RELSZ, 8}},
     {kTargets, 23, kTargets + 4, 23}, status::kSuccess, {1, 0, 0}},
};

class Relocation : public ::testing::TestWithParam<RelocationCase> {};

TEST_P(Relocation, AppliesExactlyTheRelativeEntries) {
  const RelocationCase& c = GetParam();
  Machine m(emu::ShippingImage(), map::kLoadAddresses[0]);
  uint32_t at = kDynamic;
  for (auto [tag, value] : c.dynamic) {
    m.Write32(at, static_cast<uint32_t>(tag));
    m.Write32(at + 4, value);
    at += 8;
  }
  m.Write32(at, DT_NULL);
  m.Write32(at + 4, 0);
  const uint32_t dynamic_end = at + 8;
  for (size_t i = 0; i < c.table.size(); ++i) m.Write32(kBase + kTable + 4 * static_cast<uint32_t>(i), c.table[i]);
  for (int i = 0; i < 3; ++i) m.Write32(kBase + kTargets + 4 * i, kTargetValues[i]);

  emu::CallResult r = m.Call(m.Symbol("SelfRelocate"), {kBase, kDynamic});
  ASSERT_TRUE(r.Clean()) << (r.violations.empty() ? r.stop_reason : r.violations[0]);
  EXPECT_EQ(r.r0, c.result);
  int expected_writes = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Read32(kBase + kTargets + 4 * i), kTargetValues[i] + c.added[i] * kBase) << "target " << i;
    expected_writes += static_cast<int>(c.added[i]);
  }
  // Every write outside the stack is a fix-up; each entry read in its first
  // bytes only; nothing past the first DT_NULL read.
  const bool null_first = c.dynamic.front().first == DT_NULL;
  uint32_t stride = 8;
  for (auto [tag, value] : c.dynamic) {
    if (tag == DT_RELENT && value != 0) stride = value;
  }
  int writes = 0;
  for (const emu::MemoryAccess& a : r.accesses) {
    if (a.address >= map::kStack && a.address < map::kStack + map::kStackSize) continue;
    if (a.write) {
      ++writes;
      EXPECT_GE(a.address, kBase + kTargets);
      EXPECT_LT(a.address, kBase + kTargets + 12);
      continue;
    }
    if (a.address >= kDynamic && a.address < kBase + kTable) {
      EXPECT_LT(a.address, null_first ? kDynamic + 8 : dynamic_end) << "dynamic entry read past DT_NULL";
    }
    if (a.address >= kBase + kTable && a.address < kBase + kTargets) {
      EXPECT_LE((a.address - kBase - kTable) % stride + a.size, 8u)
          << "relocation entry read beyond its first 8 bytes at " << steps::Hex(a.address);
    }
  }
  EXPECT_EQ(writes, expected_writes);
}

INSTANTIATE_TEST_SUITE_P(Tables, Relocation, ::testing::ValuesIn(kRelocationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole image with its own dynamic section rewritten: a broken table
// stops the image before any firmware call.
struct BrokenDynamic {
  const char* name;
  std::vector<std::pair<int32_t, uint32_t>> dynamic;
};
void PrintTo(const BrokenDynamic& c, std::ostream* os) { *os << c.name; }


const BrokenDynamic kBrokenDynamics[] = {
    {"RelWithoutRelent", {{DT_REL, 0x200}, {DT_RELSZ, 8}}},
    {"RelentZero", {{DT_REL, 0x200}, {DT_RELSZ, 8}, {DT_RELENT, 0}}},
    {"RelentWithoutRel", {{DT_RELSZ, 8}, {DT_RELENT, 8}}},
};

class BrokenDynamicSection : public ::testing::TestWithParam<BrokenDynamic> {};

TEST_P(BrokenDynamicSection, EntryPointReturnsLoadErrorWithNothingWritten) {
  emu::Image image = emu::ShippingImage();
  const auto dynamic = image.symbols.Section(".dynamic");
  ASSERT_TRUE(dynamic.has_value());
  ASSERT_GE(dynamic->size, 8 * (GetParam().dynamic.size() + 1));
  uint32_t at = dynamic->address;
  for (auto [tag, value] : GetParam().dynamic) {
    image.Patch32(at, static_cast<uint32_t>(tag));
    image.Patch32(at + 4, value);
    at += 8;
  }
  image.Patch32(at, DT_NULL);
  for (uint32_t load : map::kLoadAddresses) {
    Machine m(image, load);
    RunResult r = m.RunImage({.trace = true});
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.return_value, status::kLoadError);
    EXPECT_TRUE(r.calls.empty()) << r.Describe();
    for (const emu::MemoryAccess& a : r.accesses) {
      EXPECT_FALSE(a.write && a.address >= load && a.address < load + image.size_of_image)
          << "image written at " << steps::Hex(a.address);
    }
    EXPECT_EQ(m.Read32(m.Symbol("SavedConOut")), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, BrokenDynamicSection, ::testing::ValuesIn(kBrokenDynamics),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelocationProbe, PointerHoldsItsRunTimeAddress) {
  for (uint32_t load : {map::kLoadAddresses[1], map::kLoadAddresses[2]}) {
    Machine m(emu::ProbeImage(), load);
    RunResult r = m.RunImage();
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(steps::Render(r), kWholeReport);
    EXPECT_EQ(m.Read32(m.Symbol("RelocationProbePointer")), m.Symbol("RelocationProbeTarget"));
    EXPECT_EQ(m.Read32(m.Symbol("RelocationProbeTarget")), 0x5EEDu);
  }
}

}  // namespace
