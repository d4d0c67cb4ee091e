// Configuration table lines: entry order, duplicates, near misses, pointers.
#include <gtest/gtest.h>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

using emu::ConfigEntry;
namespace guids = emu::guids;

// Runs the image on each target with a chosen list of configuration table entries and checks which
// lines it prints for them. The case table pairs entries with expected lines, two helper functions
// build the longer lists, and the parameterised test puts the entries into the firmware settings,
// runs the machine and cuts the matching slice out of the console. The strings come before the
// table because its initialiser copies them, and objects in one file are initialised in order of
// definition.
const std::u16string kDt = u"Have device tree\r\n";
const std::u16string kAcpi = u"Have ACPI 2.0 table\r\n";
const std::u16string kSmbios = u"Have SMBIOS table\r\n";

struct TablesCase {
  const char* name;
  std::vector<ConfigEntry> entries;
  std::vector<std::u16string> lines;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TablesCase; without it a failure would dump the object's raw bytes.
void PrintTo(const TablesCase& c, std::ostream* os) { *os << c.name; }


std::vector<ConfigEntry> NearMisses() {
  // One bit off in each GUID field: Data1, Data2, Data3 and the byte array.
  std::vector<ConfigEntry> out;
  for (const emu::Guid& g : {guids::kDeviceTree, guids::kAcpi20, guids::kSmbios}) {
    // Bits 0 and 31 fall in Data1, 39 in Data2, 55 in Data3, and 64 and 127 at the ends of the
    // byte array, giving 3 x 6 = 18 entries.
    for (unsigned bit : {0u, 31u, 39u, 55u, 64u, 127u}) out.push_back({emu::FlipBit(g, bit), 0x2F000000});
  }
  return out;
}

std::vector<ConfigEntry> ManyOthers() {
  std::vector<ConfigEntry> out;
  // The modulo keeps the bit within the 128 of a GUID, so entries 128 to 199 repeat the GUIDs of 0
  // to 71 with other pointers. Exactly one bit always differs, so no entry equals the ACPI 2.0
  // GUID.
  for (unsigned i = 0; i < 200; ++i) out.push_back({emu::FlipBit(guids::kAcpi20, i % 128), uint64_t{i} * 0x10});
  return out;
}

const TablesCase kTables[] = {
    {"Empty", {}, {}},
    {"AllThreeInOrder", {{guids::kDeviceTree, 1}, {guids::kAcpi20, 2}, {guids::kSmbios, 3}}, {kDt, kAcpi, kSmbios}},
    {"SmbiosBeforeAcpi", {{guids::kSmbios, 3}, {guids::kAcpi20, 2}}, {kSmbios, kAcpi}},
    {"ReverseOrder", {{guids::kSmbios, 3}, {guids::kAcpi20, 2}, {guids::kDeviceTree, 1}}, {kSmbios, kAcpi, kDt}},
    {"Duplicates", {{guids::kAcpi20, 2}, {guids::kDeviceTree, 1}, {guids::kAcpi20, 2}, {guids::kDeviceTree, 1}},
     {kAcpi, kDt, kAcpi, kDt}},
    {"NearMissesOnly", NearMisses(), {}},
    {"Acpi10AndSmbios3", {{guids::kAcpi10, 1}, {guids::kSmbios3, 2}}, {}},
    {"KnownAmongOthers", {{guids::kAcpi10, 1}, {guids::kDeviceTree, 0}, {guids::kSmbios3, 2}, {guids::kSmbios, 0}},
     {kDt, kSmbios}},
    // VendorTable is never read: NULL, odd, unmapped pointers change nothing.
    {"OddVendorTables", {{guids::kDeviceTree, 0}, {guids::kAcpi20, 0x1}, {guids::kSmbios, emu::map::kUnmapped + 3},
                         {guids::kAcpi20, 0xFFFFFFFFFFFFFFFF}},
     {kDt, kAcpi, kSmbios, kAcpi}},
    {"ManyUnknown", ManyOthers(), {}},
};

class ConfigurationTables : public ::testing::TestWithParam<std::tuple<Target, TablesCase>> {};

TEST_P(ConfigurationTables, OneLinePerKnownEntryInArrayOrder) {
  const auto& [t, c] = GetParam();
  emu::FirmwareConfig fw;
  fw.config_tables = c.entries;  // with no entries the array pointer is unmapped
  emu::Machine m = t.Machine(2, fw);
  emu::RunResult r = m.RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  const std::vector<std::u16string> console = r.Console();
  // Four lines come before the table lines and at least one after. This must be an ASSERT, since
  // the slice and the index below would otherwise run past the end: three expected lines need
  // eight in all, with the table at 4 to 6 and the load options at 7.
  ASSERT_GE(console.size(), 5u + c.lines.size());
  const std::vector<std::u16string> lines(console.begin() + 4, console.begin() + 4 + c.lines.size());
  EXPECT_EQ(lines, c.lines);
  // Pins the end of the table output, so a surplus line fails too: with no expected lines,
  // console[4] must already be the load options.
  EXPECT_EQ(console[4 + c.lines.size()], u"Load options: ");
  EXPECT_EQ(r.exit_status, emu::status::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigurationTables,
                         ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kTables)),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names, which limits how targets and cases may be named.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
