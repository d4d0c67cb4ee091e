// The load-options line: what is shown, from which buffer, and that nothing
// past LoadOptionsSize is read (the harness watches the options' memory).
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

using emu::FirmwareConfig;
using emu::Units;

// Takes the first vector by value, so the caller's bytes stay unchanged while the copy grows. The
// table uses it to append one stray byte and so make an odd size.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The letters cycle with period 26, which does not divide the 31-unit piece length, so a repeated
// or swapped piece changes the joined text. Counting(32) runs A to Z and then A to F, and its
// second piece is just "F".
std::u16string Counting(size_t units) {
  std::u16string s;
  for (size_t i = 0; i < units; ++i) s += static_cast<char16_t>(u'A' + i % 26);
  return s;
}

// Where the printed text must come from. Literal checks only that there is one piece,
// FirmwareBuffer also checks its address, and Copied checks the piece count, lengths and stack
// addresses.
enum class Source { Literal, FirmwareBuffer, Copied };

struct OptionsCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Applied to a default configuration before the machine is built from it.
  std::function<void(FirmwareConfig&)> firmware;
  std::u16string shown;  // the text between "Load options: " and "\r\n"
  Source source;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

// Sizes are in bytes, the shown text in 16-bit units. A NUL wholly inside the size selects
// FirmwareBuffer: in OddSizeWithNul it fills bytes 4 and 5 of 7. Without one the text must be
// copied: size 9 in OddSizeNoNul gives four units and drops the last byte. Texts with an embedded
// NUL pass an explicit length, since the plain u16string constructor would stop at the NUL.
const OptionsCase kOptions[] = {
    {"SizeZeroWithPointer", [](FirmwareConfig& f) { f.SetLoadOptions(Units(u"abc"), 0); }, u"<none>", Source::Literal},
    {"NullWithSize",
     [](FirmwareConfig& f) {
       f.load_options_null = true;
       f.load_options_size = 8;
     },
     u"<none>", Source::Literal},
    {"FirstUnitNul", [](FirmwareConfig& f) { f.SetLoadOptions(Units(std::u16string(u"\0abc", 4)), 8); }, u"",
     Source::FirmwareBuffer},
    {"TextWithNul", [](FirmwareConfig& f) { f.SetLoadOptionsText(u"-v fs0:\\boot.cfg", true); }, u"-v fs0:\\boot.cfg",
     Source::FirmwareBuffer},
    {"NonAsciiWithNul", [](FirmwareConfig& f) { f.SetLoadOptionsText(u"d\u00e9j\u00e0 \u20ac\uffff", true); },
     u"d\u00e9j\u00e0 \u20ac\uffff", Source::FirmwareBuffer},
    {"BytesAfterNul", [](FirmwareConfig& f) { f.SetLoadOptions(Units(std::u16string(u"abc\0junk", 8)), 16); }, u"abc",
     Source::FirmwareBuffer},
    {"LongTextWithNul", [](FirmwareConfig& f) { f.SetLoadOptionsText(Counting(40), true); }, Counting(40),
     Source::FirmwareBuffer},
    {"OddSizeWithNul", [](FirmwareConfig& f) { f.SetLoadOptions(Concat(Units(std::u16string(u"ab\0", 3)), {'X'}), 7); },
     u"ab", Source::FirmwareBuffer},
    {"NoNul", [](FirmwareConfig& f) { f.SetLoadOptionsText(u"0123456789", false); }, u"0123456789", Source::Copied},
    {"NoNul31Units", [](FirmwareConfig& f) { f.SetLoadOptionsText(Counting(31), false); }, Counting(31), Source::Copied},
    {"NoNul32Units", [](FirmwareConfig& f) { f.SetLoadOptionsText(Counting(32), false); }, Counting(32), Source::Copied},
    {"NoNul62Units", [](FirmwareConfig& f) { f.SetLoadOptionsText(Counting(62), false); }, Counting(62), Source::Copied},
    {"NoNul1000Units", [](FirmwareConfig& f) { f.SetLoadOptionsText(Counting(1000), false); }, Counting(1000),
     Source::Copied},
    // The size, not the buffer, bounds the text: bytes behind it must not be read.
    {"SizeShorterThanBuffer", [](FirmwareConfig& f) { f.SetLoadOptions(Units(u"abcdef"), 6); }, u"abc", Source::Copied},
    {"OddSizeNoNul", [](FirmwareConfig& f) { f.SetLoadOptions(Concat(Units(u"abcd"), {'X'}), 9); }, u"abcd",
     Source::Copied},
    // The NUL is half in the dropped odd byte: not a NUL within the size.
    {"OddSizeHalfNul", [](FirmwareConfig& f) { f.SetLoadOptions({'a', 0, 'b', 0, 0}, 5); }, u"ab", Source::Copied},
    {"SizeOne", [](FirmwareConfig& f) { f.SetLoadOptions({'A'}, 1); }, u"", Source::Copied},
};

class LoadOptions : public ::testing::TestWithParam<std::tuple<Target, OptionsCase>> {};

TEST_P(LoadOptions, ShownWithinTheirSize) {
  const auto& [t, c] = GetParam();
  FirmwareConfig fw;
  c.firmware(fw);
  emu::Machine m = t.Machine(2, fw);
  emu::RunResult r = m.RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();

  // The pieces between the label and the line end.
  std::vector<emu::Call> pieces;
  // The order of the three tests matters: the flag is set last so that the label is not collected,
  // and the line end is tested first so that it is not either. Line ends printed before the label
  // are ignored.
  bool inside = false;
  for (const emu::Call& call : r.CallsOf(emu::Service::OutputString)) {
    if (inside && call.text == u"\r\n") break;
    if (inside) pieces.push_back(call);
    if (call.text == u"Load options: ") inside = true;
  }
  // Even an empty text needs one OutputString call between label and line end; the checks below
  // also index pieces[0].
  ASSERT_FALSE(pieces.empty()) << r.Describe();
  std::u16string joined;
  for (const emu::Call& p : pieces) joined += p.text;
  EXPECT_EQ(steps::Quote(joined), steps::Quote(c.shown));

  switch (c.source) {
    case Source::Literal:
      ASSERT_EQ(pieces.size(), 1u);
      break;
    // Argument 0 of OutputString is the protocol pointer and argument 1 the string, so equality
    // here means the text was printed in place.
    case Source::FirmwareBuffer:
      ASSERT_EQ(pieces.size(), 1u);
      EXPECT_EQ(pieces[0].args[1], m.LoadOptionsPointer()) << "not the firmware's own buffer";
      break;
    // The count is the length divided by 31, rounded up: 31 units give 61 / 31 = 1, 32 give 62 /
    // 31 = 2, 62 give 92 / 31 = 2 and 1000 give 1030 / 31 = 33. An empty text would give 0, so max
    // raises it to the single empty piece that SizeOne expects.
    case Source::Copied:
      // A zero-filled 32-unit buffer on the stack: pieces of at most 31 units.
      EXPECT_EQ(pieces.size(), std::max<size_t>(1, (c.shown.size() + 30) / 31));
      for (const emu::Call& p : pieces) {
        EXPECT_LE(p.text.size(), 31u);
        EXPECT_TRUE(r.layout.InStack(p.args[1]));
      }
      break;
  }
  EXPECT_EQ(r.exit_status, emu::status::kSuccess);
  EXPECT_EQ(r.CallsOf(emu::Service::Exit).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadOptions, ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kOptions)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
