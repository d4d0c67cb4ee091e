// Start-up: the whole image at several load addresses, Exit coming back, the
// real SelfRelocate on crafted tables, broken dynamic sections, the probe.
#include <gtest/gtest.h>

#include <optional>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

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

// Every load address with every firmware placement the target uses.
std::vector<emu::MemoryLayout> Placements(const Target& t) {
  std::vector<emu::MemoryLayout> out;
  for (const emu::MemoryLayout& p : t.placements) {
    bool seen = false;
    for (const emu::MemoryLayout& q : out) seen = seen || q.firmware_data == p.firmware_data;
    if (!seen) out.push_back(p);
  }
  return out;
}

class WholeImage : public ::testing::TestWithParam<std::tuple<Target, size_t>> {};

TEST_P(WholeImage, WritesTheReportAndExits) {
  const auto& [t, index] = GetParam();
  for (const emu::MemoryLayout& places : Placements(t)) {
    emu::FirmwareConfig fw;
    fw.layout = places;
    Machine m(t.image(), t.load_addresses[index], fw);
    RunResult r = m.RunImage({.trace = true});
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(steps::Render(r), kWholeReport);
    EXPECT_TRUE(r.exited);
    EXPECT_FALSE(r.returned);
    EXPECT_EQ(m.ReadWord(m.Symbol("SavedConOut")), places.con_out);
    EXPECT_EQ(m.ReadWord(m.Symbol("SavedBootServices")), places.boot_services());
    EXPECT_EQ(m.ReadWord(m.Symbol("SavedSystemTable")), places.system_table());
    // The shipped image carries no relocation: the run writes nothing into the
    // image but the three saved references.
    const uint64_t saved = m.Symbol("SavedConOut");
    for (const emu::MemoryAccess& a : r.accesses) {
      if (a.write && a.address >= m.load_address() && a.address < m.load_address() + t.image().size_of_image) {
        EXPECT_TRUE(a.address >= saved && a.address + a.size <= saved + 3 * t.arch().word)
            << "image written at " << steps::Hex(a.address);
      }
    }
  }
}

TEST_P(WholeImage, ExitComingBackReturnsTheStatus) {
  const auto& [t, index] = GetParam();
  for (const emu::MemoryLayout& places : Placements(t)) {
    emu::FirmwareConfig fw;
    fw.layout = places;
    fw.exit_returns = true;
    fw.exit_result = status::kDeviceError;  // whatever Exit says, the image returns its own status
    Machine m(t.image(), t.load_addresses[index], fw);
    RunResult r = m.RunImage();
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(steps::Render(r), kWholeReport);  // Exit last: nothing written after it
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.return_value, status::kSuccess);
  }
}

INSTANTIATE_TEST_SUITE_P(LoadAddresses, WholeImage,
                         ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::Values(size_t{0}, size_t{1}, size_t{2})),
                         [](const auto& info) {
                           const Target& t = std::get<0>(info.param);
                           return std::string(t.name) + "_" + steps::Hex(t.load_addresses[std::get<1>(info.param)]);
                         });

// SelfRelocate called directly with a fake load base in the scratch area:
// dynamic entries at +0x100, the relocation table at +0x200, targets at +0x400.
constexpr uint32_t kBase = map::kScratch;
constexpr uint32_t kDynamic = kBase + 0x100;
constexpr uint32_t kTable = 0x200;
constexpr uint32_t kTargets = 0x400;
constexpr uint32_t kTargetValues[3] = {0x1000, 0x2000, 0x3000};
constexpr int32_t DT_NULL = 0, DT_SYMBOLIC = 16, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19;
constexpr int32_t DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9;

// The two record forms as SelfRelocate reads them: REL with Elf32_Dyn on
// 32-bit ARM, RELA with Elf64_Dyn on the 64-bit images.
struct RecordForm {
  uint64_t dynamic_entry_bytes;
  int64_t entry_size_tag;  // names the stride; without it the stride is record_bytes
  uint64_t record_bytes;   // the bytes of one entry SelfRelocate may read
  uint64_t targets_bytes;  // the three target words
};
constexpr RecordForm kRelForm{8, DT_RELENT, 8, 12};
constexpr RecordForm kRelaForm{16, DT_RELAENT, 24, 24};

