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

const std::vector<std::string> kReport = steps::Join({
    steps::DefaultPrefix(),
    {"HandleProtocol(image, loaded-image)"},
    steps::NoOptionsLine(),
    {"LocateProtocol(dp-to-text, 0x0)", "HandleProtocol(device, device-path)", steps::Out(u"Boot device: "),
     "Convert(boot, 0x1, 0x0)", steps::Out(u"VenHw(93E34C7E-B50E-11DF-9223-2443DFD72085,00)"), steps::Out(u"\r\n"),
     "FreePool(text#1)", steps::Out(u"File path: "), "Convert(file, 0x1, 0x0)", steps::Out(u"\\EFI\\BOOT\\BOOTARM.EFI"),
     steps::Out(u"\r\n"), "FreePool(text#2)"},
});

// The whole run on a healthy firmware whose boot manager started the image,
// nobody pressing a key: the report, the NX image's hold, Exit.
std::vector<std::string> WholeRun(const Target& t) {
  return steps::Join({kReport, t.Hold(), {"Exit(image, 0x0, 0x0, 0x0)"}});
}

// Every firmware placement the target uses, each entered as the load place
// `index` is (with its entry SP skew).
std::vector<emu::MemoryLayout> Placements(const Target& t, size_t index) {
  std::vector<emu::MemoryLayout> out;
  for (emu::MemoryLayout p : t.placements) {
    p.entry_sp_skew = t.placements[index].entry_sp_skew;
    bool seen = false;
    for (const emu::MemoryLayout& q : out) seen = seen || q.firmware_data == p.firmware_data;
    if (!seen) out.push_back(p);
  }
  return out;
}

class WholeImage : public ::testing::TestWithParam<std::tuple<Target, size_t>> {};

TEST_P(WholeImage, WritesTheReportAndExits) {
  const auto& [t, index] = GetParam();
  for (const emu::MemoryLayout& places : Placements(t, index)) {
    emu::FirmwareConfig fw;
    fw.layout = places;
    Machine m(t.image(), t.load_addresses[index], fw);
    RunResult r = m.RunImage({.trace = true});
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(steps::Render(r), WholeRun(t));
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
  for (const emu::MemoryLayout& places : Placements(t, index)) {
    emu::FirmwareConfig fw;
    fw.layout = places;
    fw.exit_returns = true;
    fw.exit_result = status::kDeviceError;  // whatever Exit says, the image returns its own status
    Machine m(t.image(), t.load_addresses[index], fw);
    RunResult r = m.RunImage();
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(steps::Render(r), WholeRun(t));  // Exit last: nothing written after it
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.return_value, status::kSuccess);
  }
}

// Every load place of every target.
std::vector<std::tuple<Target, size_t>> EveryPlace() {
  std::vector<std::tuple<Target, size_t>> out;
  for (const Target& t : Targets())
    for (size_t index = 0; index < t.load_addresses.size(); ++index) out.emplace_back(t, index);
  return out;
}

