// Single routines called directly: AppendDecimal and the memory routines,
// with their data accesses traced.
#include <gtest/gtest.h>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

using emu::CallResult;
using emu::Machine;
using emu::MemoryAccess;
namespace map = emu::map;

// The name of a case of a suite whose classic cases gtest numbered: they
// keep their numbers (the target outermost, the table's rows within), and an
// NX case is its target's name and its row.
std::string NumberedName(const Target& t, size_t index, size_t rows) {
  // With the 4 rows of kSets, index 9 is row 1 of the third target, so an NX case there ends in
  // "_1". Classic names use the running index, so a row added to a table shifts those of later
  // targets.
  return t.edition == emu::Edition::Classic ? std::to_string(index) : t.name + "_" + std::to_string(index % rows);
}

// Every suite here runs with the default map's stack.
std::vector<MemoryAccess> OffStack(const CallResult& r, bool writes) {
  std::vector<MemoryAccess> out;
  // The order of the accesses is kept; the Move and Memset tests read the copying direction from
  // it.
  for (const MemoryAccess& a : r.accesses) {
    if (!emu::OnStack(a, map::kLow) && a.write == writes) out.push_back(a);
  }
  return out;
}

// AppendDecimal(value, &cursor) on a junk-filled buffer in the scratch area.
struct DecimalCase {
  std::u16string before;  // text already at the cursor's left
  uint32_t value;
  std::u16string digits;
};

// gtest finds this by argument-dependent lookup and prints the case with it in failure messages.
void PrintTo(const DecimalCase& c, std::ostream* os) { *os << steps::Quote(c.before) << " + " << c.value; }

// The values sit where the digit count changes, and zero must still give one digit. 4000000001 and
// 4294967295 exceed the signed 32-bit range, so signed arithmetic would show. The last two rows
// start with text before the cursor.
const DecimalCase kDecimals[] = {
    {u"", 0, u"0"},          {u"", 9, u"9"},
    {u"", 10, u"10"},        {u"", 100, u"100"},
    {u"", 999999999, u"999999999"},   {u"", 1000000000, u"1000000000"},
    {u"", 4294967295, u"4294967295"}, {u"", 4000000001u, u"4000000001"},
    {u"2.", 7, u"7"},        {u"65535.", 0, u"0"},
};

class AppendDecimal : public ::testing::TestWithParam<std::tuple<Target, DecimalCase>> {};

TEST_P(AppendDecimal, WritesDigitsAndNulAndLeavesCursorOnTheNul) {
  const auto& [t, c] = GetParam();
  Machine m = t.Machine(1);
  const uint64_t buffer = map::kScratch + 0x100, cell = map::kScratch + 0x80;
  m.Write(buffer, emu::Units(c.before));
  // Two bytes per UTF-16 unit: after "2." the start is buffer + 4, and the single digit 7 puts the
  // NUL at buffer + 6.
  const uint64_t start = buffer + 2 * c.before.size();
  m.WriteWord(cell, start);

  // The mangled name encodes the parameters, an unsigned int and a char16_t**, so changing the
  // signature changes the symbol to look up here.
  CallResult r = m.Call(m.Symbol("_Z13AppendDecimaljPPDs"), {c.value, cell});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  const uint64_t nul = start + 2 * c.digits.size();
  EXPECT_EQ(m.ReadWord(cell), nul) << "cursor must rest on the NUL";
  // Reads from the buffer's start, not the cursor's, so the text already there must have survived
  // too.
  EXPECT_EQ(steps::Quote(m.ReadText(buffer)), steps::Quote(c.before + c.digits));
  // Past the NUL the junk is untouched; every write is a digit, the NUL or the cursor.
  for (uint64_t a = nul + 2; a < nul + 2 + 32; ++a) EXPECT_EQ(m.Read(a, 1)[0], m.JunkByte(a)) << "written past the NUL";
  for (const MemoryAccess& w : OffStack(r, true)) {
    // The bound is nul + 2 because the NUL is itself two bytes.
    const bool in_text = w.address >= start && w.address + w.size <= nul + 2;
    const bool cursor = w.address == cell && w.size == t.arch().word;
    EXPECT_TRUE(in_text || cursor) << "write at " << steps::Hex(w.address);
  }
}

