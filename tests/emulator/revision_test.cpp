// The revision line: Hdr.Revision in the dotted form, three pieces.
#include <gtest/gtest.h>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

struct RevisionCase {
  // The two halves of the revision word as numbers. The last decimal digit of minor is the third
  // part of the version.
  uint16_t major, minor;
  std::u16string text;
};
void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.major << "." << c.minor; }


// The minor half splits into minor / 10 and minor % 10, and a zero remainder is left out: 31 gives
// "3.1", 100 gives "10", 2 gives "0.2" and 65535 gives "6553.5".
const RevisionCase kRevisions[] = {
    {2, 30, u"2.3"},   {2, 31, u"2.3.1"}, {2, 70, u"2.7"},          {1, 10, u"1.1"},  {2, 0, u"2.0"},
    {1, 2, u"1.0.2"},  {2, 100, u"2.10"}, {65535, 65535, u"65535.6553.5"}, {0, 0, u"0.0"}, {2, 101, u"2.10.1"},
    {2, 1, u"2.0.1"},  {2, 9, u"2.0.9"},
};

class Revision : public ::testing::TestWithParam<std::tuple<Target, RevisionCase>> {};

TEST_P(Revision, LineHasTheDottedForm) {
  const auto& [t, c] = GetParam();
  emu::FirmwareConfig fw;
  // major is widened first because a uint16_t would be promoted to int, which 65535 << 16
  // overflows. 2 and 31 give 0x0002001F.
  fw.revision = uint32_t{c.major} << 16 | c.minor;
  emu::Machine m = t.Machine(1, fw);
  emu::RunResult r = m.RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  const std::vector<std::u16string> console = r.Console();
  // Guards the indexing below; further output is allowed.
  ASSERT_GE(console.size(), 5u);
  EXPECT_EQ(console[0], u"Hello, world!\r\n");
  EXPECT_EQ(console[1], u"Running on UEFI ");
  EXPECT_EQ(steps::Quote(console[2]), steps::Quote(c.text));
  EXPECT_EQ(console[3], u"\r\n");
  EXPECT_EQ(console[4], u"Have ACPI 2.0 table\r\n");
  EXPECT_EQ(r.exit_status, emu::status::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Table, Revision, ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kRevisions)),
                         [](const auto& info) {
                           // The raw halves are used because a dot is not allowed in a test name:
                           // 2 and 31 end in "_V2_31".
                           const RevisionCase& c = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "_V" + std::to_string(c.major) + "_" +
                                  std::to_string(c.minor);
                         });

}  // namespace