INSTANTIATE_TEST_SUITE_P(LoadAddresses, WholeImage, ::testing::ValuesIn(EveryPlace()),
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
using emu::elf::DT_NULL, emu::elf::DT_SYMBOLIC, emu::elf::DT_REL, emu::elf::DT_RELSZ, emu::elf::DT_RELENT;
using emu::elf::DT_RELA, emu::elf::DT_RELASZ, emu::elf::DT_RELAENT;

// The two record forms as SelfRelocate reads them: REL with Elf32_Dyn on a
// 32-bit image, RELA with Elf64_Dyn on a 64-bit one.
struct RecordForm {
  uint32_t word;            // of every dynamic entry and record field
  int64_t table_tag, size_tag, entry_size_tag;  // the stride is record_bytes unless entry_size_tag names it
  int64_t other_tags[3];    // the other form's, which this one must pass over
  uint64_t record_bytes;    // the bytes of one entry SelfRelocate may read
  bool addend;              // r_addend stored (RELA), or the target's value added to (REL)
  uint32_t symbol_shift;    // where r_info keeps the symbol index above the type
  uint64_t target_values[3];
  uint64_t targets_bytes() const { return 3 * word; }
  uint64_t dynamic_entry_bytes() const { return 2 * word; }
};
constexpr RecordForm kRelForm{4, DT_REL, DT_RELSZ, DT_RELENT, {DT_RELA, DT_RELASZ, DT_RELAENT}, 8, false, 8,
                              {0x1000, 0x2000, 0x3000}};
constexpr RecordForm kRelaForm{8, DT_RELA, DT_RELASZ, DT_RELAENT, {DT_REL, DT_RELSZ, DT_RELENT}, 24, true, 32,
                               {0x1111000000001000, 0x2222000000002000, 0x3333000000003000}};

// What a SelfRelocate run may touch outside the stack: every write is a
// fix-up of a target word, each relocation entry is read in its record's
// bytes only, and nothing past the first DT_NULL is read. Returns the writes.
int ExpectRelocationFootprint(const emu::CallResult& r, const std::vector<std::pair<int64_t, uint64_t>>& dynamic,
                              uint64_t dynamic_end, const RecordForm& form) {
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
      EXPECT_LE(a.address + a.size, kBase + kTargets + form.targets_bytes());
      continue;
    }
    if (a.address >= kDynamic && a.address < kBase + kTable) {
      EXPECT_LT(a.address, null_first ? kDynamic + form.dynamic_entry_bytes() : dynamic_end)
          << "dynamic entry read past DT_NULL";
    }
    if (a.address >= kBase + kTable && a.address < kBase + kTargets) {
      EXPECT_LE((a.address - kBase - kTable) % stride + a.size, form.record_bytes)
          << "relocation entry read beyond its " << form.record_bytes << " bytes at " << steps::Hex(a.address);
    }
  }
  return writes;
}

// The decision rules, whatever the record form: dynamic entries by what
// they mean, records by target and type, written out in the target's form.
enum class Dyn { Table, TableElsewhere, Size, SizeTopBitSet, Entry, EntryZero, Symbolic, Null, OtherFormsTags, TagHighBitsSet };
struct DynamicEntry {
  Dyn what;
  uint32_t records = 1;  // Size: how many records it spans
};
enum class Type { Relative, Absolute, OtherMachinesRelative };
struct Record {
  uint32_t target;  // 0..2
  Type type;
  uint64_t addend = 0;       // stored by RELA; REL adds to the target's own value
  uint64_t symbol = 0;       // the symbol index in r_info
  uint64_t type_bits = 0;    // more bits in r_info's type field
};
struct Rule {
  const char* name;
  std::vector<DynamicEntry> dynamic;  // DT_NULL appended
  std::vector<Record> records;
  uint64_t result;
  std::vector<size_t> applied;  // the records SelfRelocate applies, in order
  bool padded = false;          // each record followed by one more word, which the entry size covers
};