// The targets must stay the first generator: Combine varies the last one fastest, and
// NumberedName's index % rows relies on that.
INSTANTIATE_TEST_SUITE_P(Values, AppendDecimal,
                         ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kDecimals)),
                         [](const auto& info) { return NumberedName(std::get<0>(info.param), info.index, std::size(kDecimals)); });

// memcmp(first, second, count): exact unsigned difference of the first pair
// that differs, reading nothing past it.
struct CompareCase {
  const char* name;
  std::vector<uint8_t> first, second;
  uint32_t count;
  int32_t result;
  uint32_t pairs_read;  // the comparison stops after this many pairs
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

// 0x80 against 0x01 is 128 - 1 = 127; signed bytes would give -129. In StopsAtFirstDifference the
// second pair gives 9 - 2 = 7, so 0xAA and 0xBB must stay unread.
const CompareCase kCompares[] = {
    {"HighBitIsUnsigned", {0x80}, {0x01}, 1, 127, 1},
    {"ZeroAgainstFF", {0x00}, {0xFF}, 1, -255, 1},
    {"ZeroByteEndsNothing", {'a', 'b', 0, 'd'}, {'a', 'b', 0, 'e'}, 4, -1, 4},
    {"EqualOverThree", {'a', 'b', 0, 'd'}, {'a', 'b', 0, 'e'}, 3, 0, 3},
    {"StopsAtFirstDifference", {1, 9, 0xAA}, {1, 2, 0xBB}, 3, 7, 2},
    {"EqualGuids", std::vector<uint8_t>(16, 0x5C), std::vector<uint8_t>(16, 0x5C), 16, 0, 16},
    {"CountZeroReadsNothing", {1}, {2}, 0, 0, 0},
};

class Memcmp : public ::testing::TestWithParam<std::tuple<Target, CompareCase>> {};

TEST_P(Memcmp, ReturnsTheByteDifference) {
  const auto& [t, c] = GetParam();
  Machine m = t.Machine(0);
  const uint64_t a = map::kScratch + 0x200, b = map::kScratch + 0x301;  // b odd: no alignment assumed
  m.Write(a, c.first);
  m.Write(b, c.second);
  CallResult r = m.Call(m.Symbol("memcmp"), {a, b, c.count});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  // The result is a 32-bit int, so only the low half of a 64-bit return value is compared.
  EXPECT_EQ(static_cast<int32_t>(r.return_value), c.result);
  for (const MemoryAccess& x : OffStack(r, false)) {
    const bool in_first = x.address >= a && x.address + x.size <= a + c.pairs_read;
    const bool in_second = x.address >= b && x.address + x.size <= b + c.pairs_read;
    EXPECT_TRUE(in_first || in_second) << "read at " << steps::Hex(x.address);
  }
  // Exactly two reads per pair: together with the bounds above, this rules out wider loads and
  // repeated reads. A count of zero allows none.
  EXPECT_EQ(OffStack(r, false).size(), 2u * c.pairs_read);
  EXPECT_TRUE(OffStack(r, true).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Memcmp, ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kCompares)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// memmove and memcpy: one byte per step, downwards when the destination lies
// above the source, upwards otherwise.
struct MoveCase {
  const char* name;
  int32_t offset;  // destination minus source
  uint32_t count;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// With offset 2 and 8 bytes, six bytes overlap, and an upward copy would overwrite source bytes
// before reading them; offset -2 is the mirror case. The far rows do not overlap, yet must keep
// the same direction.
const MoveCase kMoves[] = {
    {"TwoAbove", 2, 8}, {"TwoBelow", -2, 8}, {"Same", 0, 8}, {"FarAbove", 0x100, 8}, {"FarBelow", -0x100, 8},
    {"CountZero", 2, 0},
};

// The routine's name is a parameter, so memcpy is held to the same overlap and direction rules as
// memmove.
class Move : public ::testing::TestWithParam<std::tuple<Target, const char*, MoveCase>> {};

TEST_P(Move, CopiesEveryByteInTheRequiredDirection) {
  const auto& [t, routine, c] = GetParam();
  Machine m = t.Machine(2);
  const uint64_t src = map::kScratch + 0x800;
  const uint64_t dst = static_cast<uint64_t>(static_cast<int64_t>(src) + c.offset);
  const std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  m.Write(src, bytes);
  // Four guard bytes, eight for the destination, four more guards. It must be read after the
  // source is written: at offset 2 the first two source bytes lie in this window, at indexes 2 and
  // 3.
  const std::vector<uint8_t> dst_before = m.Read(dst - 4, 16);
  CallResult r = m.Call(m.Symbol(routine), {dst, src, c.count});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(r.return_value, dst);

  const std::vector<MemoryAccess> writes = OffStack(r, true), reads = OffStack(r, false);
  ASSERT_EQ(writes.size(), c.count);
  EXPECT_EQ(reads.size(), c.count);
  if (c.count == 0) {
    EXPECT_EQ(m.Read(dst - 4, 16), dst_before);
    return;
  }
  // Compared with the original bytes, since an overlapping move changes the source in memory.
  EXPECT_EQ(m.Read(dst, c.count), std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.count));
  // Equal addresses count as upwards. For 8 bytes a downward copy writes dst + 7 first and dst
  // last.
  const bool downwards = c.offset > 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].size, 1u);
    const uint64_t want = downwards ? dst + c.count - 1 - i : dst + i;
    EXPECT_EQ(writes[i].address, want) << "write " << i << (downwards ? " (downwards)" : " (upwards)");
  }
  // Reads are checked for size and range only, not for order.
  for (const MemoryAccess& x : reads) {
    EXPECT_EQ(x.size, 1u);
    EXPECT_TRUE(x.address >= src && x.address < src + c.count) << "read at " << steps::Hex(x.address);
  }
  // Bytes just outside the destination keep their values.
  const std::vector<uint8_t> around = m.Read(dst - 4, 16);
  for (int i : {0, 1, 2, 3, 12, 13, 14, 15}) EXPECT_EQ(around[i], dst_before[i]) << "byte " << i - 4;
}