// What a SelfRelocate run may touch outside the stack: every write is a
// fix-up of a target word, each relocation entry is read in its record's
// bytes only, and nothing past the first DT_NULL is read. Returns the writes.
template <typename Dynamic>
int ExpectRelocationFootprint(const emu::CallResult& r, const Dynamic& dynamic, uint64_t dynamic_end,
                              const RecordForm& form) {
  const bool null_first = dynamic.front().first == DT_NULL;
  uint64_t stride = form.record_bytes;
  for (auto [tag, value] : dynamic) {
    if (tag == form.entry_size_tag && value != 0) stride = value;
  }
  int writes = 0;
  for (const emu::MemoryAccess& a : r.accesses) {
    if (emu::OnStack(a, map::kLow)) continue;
    if (a.write) {
      ++writes;
      EXPECT_GE(a.address, kBase + kTargets);
      EXPECT_LE(a.address + a.size, kBase + kTargets + form.targets_bytes);
      continue;
    }
    if (a.address >= kDynamic && a.address < kBase + kTable) {
      EXPECT_LT(a.address, null_first ? kDynamic + form.dynamic_entry_bytes : dynamic_end)
          << "dynamic entry read past DT_NULL";
    }
    if (a.address >= kBase + kTable && a.address < kBase + kTargets) {
      EXPECT_LE((a.address - kBase - kTable) % stride + a.size, form.record_bytes)
          << "relocation entry read beyond its " << form.record_bytes << " bytes at " << steps::Hex(a.address);
    }
  }
  return writes;
}

struct RelocationCase {
  const char* name;
  std::vector<std::pair<int32_t, uint32_t>> dynamic;  // DT_NULL appended
  std::vector<uint32_t> table;                        // words at kBase + kTable
  uint64_t result;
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

// The targets whose SelfRelocate reads one record form.
std::vector<Target> TargetsReading(bool rela) {
  std::vector<Target> out;
  for (const Target& t : Targets())
    if (t.arch().rela == rela) out.push_back(t);
  return out;
}

class Relocation : public ::testing::TestWithParam<std::tuple<Target, RelocationCase>> {};

TEST_P(Relocation, AppliesExactlyTheRelativeEntries) {
  const auto& [t, c] = GetParam();
  Machine m(t.image(), t.load_addresses[0]);
  ASSERT_EQ(m.arch().word, 4u);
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
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(r.return_value, m.arch().Status(c.result));
  int expected_writes = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Read32(kBase + kTargets + 4 * i), kTargetValues[i] + c.added[i] * kBase) << "target " << i;
    expected_writes += static_cast<int>(c.added[i]);
  }
  EXPECT_EQ(ExpectRelocationFootprint(r, c.dynamic, dynamic_end, kRelForm), expected_writes);
}