const Rule kRules[] = {
    {"TypesRelativeAndAbsolute", {{Dyn::Table}, {Dyn::Size, 2}, {Dyn::Entry}},
     {{0, Type::Relative, 0x10}, {1, Type::Absolute, 0x20}}, status::kSuccess, {0}},
    {"SymbolIndexInInfo", {{Dyn::Table}, {Dyn::Size}, {Dyn::Entry}}, {{2, Type::Relative, 0x30, 0x123}},
     status::kSuccess, {0}},
    {"SameOffsetTwice", {{Dyn::Table}, {Dyn::Size, 2}, {Dyn::Entry}},
     {{0, Type::Relative, 0x10}, {0, Type::Relative, 0x30}}, status::kSuccess, {0, 1}},
    {"EntryAWordLonger", {{Dyn::Table}, {Dyn::Size, 2}, {Dyn::Entry}},
     {{0, Type::Relative, 0x10}, {1, Type::Relative, 0x20}}, status::kSuccess, {0, 1}, true},
    {"SymbolicPassedOver", {{Dyn::Symbolic}, {Dyn::Entry}, {Dyn::Size}, {Dyn::Table}}, {{1, Type::Relative, 0x20}},
     status::kSuccess, {0}},
    {"LastTableWins", {{Dyn::TableElsewhere}, {Dyn::Size}, {Dyn::Entry}, {Dyn::Table}}, {{1, Type::Relative, 0x20}},
     status::kSuccess, {0}},
    {"TableWithoutEntrySize", {{Dyn::Table}, {Dyn::Size}}, {{0, Type::Relative, 0x10}}, status::kLoadError, {}},
    {"EntrySizeZero", {{Dyn::Table}, {Dyn::Size}, {Dyn::EntryZero}}, {{0, Type::Relative, 0x10}}, status::kLoadError, {}},
    {"EntrySizeWithoutTable", {{Dyn::Size}, {Dyn::Entry}}, {{0, Type::Relative, 0x10}}, status::kLoadError, {}},
    {"NoSize", {{Dyn::Table}, {Dyn::Entry}}, {{0, Type::Relative, 0x10}}, status::kSuccess, {}},
    {"SizeZero", {{Dyn::Table}, {Dyn::Size, 0}, {Dyn::Entry}}, {{0, Type::Relative, 0x10}}, status::kSuccess, {}},
    {"SizeTopBitSet", {{Dyn::Table}, {Dyn::SizeTopBitSet}, {Dyn::Entry}}, {{0, Type::Relative, 0x10}},
     status::kSuccess, {}},
    {"OnlyTheOtherFormsTags", {{Dyn::OtherFormsTags}}, {{0, Type::Relative, 0x10}}, status::kSuccess, {}},
    {"NullFirst", {{Dyn::Null}, {Dyn::Table}, {Dyn::Size}, {Dyn::Entry}}, {{0, Type::Relative, 0x10}},
     status::kSuccess, {}},
    {"LaterSizeWins", {{Dyn::Size, 2}, {Dyn::Table}, {Dyn::Entry}, {Dyn::Size}},
     {{0, Type::Relative, 0x10}, {1, Type::Relative, 0x20}}, status::kSuccess, {0}},
};

// RELA only: a 32-bit type field, a signed addend, 64-bit tags, and one
// machine's relative type among several 64-bit machines.
const Rule kRelaRules[] = {
    {"TypeIsTheWholeLow32Bits", {{Dyn::Table}, {Dyn::Size}, {Dyn::Entry}}, {{0, Type::Relative, 0x10, 0, 0x10000}},
     status::kSuccess, {}},
    {"NegativeAddend", {{Dyn::Table}, {Dyn::Size}, {Dyn::Entry}}, {{0, Type::Relative, static_cast<uint64_t>(-0x40)}},
     status::kSuccess, {0}},
    // Tags are 64 bits wide: DT_RELA's value with a high bit set is another tag.
    {"TagHighBitsSet", {{Dyn::TagHighBitsSet}, {Dyn::Size}, {Dyn::Entry}}, {{0, Type::Relative, 0x10}},
     status::kLoadError, {}},
    {"OtherMachinesRelative", {{Dyn::Table}, {Dyn::Size, 2}, {Dyn::Entry}},
     {{0, Type::OtherMachinesRelative, 0x10}, {1, Type::Relative, 0x20}}, status::kSuccess, {1}},
};

// Another machine's relative type, which this one must pass over.
uint64_t ForeignRelative(const emu::Arch& arch) {
  for (const std::string& key : emu::Keys())
    if (emu::ArchFor(key).relative_relocation != arch.relative_relocation) return emu::ArchFor(key).relative_relocation;
  throw std::logic_error("one machine only");
}

struct RelocationCase {
  Target target;
  Rule rule;
};
void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.target.name << "_" << c.rule.name; }

std::vector<RelocationCase> RelocationCases() {
  std::vector<RelocationCase> out;
  for (const Target& t : Targets()) {
    for (const Rule& r : kRules) out.push_back({t, r});
    if (t.arch().rela)
      for (const Rule& r : kRelaRules) out.push_back({t, r});
  }
  return out;
}