INSTANTIATE_TEST_SUITE_P(Cases, Move,
                         ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::Values("memmove", "memcpy"),
                                            ::testing::ValuesIn(kMoves)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param).name;
                         });

struct SetCase {
  int32_t value;
  uint32_t count;
  uint8_t stored;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.value << " x " << c.count; }

// Only the low byte counts: 0x141 stores 0x41 and -1 stores 0xFF. With count 0 the stored value is
// never used.
const SetCase kSets[] = {{0x141, 8, 0x41}, {-1, 8, 0xFF}, {0, 26, 0}, {0x41, 0, 0}};

class Memset : public ::testing::TestWithParam<std::tuple<Target, SetCase>> {};

TEST_P(Memset, StoresTheLowByteUpwards) {
  const auto& [t, c] = GetParam();
  Machine m = t.Machine(0);
  const uint64_t dst = map::kScratch + 0x401;
  // Four guard bytes on each side of the range; with count 0 the window is just those eight.
  const std::vector<uint8_t> before = m.Read(dst - 4, c.count + 8);
  // The cast passes -1 as 0xFFFFFFFF instead of extending its sign to 64 bits.
  CallResult r = m.Call(m.Symbol("memset"), {dst, static_cast<uint32_t>(c.value), c.count});
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(r.return_value, dst);
  EXPECT_TRUE(OffStack(r, false).empty());
  const std::vector<MemoryAccess> writes = OffStack(r, true);
  ASSERT_EQ(writes.size(), c.count);
  for (uint32_t i = 0; i < c.count; ++i) {
    EXPECT_EQ(writes[i].address, dst + i);
    EXPECT_EQ(writes[i].size, 1u);
  }
  // Built from the earlier contents, so the comparison also requires the guard bytes to be
  // unchanged.
  std::vector<uint8_t> want = before;
  for (uint32_t i = 0; i < c.count; ++i) want[4 + i] = c.stored;
  EXPECT_EQ(m.Read(dst - 4, c.count + 8), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Memset, ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kSets)),
                         [](const auto& info) { return NumberedName(std::get<0>(info.param), info.index, std::size(kSets)); });

}  // namespace