INSTANTIATE_TEST_SUITE_P(Tables, Relocation,
                         ::testing::Combine(::testing::ValuesIn(TargetsReading(false)), ::testing::ValuesIn(kRelocationCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The same decision rules on the 64-bit images' RELA records: Elf64_Dyn of
// 16 bytes, Elf64_Rela of 24 (offset, info, addend), the machine's relative
// type in the low 32 bits of r_info, and the target stored as base + addend.
// Each image applies its own machine's relative type only.
// Another machine's relative type, which this one must pass over.
uint64_t ForeignRelative(const emu::Arch& arch) {
  for (const std::string& key : emu::Keys())
    if (emu::ArchFor(key).relative_relocation != arch.relative_relocation) return emu::ArchFor(key).relative_relocation;
  throw std::logic_error("one machine only");
}
constexpr uint64_t kTargetValues64[3] = {0x1111000000001000, 0x2222000000002000, 0x3333000000003000};

struct RelaCase {
  const Target* target;
  const char* name;
  std::vector<std::pair<int64_t, uint64_t>> dynamic;  // DT_NULL appended
  std::vector<uint64_t> table;                        // words at kBase + kTable
  uint64_t result;
  std::vector<std::optional<uint64_t>> stored;  // per target: the addend it must hold beyond the base, or untouched
  int writes;
};
void PrintTo(const RelaCase& c, std::ostream* os) { *os << c.target->name << "_" << c.name; }

const std::optional<uint64_t> kUntouched;
std::vector<RelaCase> RelaCases(const Target& target) {
  struct {
    uint64_t relative, absolute, foreign_relative;
  } const t{target.arch().relative_relocation, target.arch().absolute_relocation, ForeignRelative(target.arch())};
  std::vector<RelaCase> cases = {
      {nullptr, "TypesRelativeAndAbs64", {{DT_RELA, kTable}, {DT_RELASZ, 48}, {DT_RELAENT, 24}},
       {kTargets, t.relative, 0x10, kTargets + 8, t.absolute, 0x20}, status::kSuccess,
       {0x10, kUntouched, kUntouched}, 1},
      {nullptr, "SymbolIndexInInfo", {{DT_RELA, kTable}, {DT_RELASZ, 24}, {DT_RELAENT, 24}},
       {kTargets + 16, 0x12300000000 | t.relative, 0x30}, status::kSuccess, {kUntouched, kUntouched, 0x30}, 1},
      {nullptr, "TypeIsTheWholeLow32Bits", {{DT_RELA, kTable}, {DT_RELASZ, 24}, {DT_RELAENT, 24}},
       {kTargets, 0x10000 | t.relative, 0x10}, status::kSuccess, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "NegativeAddend", {{DT_RELA, kTable}, {DT_RELASZ, 24}, {DT_RELAENT, 24}},
       {kTargets, t.relative, static_cast<uint64_t>(-0x40)}, status::kSuccess,
       {static_cast<uint64_t>(-0x40), kUntouched, kUntouched}, 1},
      {nullptr, "SameOffsetTwiceStoresTheLast", {{DT_RELA, kTable}, {DT_RELASZ, 48}, {DT_RELAENT, 24}},
       {kTargets, t.relative, 0x10, kTargets, t.relative, 0x30}, status::kSuccess,
       {0x30, kUntouched, kUntouched}, 2},
      {nullptr, "EntrySize32", {{DT_RELA, kTable}, {DT_RELASZ, 64}, {DT_RELAENT, 32}},
       {kTargets, t.relative, 0x10, ~uint64_t{0}, kTargets + 8, t.relative, 0x20, ~uint64_t{0}},
       status::kSuccess, {0x10, 0x20, kUntouched}, 2},
      {nullptr, "SymbolicPassedOver", {{DT_SYMBOLIC, 0}, {DT_RELAENT, 24}, {DT_RELASZ, 24}, {DT_RELA, kTable}},
       {kTargets + 8, t.relative, 0x20}, status::kSuccess, {kUntouched, 0x20, kUntouched}, 1},
      {nullptr, "LastRelaWins", {{DT_RELA, 0x300}, {DT_RELASZ, 24}, {DT_RELAENT, 24}, {DT_RELA, kTable}},
       {kTargets + 8, t.relative, 0x20}, status::kSuccess, {kUntouched, 0x20, kUntouched}, 1},
      {nullptr, "RelaWithoutRelaent", {{DT_RELA, kTable}, {DT_RELASZ, 24}}, {kTargets, t.relative, 0x10},
       status::kLoadError, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "RelaentZero", {{DT_RELA, kTable}, {DT_RELASZ, 24}, {DT_RELAENT, 0}}, {kTargets, t.relative, 0x10},
       status::kLoadError, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "RelaentWithoutRela", {{DT_RELASZ, 24}, {DT_RELAENT, 24}}, {kTargets, t.relative, 0x10},
       status::kLoadError, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "NoRelasz", {{DT_RELA, kTable}, {DT_RELAENT, 24}}, {kTargets, t.relative, 0x10}, status::kSuccess,
       {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "RelaszZero", {{DT_RELA, kTable}, {DT_RELASZ, 0}, {DT_RELAENT, 24}}, {kTargets, t.relative, 0x10},
       status::kSuccess, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "RelaszTopBitSet", {{DT_RELA, kTable}, {DT_RELASZ, 0x8000000000000018}, {DT_RELAENT, 24}},
       {kTargets, t.relative, 0x10}, status::kSuccess, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "OnlyRelTags", {{DT_REL, kTable}, {DT_RELSZ, 24}, {DT_RELENT, 24}}, {kTargets, t.relative, 0x10},
       status::kSuccess, {kUntouched, kUntouched, kUntouched}, 0},
      // Tags are 64 bits wide: DT_RELA's value with a high bit set is another tag.
      {nullptr, "TagHighBitsSet", {{0x100000007, kTable}, {DT_RELASZ, 24}, {DT_RELAENT, 24}},
       {kTargets, t.relative, 0x10}, status::kLoadError, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "NullFirst", {{DT_NULL, 0}, {DT_RELA, kTable}, {DT_RELASZ, 24}, {DT_RELAENT, 24}},
       {kTargets, t.relative, 0x10}, status::kSuccess, {kUntouched, kUntouched, kUntouched}, 0},
      {nullptr, "LaterRelaszWins", {{DT_RELASZ, 48}, {DT_RELA, kTable}, {DT_RELAENT, 24}, {DT_RELASZ, 24}},
       {kTargets, t.relative, 0x10, kTargets + 8, t.relative, 0x20}, status::kSuccess,
       {0x10, kUntouched, kUntouched}, 1},
      {nullptr, "OtherMachinesRelative", {{DT_RELA, kTable}, {DT_RELASZ, 48}, {DT_RELAENT, 24}},
       {kTargets, t.foreign_relative, 0x10, kTargets + 8, t.relative, 0x20}, status::kSuccess,
       {kUntouched, 0x20, kUntouched}, 1},
  };
  for (RelaCase& c : cases) c.target = &target;
  return cases;
}

std::vector<RelaCase> AllRelaCases() {
  std::vector<RelaCase> all;
  for (const Target& t : Targets()) {
    if (!t.arch().rela) continue;
    const std::vector<RelaCase> cases = RelaCases(t);
    all.insert(all.end(), cases.begin(), cases.end());
  }
  return all;
}

class RelaRelocation : public ::testing::TestWithParam<RelaCase> {};

TEST_P(RelaRelocation, StoresBasePlusAddendForExactlyTheRelativeEntries) {
  const RelaCase& c = GetParam();
  Machine m(c.target->image(), c.target->load_addresses[0]);
  uint64_t at = kDynamic;
  for (auto [tag, value] : c.dynamic) {
    m.WriteWord(at, static_cast<uint64_t>(tag));
    m.WriteWord(at + 8, value);
    at += 16;
  }
  m.WriteWord(at, DT_NULL);
  m.WriteWord(at + 8, 0);
  const uint64_t dynamic_end = at + 16;
  for (size_t i = 0; i < c.table.size(); ++i) m.WriteWord(kBase + kTable + 8 * i, c.table[i]);
  for (int i = 0; i < 3; ++i) m.WriteWord(kBase + kTargets + 8 * i, kTargetValues64[i]);

  emu::CallResult r = m.Call(m.Symbol("SelfRelocate"), {kBase, kDynamic});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(r.return_value, c.result);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.ReadWord(kBase + kTargets + 8 * i), c.stored[i] ? kBase + *c.stored[i] : kTargetValues64[i])
        << "target " << i;
  }
  EXPECT_EQ(ExpectRelocationFootprint(r, c.dynamic, dynamic_end, kRelaForm), c.writes);
}

INSTANTIATE_TEST_SUITE_P(Tables, RelaRelocation, ::testing::ValuesIn(AllRelaCases()),
                         [](const auto& info) { return std::string(info.param.target->name) + "_" + info.param.name; });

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

// The same broken tables in the target's own form: REL tags on ARM, RELA on
// AArch64, entries of the target's width.
class BrokenDynamicSection : public ::testing::TestWithParam<std::tuple<Target, BrokenDynamic>> {};

int64_t InTargetForm(const Target& t, int32_t tag) {
  if (t.arch().word == 4) return tag;
  switch (tag) {
    case DT_REL: return DT_RELA;
    case DT_RELSZ: return DT_RELASZ;
    case DT_RELENT: return DT_RELAENT;
  }
  return tag;
}

TEST_P(BrokenDynamicSection, EntryPointReturnsLoadErrorWithNothingWritten) {
  const auto& [t, broken] = GetParam();
  emu::Image image = t.image();
  const uint32_t w = t.arch().word;
  const auto dynamic = image.symbols.Section(".dynamic");
  ASSERT_TRUE(dynamic.has_value());
  ASSERT_GE(dynamic->size, 2 * w * (broken.dynamic.size() + 1));
  uint32_t at = dynamic->address;
  auto put = [&](uint32_t where, uint64_t value) {
    if (w == 4) image.Patch32(where, static_cast<uint32_t>(value));
    else image.Patch64(where, value);
  };
  for (auto [tag, value] : broken.dynamic) {
    put(at, static_cast<uint64_t>(InTargetForm(t, tag)));
    put(at + w, value);
    at += 2 * w;
  }
  put(at, DT_NULL);
  for (size_t index = 0; index < t.load_addresses.size(); ++index) {
    Machine m(image, t.load_addresses[index], t.Firmware(index));
    RunResult r = m.RunImage({.trace = true});
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.return_value, t.Status(status::kLoadError));
    EXPECT_TRUE(r.calls.empty()) << r.Describe();
    for (const emu::MemoryAccess& a : r.accesses) {
      EXPECT_FALSE(a.write && a.address >= m.load_address() && a.address < m.load_address() + image.size_of_image)
          << "image written at " << steps::Hex(a.address);
    }
    EXPECT_EQ(m.ReadWord(m.Symbol("SavedConOut")), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, BrokenDynamicSection,
                         ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kBrokenDynamics)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class RelocationProbe : public ::testing::TestWithParam<Target> {};

TEST_P(RelocationProbe, PointerHoldsItsRunTimeAddress) {
  const Target& t = GetParam();
  for (size_t index : {1, 2}) {
    Machine m(t.probe(), t.load_addresses[index], t.Firmware(index));
    RunResult r = m.RunImage();
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(steps::Render(r), kWholeReport);
    EXPECT_EQ(m.ReadWord(m.Symbol("RelocationProbePointer")), m.Symbol("RelocationProbeTarget"));
    EXPECT_EQ(m.Read32(m.Symbol("RelocationProbeTarget")), 0x5EEDu);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, RelocationProbe, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