class Relocation : public ::testing::TestWithParam<RelocationCase> {};

TEST_P(Relocation, AppliesExactlyTheRelativeEntries) {
  const Target& t = GetParam().target;
  const Rule& c = GetParam().rule;
  const RecordForm& form = t.arch().rela ? kRelaForm : kRelForm;
  Machine m(t.image(), t.load_addresses[0]);
  ASSERT_EQ(m.arch().word, form.word);
  const uint64_t w = form.word, stride = form.record_bytes + (c.padded ? w : 0);
  const uint64_t top_bit = uint64_t{1} << (8 * w - 1);

  std::vector<std::pair<int64_t, uint64_t>> dynamic;
  for (const DynamicEntry& d : c.dynamic) {
    switch (d.what) {
      case Dyn::Table: dynamic.push_back({form.table_tag, kTable}); break;
      case Dyn::TableElsewhere: dynamic.push_back({form.table_tag, 0x300}); break;
      case Dyn::Size: dynamic.push_back({form.size_tag, d.records * stride}); break;
      case Dyn::SizeTopBitSet: dynamic.push_back({form.size_tag, top_bit | stride}); break;
      case Dyn::Entry: dynamic.push_back({form.entry_size_tag, stride}); break;
      case Dyn::EntryZero: dynamic.push_back({form.entry_size_tag, 0}); break;
      case Dyn::Symbolic: dynamic.push_back({DT_SYMBOLIC, 0}); break;
      case Dyn::Null: dynamic.push_back({DT_NULL, 0}); break;
      case Dyn::OtherFormsTags:
        dynamic.insert(dynamic.end(), {{form.other_tags[0], kTable}, {form.other_tags[1], stride}, {form.other_tags[2], stride}});
        break;
      case Dyn::TagHighBitsSet: dynamic.push_back({int64_t{1} << 32 | form.table_tag, kTable}); break;
    }
  }
  uint64_t at = kDynamic;
  for (auto [tag, value] : dynamic) {
    m.WriteWord(at, static_cast<uint64_t>(tag));
    m.WriteWord(at + w, value);
    at += 2 * w;
  }
  m.WriteWord(at, DT_NULL);
  m.WriteWord(at + w, 0);
  const uint64_t dynamic_end = at + 2 * w;

  at = kBase + kTable;
  for (const Record& record : c.records) {
    const uint64_t type = record.type == Type::Relative   ? t.arch().relative_relocation
                          : record.type == Type::Absolute ? t.arch().absolute_relocation
                                                          : ForeignRelative(t.arch());
    std::vector<uint64_t> fields = {kTargets + record.target * w, record.symbol << form.symbol_shift | record.type_bits | type};
    if (form.addend) fields.push_back(record.addend);
    if (c.padded) fields.push_back(~uint64_t{0});
    for (uint64_t field : fields) {
      m.WriteWord(at, field);
      at += w;
    }
  }
  for (uint32_t i = 0; i < 3; ++i) m.WriteWord(kBase + kTargets + w * i, form.target_values[i]);

  emu::CallResult r = m.Call(m.Symbol("SelfRelocate"), {kBase, kDynamic});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(r.return_value, m.arch().Status(c.result));
  // REL adds the base to the target once per record; RELA stores base plus
  // the last record's addend.
  uint64_t want[3] = {form.target_values[0], form.target_values[1], form.target_values[2]};
  for (size_t i : c.applied) {
    const Record& record = c.records[i];
    want[record.target] = (form.addend ? kBase + record.addend : want[record.target] + kBase) & m.arch().WordMask();
  }
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(m.ReadWord(kBase + kTargets + w * i), want[i]) << "target " << i;
  EXPECT_EQ(ExpectRelocationFootprint(r, dynamic, dynamic_end, form), static_cast<int>(c.applied.size()));
}

INSTANTIATE_TEST_SUITE_P(Tables, Relocation, ::testing::ValuesIn(RelocationCases()), [](const auto& info) {
  return std::string(info.param.target.name) + "_" + info.param.rule.name;
});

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

// The same broken tables in the target's own form (REL or RELA tags, as its
// entry's relocation_form says), entries of the target's width.
class BrokenDynamicSection : public ::testing::TestWithParam<std::tuple<Target, BrokenDynamic>> {};

int64_t InTargetForm(const Target& t, int32_t tag) {
  if (!t.arch().rela) return tag;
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

// Each image's own dynamic section is the one its entry says GNU ld writes
// (dynamic_tags), and SelfRelocate applies nothing from it at any place.
// Where it names a relocation table at 0 (GNU ld's RISC-V back end writes
// DT_RELA 0, DT_RELASZ 0 and DT_RELAENT 24 with no relocation at all), that
// empty table lies at the load base: at load address 0 the table address
// reads as 0, an entry size without a table, and the image stops with
// EFI_LOAD_ERROR before any firmware call. Any other image runs its report
// at 0.
class OwnDynamicSection : public ::testing::TestWithParam<Target> {};

TEST_P(OwnDynamicSection, AppliesNothingAndDecidesTheRunAtZero) {
  const Target& t = GetParam();
  const emu::Image& image = t.image();
  const auto dynamic = image.symbols.Section(".dynamic");
  ASSERT_TRUE(dynamic.has_value());
  const std::vector<std::pair<uint64_t, uint64_t>> tags = image.DynamicEntries();
  ASSERT_EQ(tags, emu::DescribedDynamicSection(t.key));

  for (size_t index = 0; index < t.load_addresses.size(); ++index) {
    Machine m(image, t.load_addresses[index], t.Firmware(index));
    const emu::CallResult r = m.Call(m.Symbol("SelfRelocate"), {m.load_address(), m.load_address() + dynamic->address});
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(r.return_value, status::kSuccess);
    for (const emu::MemoryAccess& a : r.accesses) {
      EXPECT_FALSE(a.write && a.address >= m.load_address() && a.address < m.load_address() + image.size_of_image)
          << "image written at " << steps::Hex(a.address);
    }
  }

  const uint64_t table_tag = t.arch().rela ? DT_RELA : DT_REL;
  bool table_at_zero = false;
  for (auto [tag, value] : tags) table_at_zero = table_at_zero || (tag == table_tag && value == 0);
  Machine at_zero(image, 0, t.Firmware(0));
  const RunResult r = at_zero.RunImage({.trace = true});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  if (!table_at_zero) {
    EXPECT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(steps::Render(r), WholeRun(t));
    return;
  }
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.return_value, t.Status(status::kLoadError));
  EXPECT_TRUE(r.calls.empty()) << r.Describe();
  EXPECT_TRUE(r.Console().empty());
  EXPECT_EQ(at_zero.ReadWord(at_zero.Symbol("SavedConOut")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Machines, OwnDynamicSection, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return std::string(info.param.name); });

class RelocationProbe : public ::testing::TestWithParam<Target> {};

TEST_P(RelocationProbe, PointerHoldsItsRunTimeAddress) {
  const Target& t = GetParam();
  // SelfRelocate writes the pointer: it must lie where the image may write,
  // in the NX images their .data, which no firmware lets them execute.
  const emu::ImageRegion& held = t.probe().RegionAt(t.probe().symbols.Address("RelocationProbePointer"));
  EXPECT_TRUE(held.rights & UC_PROT_WRITE) << held.name;
  if (t.edition == emu::Edition::Nx) {
    EXPECT_EQ(held.name, ".data");
    EXPECT_FALSE(held.rights & UC_PROT_EXEC);
  }
  for (size_t index = 1; index < t.load_addresses.size(); ++index) {
    Machine m(t.probe(), t.load_addresses[index], t.Firmware(index));
    RunResult r = m.RunImage();
    ASSERT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(steps::Render(r), WholeRun(t));
    EXPECT_EQ(m.ReadWord(m.Symbol("RelocationProbePointer")), m.Symbol("RelocationProbeTarget"));
    EXPECT_EQ(m.Read32(m.Symbol("RelocationProbeTarget")), 0x5EEDu);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, RelocationProbe, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
