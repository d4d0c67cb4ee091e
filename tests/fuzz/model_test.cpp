// The model and the comparison, checked by hand-written cases: a fuzz run is
// only as good as the oracle it compares with.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "compare.h"
#include "machines.h"
#include "model.h"
#include "world.h"

namespace fuzz {
namespace {

// Widens each char to one UTF-16 unit, with no decoding, so it is for ASCII text: a multi-byte
// UTF-8 character would come out as several wrong units.
std::u16string U(const char* s) {
  std::u16string t;
  while (*s) t.push_back(static_cast<char16_t>(*s++));
  return t;
}

// The high 16 bits are the major number. The low 16 bits are a decimal count of tenths: divided by
// ten they give the minor number, and the remainder is a third part written only when it is not
// zero. So 0x1E is 30 and gives ".3", 0x1F is 31 and gives ".3.1", and 0x64 is 100 and gives
// ".10", not ".1.0". Zero is still written as "0.0", and all bits set shows that neither half is
// cut or sign-extended.
TEST(ModelRevision, DottedForm) {
  EXPECT_EQ(RevisionText(0x0002001E), u"2.3");
  EXPECT_EQ(RevisionText(0x0002001F), u"2.3.1");
  EXPECT_EQ(RevisionText(0x00020046), u"2.7");
  EXPECT_EQ(RevisionText(0x0001000A), u"1.1");
  EXPECT_EQ(RevisionText(0x00020000), u"2.0");
  EXPECT_EQ(RevisionText(0x00010002), u"1.0.2");
  EXPECT_EQ(RevisionText(0x00020064), u"2.10");
  EXPECT_EQ(RevisionText(0x00020065), u"2.10.1");
  EXPECT_EQ(RevisionText(0x00000000), u"0.0");
  EXPECT_EQ(RevisionText(0x00020009), u"2.0.9");
  EXPECT_EQ(RevisionText(0xFFFFFFFF), u"65535.6553.5");
}

// The first three fields are stored little-endian, so 8868e871 becomes 71 e8 68 88, while the last
// eight bytes keep the order of the text. GUIDs are compared as raw bytes, so a slip here would
// make the tables and protocols of the other tests match wrongly. The way back to text is checked
// on the same value.
TEST(ModelGuid, InMemoryForm) {
  const Guid g = GuidFromText("8868e871-e4f1-11d3-bc22-0080c73c8881");
  const Guid want = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
  EXPECT_EQ(g, want);
  EXPECT_EQ(GuidToText(g), "8868e871-e4f1-11d3-bc22-0080c73c8881");
}

TEST(ModelOptions, UpToFirstNulWithinSize) {
  bool nul = false;
  // Four little-endian units: 'a', 'b', NUL, 'c'. At size 8 the text stops at the NUL and the 'c'
  // behind it is not seen. At size 4 the NUL lies outside the size, so the text is the same but
  // the flag must be false.
  std::vector<uint8_t> b = {'a', 0, 'b', 0, 0, 0, 'c', 0};
  EXPECT_EQ(OptionsText(b, 8, &nul), u"ab");
  EXPECT_TRUE(nul);
  // The flag still holds true from the call before, so this also checks that OptionsText clears it
  // and does not merely set it.
  EXPECT_EQ(OptionsText(b, 4, &nul), u"ab");
  EXPECT_FALSE(nul);
  // The odd last byte is half a unit: dropped, and no NUL even if it is zero.
  EXPECT_EQ(OptionsText(b, 5, &nul), u"ab");
  EXPECT_FALSE(nul);
  // One byte holds no whole unit: the result is empty, yet not terminated, which is a different
  // case from options that begin with a NUL.
  EXPECT_EQ(OptionsText(b, 1, &nul), u"");
  EXPECT_FALSE(nul);
  // 0x0100 has a zero low byte and 0x1234 has none. A search for a single zero byte instead of a
  // zero unit would stop before the first character.
  std::vector<uint8_t> high = {0x00, 0x01, 0x34, 0x12, 0x00, 0x00};
  EXPECT_EQ(OptionsText(high, 6, &nul), std::u16string({0x0100, 0x1234}));
  EXPECT_TRUE(nul);
}

// The world in which nothing fails: 32-bit, no configuration tables, no load options, both paths
// present. Tests take it and change one thing. Its handles and addresses differ from each other so
// that a call given the wrong one shows up in the comparison. Several tests index into the run it
// predicts, so adding a call here shifts their numbers.
World Plain() {
  World w;
  w.image_handle = 0x11110000;
  w.system_table = 0x22220000;
  w.con_out = 0x33330000;
  w.revision = 0x0002001F;
  w.device_handle = 0x44440000;
  w.boot_path = 0x55550000;
  w.file_path = 0x66660000;
  w.boot_conversion.text = u"PciRoot(0x0)";
  w.file_conversion.text = u"\\EFI\\BOOT\\BOOTARM.EFI";
  return w;
}

// Keeps the written strings in call order and drops the other calls, so a test can count from the
// end without knowing how many protocol calls lie between.
std::vector<std::u16string> Texts(const Expected& e) {
  std::vector<std::u16string> t;
  for (const ExpectedCall& c : e.calls)
    if (c.kind == CallKind::OutputString) t.push_back(c.text);
  return t;
}

// The counterpart of Texts for order: it shows where the protocol and pool calls fall among the
// writes, which the strings alone do not tell.
std::vector<CallKind> Kinds(const Expected& e) {
  std::vector<CallKind> k;
  for (const ExpectedCall& c : e.calls) k.push_back(c.kind);
  return k;
}

TEST(ModelReport, WholeReportWithTables) {
  World w = Plain();
  // Five entries but three lines in the report: the ACPI 1.0 and SMBIOS 3 entries add none. The
  // three lines come in the order of their entries.
  w.config = {{guids::kSmbios, 0}, {guids::kAcpi10, 0}, {guids::kAcpi20, 0}, {guids::kSmbios3, 0}, {guids::kDeviceTree, 0}};
  Expected e = Predict(w);
  std::vector<std::u16string> want = {u"Hello, world!\r\n", u"Running on UEFI ", u"2.3.1", u"\r\n",
                                      u"Have SMBIOS table\r\n", u"Have ACPI 2.0 table\r\n", u"Have device tree\r\n",
                                      u"Load options: ", u"<none>", u"\r\n", u"Boot device: ", u"PciRoot(0x0)", u"\r\n",
                                      u"File path: ", u"\\EFI\\BOOT\\BOOTARM.EFI", u"\r\n"};
  EXPECT_EQ(Texts(e), want);
  EXPECT_EQ(e.status, 0u);
  using K = CallKind;
  // The order matters as much as the kinds. The loaded image is opened before the "Load options: "
  // label, the converter is located before the device path is asked for, and a converted text is
  // freed only after the line break that follows it.
  std::vector<K> kinds = {K::OutputString, K::OutputString, K::OutputString, K::OutputString, K::OutputString,
                          K::OutputString, K::OutputString, K::HandleProtocol, K::OutputString, K::OutputString,
                          K::OutputString, K::LocateProtocol, K::HandleProtocol, K::OutputString,
                          K::ConvertDevicePathToText, K::OutputString, K::OutputString, K::FreePool, K::OutputString,
                          K::ConvertDevicePathToText, K::OutputString, K::OutputString, K::FreePool, K::Exit};
  EXPECT_EQ(Kinds(e), kinds);
  // Counting from 0, call 14 is the conversion of the boot path: four opening writes, three table
  // lines, HandleProtocol, three writes for the options, LocateProtocol, HandleProtocol and the
  // "Boot device: " label come first. Its other arguments are DisplayOnly, which is true, and
  // AllowShortcuts, which is false.
  EXPECT_EQ(e.calls[14].arg[0], w.boot_path);
  EXPECT_EQ(e.calls[14].arg[1], 1u);
  EXPECT_EQ(e.calls[14].arg[2], 0u);
  EXPECT_EQ(e.calls.back().arg[0], w.image_handle);
  EXPECT_EQ(e.calls.back().arg[1], 0u);
}

// SelfRelocate reads the image's own tags before anything else: DT_RELA 0
// with DT_RELAENT 24, as GNU ld's RISC-V back end writes them, is an empty
// table at the load address, and at load address 0 an entry size without a
// table.
struct RelocationRow {
  const char* name;
  uint32_t word;
  uint64_t load_address;
  RelocationTags tags;
  bool load_error;
};

TEST(ModelRelocation, TheImagesOwnTagsDecideALoadError) {
  // The rows fit one rule: the start is an error when just one of the table's address and its
  // entry size is zero. The address is the load address plus the tag's offset, taken in the
  // image's word: 0xFFFFF000 + 0x1000 wraps to 0 in 32 bits and so counts as no table, although
  // neither number is zero. With no tags at all both are absent, and the image runs.
  const RelocationRow rows[] = {
      {"an empty table at 0", 8, 0, {true, 0, 24}, true},
      {"an empty table above 4 GiB", 8, 0x17F294000, {true, 0, 24}, false},
      {"an empty table low", 8, 0x10000, {true, 0, 24}, false},
      {"a table past the headers at 0", 8, 0, {true, 0x400, 24}, false},
      {"no tags at 0", 4, 0, {}, false},
      {"a 32-bit table address wrapping to 0", 4, 0xFFFFF000, {true, 0x1000, 8}, true},
      {"a table without an entry size", 8, 0x10000, {true, 0x400, 0}, true},
  };
  for (const RelocationRow& row : rows) {
    World w = Plain();
    w.word = row.word;
    w.load_address = row.load_address;
    w.relocation = row.tags;
    const Expected e = Predict(w);
    // A row without an error must run the whole report to Exit. Checking for an empty list first
    // keeps back() from being used on it.
    if (!row.load_error) {
      ASSERT_FALSE(e.calls.empty()) << row.name;
      EXPECT_EQ(e.calls.back().kind, CallKind::Exit) << row.name;
      continue;
    }
    EXPECT_TRUE(e.calls.empty()) << row.name;
    // The image has not made a single call by then, so the status goes out as the return value of
    // the entry point and not through Exit.
    EXPECT_TRUE(e.returns) << row.name;
    // EfiError puts the error bit at the top of the row's word, so the same code gives 0x80000001
    // for word 4 and 0x8000000000000001 for word 8.
    EXPECT_EQ(e.status, EfiError(row.word, kEfiLoadError)) << row.name;
    // The image returning that status at once matches; one that writes its
    // report anyway does not.
    Actual quiet;
    quiet.returned = true;
    quiet.return_value = e.status;
    EXPECT_EQ(Compare(e, quiet), "") << row.name;
    // Starts from the matching run, so that the one added call is the only difference and must be
    // what Compare objects to. The success case below does the same with the return value.
    Actual reported = quiet;
    reported.calls.push_back({CallKind::OutputString, {w.con_out, 0x1000, 0, 0}, {}, u"Hello, world!\r\n", 0});
    EXPECT_NE(Compare(e, reported), "") << row.name;
    Actual success = quiet;
    success.return_value = 0;
    EXPECT_NE(Compare(e, success), "") << row.name;
  }
}

// A null device handle ends the report with a status of the image's own making, as no firmware
// call has failed. The same value has to be in the prediction's status and in Exit's second
// argument.
TEST(ModelReport, MissingDeviceHandleEndsWithNotFound) {
  World w = Plain();
  w.device_handle = 0;
  Expected e = Predict(w);
  EXPECT_EQ(Texts(e).back(), u"Missing device handle\r\n");
  EXPECT_EQ(e.status, 0x8000000Eu);
  EXPECT_EQ(e.calls.back().arg[1], 0x8000000Eu);
}

TEST(ModelReport, LoadedImageFailureWritesNoLabel) {
  World w = Plain();
  w.loaded_image_status = 0x80000003;
  Expected e = Predict(w);
  EXPECT_EQ(Texts(e).back(), u"Cannot open loaded image protocol\r\n");
  // Five texts are the four writes of the first two lines plus the message. The label "Load
  // options: " would be a sixth, so the count shows that it is not written before the protocol is
  // open.
  EXPECT_EQ(Texts(e).size(), 5u);
  EXPECT_EQ(e.status, 0x80000003u);
}

// The value 3 has no error bit, so a test of the sign alone would let it pass. The model takes any
// status but zero as a failure, ends the report there and hands the 3 on unchanged.
TEST(ModelReport, WarningsAreFailures) {
  World w = Plain();
  w.device_path_status = 3;
  Expected e = Predict(w);
  EXPECT_EQ(Texts(e).back(), u"Missing device path for device handle\r\n");
  EXPECT_EQ(e.status, 3u);
}

TEST(ModelReport, ConversionAndFreeFailures) {
  World w = Plain();
  // The conversion has no status to pass on, only a null pointer, so the image supplies out of
  // resources, 0x80000009, itself.
  w.boot_conversion.returns_null = true;
  Expected e = Predict(w);
  EXPECT_EQ(Texts(e).back(), u"Cannot convert device path to text\r\n");
  EXPECT_EQ(e.status, 0x80000009u);
  EXPECT_EQ(Kinds(e)[Kinds(e).size() - 2], CallKind::OutputString);  // no FreePool before Exit

  w = Plain();
  // Here the failure comes after the text is out. The last three writes are the path, the line
  // break and the message, which is why the path is looked for at size - 3. The file path is the
  // last item of the report, so nothing else follows.
  w.file_conversion.free_status = 0x80000002;
  e = Predict(w);
  std::vector<std::u16string> t = Texts(e);
  EXPECT_EQ(t[t.size() - 3], U("\\EFI\\BOOT\\BOOTARM.EFI"));
  EXPECT_EQ(t.back(), u"Cannot free pool memory\r\n");
  EXPECT_EQ(e.status, 0x80000002u);
}

TEST(ModelReport, NullPathsAreNoFailure) {
  World w = Plain();
  w.boot_path = 0;
  w.file_path = 0;
  Expected e = Predict(w);
  for (const ExpectedCall& c : e.calls) EXPECT_NE(c.kind, CallKind::ConvertDevicePathToText);
  std::vector<std::u16string> t = Texts(e);
  EXPECT_EQ(t[t.size() - 3], u"<none>\r\n");
  EXPECT_EQ(t.back(), u"<none>\r\n");
  EXPECT_EQ(e.status, 0u);
}

TEST(ModelReport, LoadOptionShapes) {
  World w = Plain();
  w.load_options = 0x77770000;
  w.load_options_bytes = {'h', 0, 'i', 0, 0, 0, 'x', 0};
  w.load_options_size = 8;
  Expected e = Predict(w);
  // Without tables, call 6 is the options text: four opening writes, HandleProtocol and the label
  // come before it. The pointer leads into e.calls, so it has to be taken anew after e is assigned
  // again.
  const ExpectedCall* piece = &e.calls[6];
  ASSERT_EQ(piece->text, u"hi");
  // With a NUL inside the size the firmware's buffer can be written as it stands, so the model
  // demands that address and a single call.
  EXPECT_EQ(piece->text_at, std::optional<uint32_t>(0x77770000));
  EXPECT_FALSE(piece->split_allowed);

  // Three bytes are 'h', 0, 'i': one whole unit and half of the next. The text is "h", and with no
  // terminator the buffer cannot be passed on as it is, so the model lets the image write it in
  // pieces.
  w.load_options_size = 3;  // no NUL within the size
  e = Predict(w);
  piece = &e.calls[6];
  EXPECT_EQ(piece->text, u"h");
  EXPECT_TRUE(piece->split_allowed);

  // A size of zero with a pointer, and then a pointer of zero with a size, both count as no
  // options. Either check alone would leave one of the two cases to be read as text.
  w.load_options_size = 0;
  e = Predict(w);
  EXPECT_EQ(e.calls[6].text, u"<none>");

  w.load_options_size = 8;
  w.load_options = 0;
  e = Predict(w);
  EXPECT_EQ(e.calls[6].text, u"<none>");

  w.load_options = 0x77770000;
  w.load_options_bytes = {0, 0, 'a', 0};
  w.load_options_size = 4;
  e = Predict(w);
  EXPECT_EQ(e.calls[6].text, u"");
  EXPECT_FALSE(e.calls[6].split_allowed);
}

// An actual run built from the model itself, so that single faults can be
// planted in it.
Actual Echo(const Expected& e, uint64_t text_base) {
  Actual a;
  // The buffer of the latest conversion, carried from the conversion to the write and the FreePool
  // that must use the same pointer.
  uint64_t conversion = 0;
  for (const ExpectedCall& c : e.calls) {
    ActualCall x;
    x.kind = c.kind;
    // Only the first four arguments are copied. The fifth, which CreateEvent uses for its event
    // pointer, is set in the switch.
    for (int i = 0; i < 4; ++i) x.arg[i] = c.arg[i];
    x.guid = c.guid;
    x.text = c.text;
    switch (c.kind) {
      case CallKind::OutputString:
        // Three sources, in this order: a fixed address such as the firmware's options buffer, the
        // latest converted text, or else a string of the image itself.
        x.arg[1] = c.text_at ? *c.text_at : c.text_from_last_conversion ? conversion : text_base;
        break;
      // The out pointers made up here are all multiples of 8, so they are accepted for both word
      // sizes. Where arg[1] or another argument is not touched, it keeps the model's value.
      case CallKind::HandleProtocol: x.arg[2] = 0x1000FF0; break;
      case CallKind::LocateProtocol: x.arg[0] = 0x2000; x.arg[2] = 0x1000FF8; break;
      // The % applies to the product, so the results lie from 0x9000 to 0x9006 and are not null.
      // In the plain world the boot path 0x55550000 gives 0x9005 and the file path 0x66660000
      // gives 0x9006, so freeing the wrong one of the two would be noticed.
      case CallKind::ConvertDevicePathToText: x.result = conversion = 0x9000 + 0x100 * c.arg[0] % 7; break;
      case CallKind::FreePool: x.arg[0] = conversion; break;
      case CallKind::ReadKeyStroke: x.arg[1] = 0x1000FE0; break;
      case CallKind::CreateEvent: x.arg[4] = 0x1000FE8; break;
      case CallKind::SetTimer: x.trigger_time = c.trigger_time; break;
      case CallKind::WaitForEvent: x.events = c.events; x.arg[2] = 0x1000FD8; break;
      default: break;
    }
    a.calls.push_back(x);
  }
  a.returned = e.returns;
  a.return_value = e.status;
  return a;
}

// Seven bytes: "abc" and half a unit. There is no NUL within the size, so these options may be
// split, and the lone 'd' must not appear in the text.
World WithUnterminatedOptions() {
  World w = Plain();
  w.load_options = 0x77770000;
  w.load_options_bytes = {'a', 0, 'b', 0, 'c', 0, 'd'};
  w.load_options_size = 7;
  return w;
}

TEST(Compare, AcceptsTheModelsOwnRun) {
  Expected e = Predict(WithUnterminatedOptions());
  EXPECT_EQ(Compare(e, Echo(e, 0x1000)), "");
}

TEST(Compare, AcceptsAnySplitOfUnterminatedOptions) {
  Expected e = Predict(WithUnterminatedOptions());
  Actual a = Echo(e, 0x1000);
  ASSERT_EQ(a.calls[6].text, u"abc");
  // "abc" becomes "a", "bc" and an empty piece. Compare has to join the pieces before it judges
  // them, and an empty write in between must not upset it. The new pieces are copies of the first
  // and so keep its pointer: the text counts here, not where each piece lies.
  a.calls[6].text = u"a";
  ActualCall bc = a.calls[6];
  bc.text = u"bc";
  ActualCall empty = a.calls[6];
  empty.text = u"";
  a.calls.insert(a.calls.begin() + 7, {bc, empty});
  EXPECT_EQ(Compare(e, a), "");
}

TEST(Compare, RejectsWrongOptionText) {
  Expected e = Predict(WithUnterminatedOptions());
  Actual a = Echo(e, 0x1000);
  // The freedom to split does not loosen the text itself. One character too many fails, and so
  // does leaving the options out altogether, which is the second check.
  a.calls[6].text = u"abcd";  // the half unit must not show
  EXPECT_NE(Compare(e, a), "");
  a.calls.erase(a.calls.begin() + 6);  // no piece at all
  EXPECT_NE(Compare(e, a), "");
}

TEST(Compare, RejectsSplitOfTerminatedOptions) {
  World w = Plain();
  w.load_options = 0x77770000;
  w.load_options_bytes = {'a', 0, 'b', 0, 0, 0};
  w.load_options_size = 6;
  Expected e = Predict(w);
  Actual a = Echo(e, 0x1000);
  // Establishes that the untouched run is accepted, so the rejections below come from the changes.
  EXPECT_EQ(Compare(e, a), "");
  // Copied before the first piece is shortened, so both halves carry the same console and pointer.
  // Joined they give the right "ab", yet the run must be refused, because terminated options are
  // to be written in one call.
  ActualCall b = a.calls[6];
  a.calls[6].text = u"a";
  b.text = u"b";
  a.calls.insert(a.calls.begin() + 7, b);
  EXPECT_NE(Compare(e, a), "");
  // One piece, but a copy instead of the firmware's buffer.
  a = Echo(e, 0x1000);
  a.calls[6].arg[1] = 0x1000;
  EXPECT_NE(Compare(e, a), "");
}

TEST(Compare, RejectsEachPlantedFault) {
  Expected e = Predict(Plain());
  // The indices below count this run's 21 calls from 0: 0 to 3 are the opening writes, 4 opens the
  // loaded image, 6 is the options text, 8 locates the converter, 9 asks for the device path, 11
  // converts the boot path, 12 writes it, 13 is the line break, 14 frees it and 20 is Exit.
  const Actual good = Echo(e, 0x1000);
  ASSERT_EQ(Compare(e, good), "");
  // Each fault is planted in a fresh copy of the good run, so faults do not add up and one failing
  // line points to one rule. The result is Compare's message, which is empty only for a match.
  auto planted = [&](auto change) {
    Actual a = good;
    change(a);
    return Compare(e, a);
  };
  EXPECT_NE(planted([](Actual& a) { a.calls[0].arg[0] ^= 4; }), "");                      // other console
  EXPECT_NE(planted([](Actual& a) { a.calls[2].text = u"2.31"; }), "");                    // revision text
  EXPECT_NE(planted([](Actual& a) { a.calls[4].guid[15] ^= 1; }), "");                     // loaded image GUID
  EXPECT_NE(planted([](Actual& a) { a.calls[4].arg[2] = 0; }), "");                        // no out pointer
  EXPECT_NE(planted([](Actual& a) { a.calls[8].arg[1] = 1; }), "");                        // Registration
  EXPECT_NE(planted([](Actual& a) { a.calls[9].arg[0] += 1; }), "");                       // device handle
  EXPECT_NE(planted([](Actual& a) { a.calls[11].arg[1] = 0; }), "");                       // DisplayOnly
  EXPECT_NE(planted([](Actual& a) { a.calls[11].arg[2] = 1; }), "");                       // AllowShortcuts
  // 0x1000 would be right for a string of the image, but a converted text has to be written from
  // the buffer the firmware returned.
  EXPECT_NE(planted([](Actual& a) { a.calls[12].arg[1] = 0x1000; }), "");                  // text copied
  EXPECT_NE(planted([](Actual& a) { a.calls[14].arg[0] += 2; }), "");                      // freed other pointer
  EXPECT_NE(planted([](Actual& a) { std::swap(a.calls[13], a.calls[14]); }), "");          // freed before written
  EXPECT_NE(planted([](Actual& a) { a.calls.back().arg[1] = 5; }), "");                    // Exit status
  EXPECT_NE(planted([](Actual& a) { a.calls.back().arg[2] = 1; }), "");                    // ExitDataSize
  EXPECT_NE(planted([](Actual& a) { a.calls.pop_back(); }), "");                           // no Exit
  EXPECT_NE(planted([](Actual& a) { a.calls.push_back(a.calls[0]); }), "");                // writes after Exit
  // The calls are still complete here. In this world Exit does not come back, so a run that also
  // returns from its entry point contradicts the model.
  EXPECT_NE(planted([](Actual& a) { a.returned = true; }), "");                            // Exit came back?
  // A violation noted during the run fails it even when each call and the status agree.
  EXPECT_NE(planted([](Actual& a) { a.violations.push_back("SP misaligned"); }), "");
}

TEST(Compare, ExitThatComesBack) {
  World w = Plain();
  // When Exit returns, the image must still return from its entry point with the status it gave
  // Exit. The failing LocateProtocol makes that status differ from zero, so a return value of 0
  // can be told from the right one. Not returning at all is refused too.
  w.exit_returns = true;
  w.locate_status = 0x8000000E;
  Expected e = Predict(w);
  Actual a = Echo(e, 0x1000);
  EXPECT_EQ(Compare(e, a), "");
  a.return_value = 0;
  EXPECT_NE(Compare(e, a), "");
  a.returned = false;
  EXPECT_NE(Compare(e, a), "");
}

// A 64-bit world: statuses carry the error bit in bit 63, handles and
// addresses all 64 bits, and a BOOLEAN argument is defined in its low byte.
World Plain64() {
  // Starts from the 32-bit world and replaces each handle and address by one with bits above the
  // low 32, so that a value cut to 32 bits no longer equals the expected one. Some are odd on
  // purpose: handles and device paths need no alignment.
  World w = Plain();
  w.word = 8;
  w.boolean_bits = 0xFF;
  w.image_handle = 0x8000000011110001;
  w.system_table = 0x13FFDF000;
  w.con_out = 0x13FFDF400;
  w.device_handle = 0x1234567844440000;
  w.boot_path = 0xFFFF55550003;
  w.file_path = 0x166660000;
  return w;
}

TEST(ModelReport, SixtyFourBitStatuses) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(World&);
    uint64_t status;
  };
  // The first two rows are statuses the image makes itself, with the error bit at bit 63. In the
  // third, 0x100000000 has a zero low half and would look like success to a 32-bit test. In the
  // last, bit 63 is clear, so 0x8000000E is no error by its sign, but it is not zero and ends the
  // report all the same.
  const Case cases[] = {
      {"missing device handle", [](World& w) { w.device_handle = 0; }, 0x800000000000000Eu},
      {"conversion gives NULL", [](World& w) { w.boot_conversion.returns_null = true; }, 0x8000000000000009u},
      {"status above the low half", [](World& w) { w.locate_status = 0x100000000; }, 0x100000000u},
      {"a 32-bit error is a warning", [](World& w) { w.device_path_status = 0x8000000E; }, 0x8000000Eu},
  };
  for (const Case& c : cases) {
    World w = Plain64();
    c.change(w);
    Expected e = Predict(w);
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.calls.back().arg[1], c.status) << c.name;
    EXPECT_EQ(e.calls.back().arg[0], w.image_handle) << c.name;
  }
}

TEST(Compare, SixtyFourBitWorlds) {
  const Expected e = Predict(Plain64());
  // The image's own strings are placed above 4 GiB, so string pointers need more than 32 bits as
  // well.
  const Actual good = Echo(e, 0x100001000);
  ASSERT_EQ(Compare(e, good), "");
  auto planted = [&](auto change) {
    Actual a = good;
    change(a);
    return Compare(e, a);
  };
  // Only the low byte of DisplayOnly and AllowShortcuts is defined here.
  EXPECT_EQ(planted([](Actual& a) { a.calls[11].arg[1] = 0xC0DE000000000001; a.calls[11].arg[2] = 0xFF00; }), "");
  // The value as a whole is not zero, but its low byte is, and under the 0xFF mask that reads as
  // false.
  EXPECT_NE(planted([](Actual& a) { a.calls[11].arg[1] = 0x100; }), "");                    // DisplayOnly false
  EXPECT_NE(planted([](Actual& a) { a.calls[11].arg[0] &= 0xFFFFFFFF; }), "");              // path cut to 32 bits
  EXPECT_NE(planted([](Actual& a) { a.calls[9].arg[0] &= 0xFFFFFFFF; }), "");               // handle cut
  EXPECT_NE(planted([](Actual& a) { a.calls[0].arg[0] &= 0xFFFFFFFF; }), "");               // console cut
  EXPECT_NE(planted([](Actual& a) { a.calls.back().arg[0] &= 0xFFFFFFFF; }), "");           // Exit's handle cut
  // 0x1000FF4 is a multiple of 4 but not of 8. An out pointer has to be aligned to the world's
  // word, so this would do for a 32-bit image and fails here.
  EXPECT_NE(planted([](Actual& a) { a.calls[4].arg[2] = 0x1000FF4; }), "");                 // out pointer 4-aligned
  // A 32-bit world's BOOLEAN is widened to a word on ARM: junk above the low
  // byte fails; IA32 defines the low byte only, as the 64-bit conventions do.
  const Expected e32 = Predict(Plain());
  Actual a32 = Echo(e32, 0x1000);
  // The low byte is 1, so it would pass under a mask of 0xFF. The plain world compares more than
  // that byte, and the 1 in bit 8 is a fault.
  a32.calls[11].arg[1] = 0x101;
  EXPECT_NE(Compare(e32, a32), "");
  World ia32 = Plain();
  ia32.boolean_bits = 0xFF;
  const Expected e_ia32 = Predict(ia32);
  Actual a_ia32 = Echo(e_ia32, 0x1000);
  // The same kind of junk above the low byte is accepted once boolean_bits is 0xFF: 0xA5A5A501
  // reads as true. The next check clears only the low byte to show that it is still compared.
  a_ia32.calls[11].arg[1] = 0xA5A5A501;
  EXPECT_EQ(Compare(e_ia32, a_ia32), "");
  a_ia32.calls[11].arg[1] = 0xA5A5A500;  // DisplayOnly false
  EXPECT_NE(Compare(e_ia32, a_ia32), "");

  // The expected status is 0x800000000000000E. Cut to its low half it is still not zero, so only a
  // comparison of the full width catches it.
  World failing = Plain64();
  failing.device_handle = 0;
  const Expected ef = Predict(failing);
  Actual af = Echo(ef, 0x1000);
  ASSERT_EQ(Compare(ef, af), "");
  af.calls.back().arg[1] = 0x8000000E;  // the status cut to 32 bits
  EXPECT_NE(Compare(ef, af), "");
}

// The NX image's world: it holds the report, the boot manager started it.
World Holding() {
  // The report part stays that of the plain world, which HoldKinds relies on. A shell check that
  // fails, here with 0x80000003, means no shell started the image, so the hold goes ahead. The key
  // event belongs to the firmware, the timer event is the one CreateEvent hands out, and no key is
  // pressed unless a test says so.
  World w = Plain();
  w.holds = true;
  w.con_in = 0x33330800;
  w.key_event = 0x7E000010;
  w.timer_event = 0x7E000100;
  w.shell_parameters_status = 0x80000003;
  return w;
}

// The calls after the report, Exit left out.
std::vector<CallKind> HoldKinds(const Expected& e) {
  const std::vector<CallKind> kinds = Kinds(Predict(Plain()));
  const std::vector<CallKind> all = Kinds(e);
  return std::vector<CallKind>(all.begin() + (kinds.size() - 1), all.end() - 1);
}

TEST(ModelHold, EachWayItEnds) {
  using K = CallKind;
  const std::vector<K> whole = {K::HandleProtocol, K::InputReset, K::CreateEvent, K::SetTimer,
                                K::OutputString, K::WaitForEvent, K::CloseEvent};
  struct Case {
    const char* name;
    void (*change)(World&);
    std::vector<K> kinds;
  };
  // The hold stops at the first step that fails, and what has been opened by then is closed. A
  // failed CreateEvent leaves nothing to close, a failed SetTimer leaves the event, so CloseEvent
  // follows. A failed wait skips the key even if one is there, but still closes the timer. For the
  // shell check only the status 0 means a shell, so a warning such as 4 lets the hold go on.
  const Case cases[] = {
      {"the timer ends it", [](World&) {}, whole},
      {"a key ends it", [](World& w) { w.key_at_wait = true; },
       {K::HandleProtocol, K::InputReset, K::CreateEvent, K::SetTimer, K::OutputString, K::WaitForEvent,
        K::ReadKeyStroke, K::CloseEvent}},
      {"classic image", [](World& w) { w.holds = false; w.key_at_wait = true; }, {}},
      {"no keyboard", [](World& w) { w.con_in = 0; }, {}},
      {"a shell started it", [](World& w) { w.shell_parameters_status = 0; }, {K::HandleProtocol}},
      {"the shell check warns", [](World& w) { w.shell_parameters_status = 4; }, whole},
      {"Reset fails", [](World& w) { w.input_reset_status = 0x80000007; }, {K::HandleProtocol, K::InputReset}},
      {"CreateEvent fails", [](World& w) { w.create_event_status = 2; },
       {K::HandleProtocol, K::InputReset, K::CreateEvent}},
      {"SetTimer fails", [](World& w) { w.set_timer_status = 0x80000002; },
       {K::HandleProtocol, K::InputReset, K::CreateEvent, K::SetTimer, K::CloseEvent}},
      {"the wait fails with a key there", [](World& w) { w.wait_for_event_status = 0x80000003; w.key_at_wait = true; },
       whole},
  };
  for (const Case& c : cases) {
    World w = Holding();
    c.change(w);
    const Expected e = Predict(w);
    EXPECT_EQ(HoldKinds(e), c.kinds) << c.name;
    // None of these endings changes the result: the report succeeded, and a hold that fails or is
    // skipped must not turn that into an error.
    EXPECT_EQ(e.status, 0u) << c.name;
  }
  const Expected e = Predict(Holding());
  // The last eight calls: seven of the hold, which the timer ends here, and Exit. The indices
  // below are relative to the first of them.
  const std::vector<ExpectedCall> hold(e.calls.end() - 8, e.calls.end());
  EXPECT_EQ(hold[0].arg[0], Holding().image_handle);
  EXPECT_EQ(hold[0].guid, guids::kShellParameters);
  EXPECT_EQ(hold[1].arg[0], Holding().con_in);
  // The timer type on its own, without the bits that would ask for a notify function.
  EXPECT_EQ(hold[2].arg[0], 0x80000000u);
  EXPECT_EQ(hold[3].arg[0], Holding().timer_event);
  // 2 is the relative timer, so the time counts from the call and the event fires once.
  EXPECT_EQ(hold[3].arg[1], 2u);
  // Timer units are 100 ns, so 300000000 of them are 30 seconds.
  EXPECT_EQ(hold[3].trigger_time, 300000000u);
  EXPECT_EQ(hold[4].text, u"Press any key to continue.\r\n");
  // The order is fixed: the firmware reports the index of the event that fired, and the image
  // tells a key from the timeout by it.
  EXPECT_EQ(hold[5].events, (std::vector<uint64_t>{Holding().key_event, Holding().timer_event}));
  EXPECT_EQ(hold[6].arg[0], Holding().timer_event);
  EXPECT_EQ(hold[7].kind, CallKind::Exit);
}

TEST(Compare, RejectsEachPlantedHoldFault) {
  World w = Holding();
  // With a key at the wait the hold has eight calls, among them ReadKeyStroke, so faults can be
  // planted in every kind of call a hold makes.
  w.key_at_wait = true;
  const Expected e = Predict(w);
  const Actual good = Echo(e, 0x1000);
  ASSERT_EQ(Compare(e, good), "");
  const size_t end = good.calls.size() - 1;  // Exit
  auto planted = [&](auto change) {
    Actual a = good;
    change(a);
    return Compare(e, a);
  };
  // Counts back from Exit: 8 is the shell check, 7 Reset, 6 CreateEvent, 5 SetTimer, 4 the prompt,
  // 3 the wait, 2 ReadKeyStroke and 1 CloseEvent. A longer report leaves these numbers as they
  // are.
  auto at = [&](Actual& a, size_t back) -> ActualCall& { return a.calls[end - back]; };
  EXPECT_NE(planted([&](Actual& a) { at(a, 8).guid[0] ^= 1; }), "");                    // another GUID
  EXPECT_NE(planted([&](Actual& a) { at(a, 7).arg[1] = 1; }), "");                       // ExtendedVerification
  EXPECT_NE(planted([&](Actual& a) { at(a, 6).arg[0] = 0x80000200; }), "");              // a notify-signal event
  EXPECT_NE(planted([&](Actual& a) { at(a, 6).arg[1] = 8; }), "");                       // another TPL
  EXPECT_NE(planted([&](Actual& a) { at(a, 6).arg[4] = 0; }), "");                       // no event pointer
  EXPECT_NE(planted([&](Actual& a) { at(a, 5).arg[1] = 1; }), "");                       // a periodic timer
  EXPECT_NE(planted([&](Actual& a) { at(a, 5).trigger_time = 30000000; }), "");          // 3 s
  // The trigger time is 64 bits wide and a 32-bit image passes it as two halves. Exchanged, they
  // give a huge time whose low half is zero.
  EXPECT_NE(planted([&](Actual& a) { at(a, 5).trigger_time = 300000000ull << 32; }), "");  // the halves swapped
  EXPECT_NE(planted([&](Actual& a) { at(a, 4).text = u"Press any key to continue."; }), "");
  // If the prompt came first, a failing SetTimer would leave it on the screen with no wait behind
  // it, so the model fixes timer before prompt.
  EXPECT_NE(planted([&](Actual& a) { std::swap(at(a, 4), at(a, 5)); }), "");            // the line before the timer
  EXPECT_NE(planted([&](Actual& a) { std::swap(at(a, 3).events[0], at(a, 3).events[1]); }), "");
  EXPECT_NE(planted([&](Actual& a) { at(a, 3).events.pop_back(); }), "");                // no timeout
  EXPECT_NE(planted([&](Actual& a) { a.calls.erase(a.calls.begin() + end - 2); }), "");  // the key not read
  EXPECT_NE(planted([&](Actual& a) { a.calls.erase(a.calls.begin() + end - 1); }), "");  // the timer left open
  // Only the event the image created is its own to close. The key event comes from the console and
  // must be left alone.
  EXPECT_NE(planted([&](Actual& a) { at(a, 1).arg[0] = w.key_event; }), "");             // the firmware's event closed
  // The key that ended the wait is read once; a second read, or one with no
  // key, is a call the model does not expect.
  EXPECT_NE(planted([&](Actual& a) { a.calls.insert(a.calls.begin() + end - 1, at(a, 2)); }), "");
  World no_key = Holding();
  // The same run against a world in which the timer ends the wait: the ReadKeyStroke in it has no
  // counterpart in the prediction.
  EXPECT_NE(Compare(Predict(no_key), good), "");
}

// The harness's sizes, as a runner reports them.
Footprint Sizes() {
  Footprint f;
  f.image_size = 3072;  // SizeOfImage of a shipping image at its size limit
  f.data = 0x10000, f.code = 0x1000, f.pool = 0x10000, f.options = 0x1000, f.stack = 0x10000, f.scratch = 0x10000;
  f.objects = 0x8000;
  f.con_out = 0x58, f.loaded_image = 0x40, f.device_path_to_text = 12, f.boot_path = 24, f.file_path = 14;
  return f;
}

// A failing world is found again by its seed and index alone, so generating has to be repeatable.
// The byte and text fields are compared directly as well, so the test does not rest on what
// Describe prints. The last check makes sure the seed has an effect at all.
TEST(Generator, SameSeedAndIndexSameWorld) {
  for (uint64_t i = 0; i < 200; ++i) {
    Scenario a = Generate(77, i, Sizes());
    Scenario b = Generate(77, i, Sizes());
    EXPECT_EQ(a.Describe(), b.Describe());
    EXPECT_EQ(a.options_bytes, b.options_bytes);
    EXPECT_EQ(a.boot_text, b.boot_text);
    EXPECT_EQ(a.output_results, b.output_results);
  }
  EXPECT_NE(Generate(77, 1, Sizes()).Describe(), Generate(78, 1, Sizes()).Describe());
}

// IA32's worlds are 32-bit ARM's, each entered at one of the four skews.
TEST(Generator, EntrySkewsLeaveTheRestOfTheWorld) {
  Footprint ia32 = Sizes();
  // The only difference between the two footprints. If drawing a skew used up a random number that
  // other fields depend on, the rest of the world would change, and the comparisons below would
  // fail.
  ia32.entry_sp_skews = {0, 4, 8, 12};
  std::set<uint32_t> skews;
  for (uint64_t i = 0; i < 200; ++i) {
    const Scenario arm = Generate(5, i, Sizes());
    Scenario s = Generate(5, i, ia32);
    ASSERT_EQ(arm.layout.entry_sp_skew, 0u);
    skews.insert(s.layout.entry_sp_skew);
    // Set back to the value of the other world after it has been recorded, so that the two
    // descriptions can be compared whole.
    s.layout.entry_sp_skew = 0;
    EXPECT_EQ(s.Describe(), arm.Describe());
    EXPECT_EQ(s.options_bytes, arm.options_bytes);
    EXPECT_EQ(s.junk_seed, arm.junk_seed);
  }
  EXPECT_EQ(skews, (std::set<uint32_t>{0, 4, 8, 12}));
}

// A half-open range plus the guard behind it. Holds looks at the mapped part only, while the
// overlap check goes up to guard_end, so a guard page is reserved without counting as memory.
struct Placed {
  const char* name;
  uint64_t begin, end;  // mapped
  uint64_t guard_end;   // unmapped up to here, and given to nothing else
  bool Holds(uint64_t a) const { return a >= begin && a < end; }
};

// Everything placed in a world: the image's pages, the regions with the
// guard page behind the options, and the page kept unmapped.
std::vector<Placed> Mapped(const Scenario& s, const Footprint& f) {
  const Layout& l = s.layout;
  auto page = [](uint64_t a) { return a & ~0xFFFull; };
  auto region = [](const char* name, uint64_t at, uint64_t size, uint64_t guard = 0) {
    return Placed{name, at, at + size, at + size + guard};
  };
  // The image is widened to whole pages at both ends: loaded at 0x10800 with 0xC00 bytes it ends
  // at 0x11400 and takes the two pages from 0x10000 to 0x12000. It must stay first in the list,
  // because ExpectPlaced exempts entry 0 from the lower bound. The "unmapped" entry has size 0 and
  // a guard of one page, so it takes up room but holds no address.
  return {region("image", page(s.load_address), ((s.load_address + f.image_size + 0xFFF) & ~0xFFFull) - page(s.load_address)),
          region("data", l.firmware_data, f.data),
          region("code", l.firmware_code, f.code),
          region("pool", l.pool, f.pool),
          region("options", l.options_region, f.options, 0x1000),
          region("stack", l.stack, f.stack),
          region("scratch", l.scratch, f.scratch),
          region("unmapped", l.unmapped, 0, 0x1000),
          region("objects", l.objects, f.objects)};
}

// The objects' pages, each inside the objects region.
std::vector<Placed> ObjectPages(const Scenario& s) {
  const Layout& l = s.layout;
  auto page = [](uint64_t a) { return a & ~0xFFFull; };
  auto region = [](const char* name, uint64_t at, uint64_t size) { return Placed{name, at, at + size, at + size}; };
  std::vector<Placed> pages = {region("con-out", page(l.con_out), 0x1000),
                               region("loaded-image", page(l.loaded_image), 0x1000),
                               region("to-text", page(l.device_path_to_text), 0x1000),
                               region("boot-path", page(l.boot_path), 0x1000),
                               region("file-path", page(l.file_path), 0x1000)};
  // A holding image's keyboard is placed too; the others keep the fixed map's.
  if (s.holds) pages.push_back(region("con-in", page(l.con_in), 0x1000));
  return pages;
}

// Every region below `top` and above the first pages, none overlapping
// another or the image; each object on a page of its own inside the objects
// region; interfaces aligned; handles and unmapped vendor tables on no mapped
// page.
void ExpectPlaced(const Scenario& s, const Footprint& f, uint64_t top) {
  ASSERT_EQ(s.load_address % f.load_alignment, 0u) << s.Describe();
  ASSERT_LE(s.load_address + f.image_size, top) << s.Describe();
  const std::vector<Placed> mapped = Mapped(s, f);
  for (size_t a = 0; a < mapped.size(); ++a) {
    ASSERT_LE(mapped[a].guard_end, top) << mapped[a].name << " " << s.Describe();
    // The image, entry 0, may lie at address 0 or just above it, and other tests require that such
    // worlds occur. The firmware's regions may not.
    if (a > 0) ASSERT_GE(mapped[a].begin, 0x10000u) << mapped[a].name << " " << s.Describe();
    // Each pair is looked at once. Two ranges are apart when one ends, guard included, at or
    // before the start of the other, so regions may touch.
    for (size_t b = 0; b < a; ++b)
      ASSERT_TRUE(mapped[a].guard_end <= mapped[b].begin || mapped[b].guard_end <= mapped[a].begin)
          << mapped[a].name << " overlaps " << mapped[b].name << ": " << s.Describe();
  }
  const Layout& l = s.layout;
  const std::vector<Placed> objects = ObjectPages(s);
  for (size_t a = 0; a < objects.size(); ++a) {
    ASSERT_TRUE(objects[a].begin >= l.objects && objects[a].end <= l.objects + f.objects) << objects[a].name;
    // Comparing the starts is enough, as each entry is exactly one page and begins on a page
    // boundary.
    for (size_t b = 0; b < a; ++b) ASSERT_NE(objects[a].begin, objects[b].begin) << objects[a].name << " shares a page";
  }
  // A handle is opaque to the image. Kept off the mapped pages, one that is used as a pointer does
  // not happen to find the world's data there.
  for (uint64_t handle : {l.image_handle, l.device_handle}) {
    ASSERT_NE(handle, 0u);
    for (const Placed& m : mapped)
      ASSERT_FALSE(m.Holds(handle)) << "handle on the " << m.name << " pages: " << s.Describe();
  }
  ASSERT_NE(l.image_handle, l.device_handle);
  for (uint64_t interface : {l.con_out, l.loaded_image, l.device_path_to_text, l.con_in})
    ASSERT_EQ(interface % 8, 0u) << s.Describe();
  if (!s.holds) ASSERT_EQ(l.con_in, l.firmware_data + 0xB00) << s.Describe();
  // The offset in the page plus the size may reach 0x1000 exactly, which is an object ending with
  // its page.
  ASSERT_LE((l.con_in & 0xFFF) + f.con_in, 0x1000u);
  ASSERT_LE((l.boot_path & 0xFFF) + f.boot_path, 0x1000u);
  ASSERT_LE((l.file_path & 0xFFF) + f.file_path, 0x1000u);
  for (const ScenarioEntry& e : s.config) {
    // Only this kind of table is meant to lie outside mapped memory, so only its address is tested
    // against the regions.
    if (e.kind != VendorTableKind::Unmapped) continue;
    for (const Placed& m : mapped)
      ASSERT_FALSE(m.Holds(e.vendor_table)) << m.name << " " << s.Describe();
  }
}

// Checks two things over 20000 worlds: the limits each one must keep, and, through the sets, that
// the rare shapes really turn up. The seed is fixed, so the outcome is the same on each run, and a
// change in how the generator draws can make a shape go missing.
TEST(Generator, WorldsRespectTheirBounds) {
  const Footprint f = Sizes();
  std::set<int> shapes, failures, kinds, odd_shapes, bands;
  std::set<std::string> reached;
  auto reach = [&](bool shape, const char* name) {
    if (shape) reached.insert(name);
  };
  for (uint64_t i = 0; i < 20000; ++i) {
    Scenario s = Generate(5, i, f);
    ASSERT_NO_FATAL_FAILURE(ExpectPlaced(s, f, 0x100000000ull));
    const Layout& l = s.layout;
    for (uint64_t handle : {l.image_handle, l.device_handle}) {
      reach(handle >= 0x80000000u, "high handle");
      reach(handle % 2 == 1, "odd handle");
    }
    for (uint64_t interface : {l.con_out, l.loaded_image, l.device_path_to_text})
      reach(interface >= 0x80000000u, "high interface");
    reach(l.boot_path % 2 == 1 && l.file_path % 2 == 1, "both paths odd");
    reach(l.firmware_data < 0x10000000u, "firmware low");
    // The top four of 32 address bits: 256 MiB bands, so 0x7FFFF400 falls into band 7. All 16 are
    // required at the end.
    bands.insert(static_cast<int>(s.load_address >> 28));

    ASSERT_LE(s.config.size(), 40u);
    ASSERT_LE(s.options_bytes.size(), 2000u);
    if (!s.options_null && s.options_size != 0 && s.options_shape != OptionsShape::Truncated)
      ASSERT_EQ(s.options_size, s.options_bytes.size()) << s.Describe();
    // Truncated options tell a size at least two bytes short of the real data, so at least the
    // last two bytes lie beyond what the image may read.
    if (s.options_shape == OptionsShape::Truncated) ASSERT_LT(s.options_size, s.options_bytes.size() - 1);
    reach(s.load_address < 0x80000000u && s.load_address + f.image_size > 0x80000000u, "image across 2 GiB");
    // With 3072 bytes this is the load address 0xFFFFF400. The sum is 2^32, which needs 64 bits:
    // in 32 it would wrap to 0 and the case could not be recognised.
    reach(uint64_t{s.load_address} + f.image_size == 0x100000000ull, "image at the top");
    reach(s.load_address == 0, "image at 0");
    reach(s.load_address != 0 && s.load_address < 0x100000, "image low");
    reach(!s.options_null && s.options_size % 2 == 1, "odd options size");
    shapes.insert(static_cast<int>(s.options_shape));
    // The options start odd when their bytes are of odd count, or are moved so.
    if (!s.options_null && (s.options_bytes.size() % 2 == 1 || s.options_odd_start))
      odd_shapes.insert(static_cast<int>(s.options_shape));

    std::set<int> points;
    for (const InjectedFailure& x : s.failures) {
      ASSERT_NE(x.at, Failure::None);
      // insert() reports false for a point already in the set. Two statuses for the same call
      // would leave it open which of them the firmware gives.
      ASSERT_TRUE(points.insert(static_cast<int>(x.at)).second) << "a point injected twice: " << s.Describe();
      failures.insert(static_cast<int>(x.at));
      reach(x.status >= 1 && x.status <= 6, "warning status");
    }
    // A world without failures counts as None, so the nine values expected at the end are None and
    // eight places to fail.
    if (s.failures.empty()) failures.insert(static_cast<int>(Failure::None));
    reach(s.failures.size() >= 3, "three failures");
    // Two failures both on the path: the later must never be reached.
    reach(s.Fails(Failure::Locate) && s.Fails(Failure::DevicePath), "two failures met in turn");

    for (const ScenarioEntry& e : s.config) kinds.insert(static_cast<int>(e.kind));
    reach(s.output_results.size() == 1 && s.OutputFails(), "console always failing");
    if (s.output_results.size() > 1) {
      ASSERT_TRUE(s.OutputFails()) << s.Describe();
      // A list of several results has to mix: at least one failing and, by this check, at least
      // one zero. A console that fails on all calls is the single-entry form above.
      ASSERT_NE(std::count(s.output_results.begin(), s.output_results.end(), 0u), 0) << s.Describe();
      reach(true, "console failing on some calls");
      for (uint32_t v : s.output_results) reach(v >= 1 && v <= 6, "console warning");
    }
    // The shared buffer only shows when both conversions take place, so worlds where a failure or
    // a null path could prevent one are not counted.
    reach(s.conversions_share_buffer && s.failures.empty() && !s.boot_path_null && !s.file_path_null,
          "shared buffer for both texts");
    reach(s.exit_returns, "Exit coming back");
    reach(s.boot_text.empty() && !s.boot_path_null, "empty boot text");
    reach(s.config.size() == 40, "40 tables");
    // The checks left read the options, and without a pointer there are none to read.
    if (s.options_null) continue;
    bool nul = false;
    OptionsText(s.options_bytes, s.options_size, &nul);
    reach(s.options_size > 2 && !nul, "unterminated options");
  }
  for (const char* name : {"image across 2 GiB", "image at the top", "image at 0", "image low", "odd options size",
                           "unterminated options", "high handle", "odd handle", "high interface", "both paths odd",
                           "firmware low", "two failures met in turn", "three failures", "console always failing",
                           "console failing on some calls", "console warning", "shared buffer for both texts",
                           "Exit coming back", "warning status", "empty boot text", "40 tables"})
    EXPECT_TRUE(reached.count(name)) << name;
  EXPECT_EQ(bands.size(), 16u);
  EXPECT_EQ(shapes.size(), 9u);
  EXPECT_EQ(odd_shapes.size(), 7u);  // every shape with a pointer
  EXPECT_EQ(failures.size(), 9u);
  EXPECT_EQ(kinds.size(), 3u);
}

// The hold's worlds: drawn after all else, so that a world of a holding
// image is the other edition's with the keyboard added; every way the hold
// ends is reached.
TEST(Generator, HoldWorldsAddToTheOthers) {
  Footprint f = Sizes();
  // Set before the copy is made, so both footprints have the same keyboard size and differ only in
  // whether the image holds.
  f.con_in = 12;
  Footprint holding = f;
  holding.holds = true;
  std::set<std::string> reached;
  auto reach = [&](bool shape, const char* name) {
    if (shape) reached.insert(name);
  };
  for (uint64_t i = 0; i < 5000; ++i) {
    const Scenario plain = Generate(5, i, f);
    const Scenario s = Generate(5, i, holding);
    ASSERT_NO_FATAL_FAILURE(ExpectPlaced(s, holding, 0x100000000ull));
    ASSERT_FALSE(plain.holds);
    ASSERT_TRUE(plain.keys.empty());
    // rfind with position 0 can match only at the start, so this asks whether the plain
    // description is a prefix of the other. If a hold's choice were drawn earlier, the values
    // behind it would shift and the prefix would break.
    ASSERT_EQ(s.Describe().rfind(plain.Describe(), 0), 0u) << s.Describe();
    ASSERT_EQ(s.options_bytes, plain.options_bytes);
    ASSERT_EQ(s.junk_seed, plain.junk_seed);
    bool early = false;
    for (const ScenarioKey& key : s.keys) {
      // A key with this value is typed once that many writes have been made, before the wait. A
      // key without it does not count as early.
      if (key.after_outputs) ASSERT_LE(*key.after_outputs, 4u);
      early = early || key.after_outputs;
    }
    // The conditions under which the image gets as far as the wait, by the same rule the model
    // follows: a keyboard, no shell, and then Reset, CreateEvent and SetTimer all giving zero.
    // Faults in later calls count only in worlds where this is true.
    const bool holds = !s.con_in_null && s.shell_parameters_status != 0 && s.input_reset_status == 0 &&
                       s.create_event_status == 0 && s.set_timer_status == 0;
    reach(s.con_in_null, "no keyboard");
    reach(s.shell_parameters_status == 0, "a shell");
    reach(s.shell_parameters_status >= 1 && s.shell_parameters_status <= 6, "the shell check warns");
    reach(s.input_reset_status != 0, "Reset fails");
    reach(s.create_event_status != 0, "CreateEvent fails");
    reach(s.set_timer_status != 0, "SetTimer fails");
    reach(s.wait_for_event_status != 0 && s.KeyAtWait(), "the wait fails with a key there");
    reach(s.read_key_status != 0 && s.KeyAtWait() && holds, "ReadKeyStroke fails");
    reach(s.close_event_status != 0 && holds, "CloseEvent fails");
    reach(holds && s.keys.empty(), "the timer ends it");
    // Keys typed early do not end the wait by themselves, so this world runs into the timeout
    // although the list of keys is not empty.
    reach(holds && early && !s.KeyAtWait(), "keys typed early only");
    reach(holds && early && s.KeyAtWait(), "keys typed early and one while it waits");
    reach(holds && s.keys.size() > 1 && s.KeyAtWait() && !early, "keys while it waits");
  }
  for (const char* name : {"no keyboard", "a shell", "the shell check warns", "Reset fails", "CreateEvent fails",
                           "SetTimer fails", "the wait fails with a key there", "ReadKeyStroke fails",
                           "CloseEvent fails", "the timer ends it", "keys typed early only",
                           "keys typed early and one while it waits", "keys while it waits"})
    EXPECT_TRUE(reached.count(name)) << name;
}

// An image that a firmware loads on pages only (the NX images: SectionAlignment
// a page, four pages long) gets its worlds on pages, 32-bit and 64-bit,
// still low, across 2 GiB or 4 GiB and at the very top of its space.
TEST(Generator, PageAlignedImagesLoadOnPages) {
  for (const uint32_t word : {4u, 8u}) {
    Footprint f = Sizes();
    f.image_size = 0x4000;
    f.load_alignment = 0x1000;
    f.word = word;
    // The boundary at which address arithmetic of the wrong kind breaks: bit 31 for 32-bit images,
    // the end of the low 32 bits for 64-bit ones.
    const uint64_t across = word == 8 ? 0x100000000ull : 0x80000000u;
    const uint64_t top = word == 8 ? f.address_end : 0x100000000ull;
    std::set<std::string> reached;
    for (uint64_t i = 0; i < 5000; ++i) {
      const Scenario s = Generate(5, i, f);
      ASSERT_NO_FATAL_FAILURE(ExpectPlaced(s, f, top));
      // Both comparisons are strict, so an image that only touches the boundary with its first or
      // last byte's edge does not count as lying across it.
      if (s.load_address < across && s.load_address + f.image_size > across) reached.insert("across");
      if (s.load_address + f.image_size == top) reached.insert("top");
      if (s.load_address < 0x100000) reached.insert("low");
    }
    // Compared as a whole set, so a missing shape is named in the failure output along with the
    // word size it is missing for.
    EXPECT_EQ(reached, (std::set<std::string>{"across", "top", "low"})) << word;
  }
}

// The 64-bit worlds of each 64-bit machine of the description: the same
// bounds below the end of its CPU's memory (Arch::address_end), and the
// shapes a pointer, handle or status cut to 32 bits would fail on.
class SixtyFourBitGenerator : public ::testing::TestWithParam<std::string> {};

// Runs once for each machine with a word of 8. Only the end of the address space differs between
// them, so the shapes required at the end must be reachable under each machine's limit.
TEST_P(SixtyFourBitGenerator, WorldsReachTheWholeSpace) {
  Footprint f = Sizes();
  f.word = 8;
  f.address_end = emu::ArchFor(GetParam()).address_end;
  // Pointers are twice as wide here, so the structures made of them grow: the converter's goes
  // from 12 bytes to 24.
  f.con_out = 0x78, f.loaded_image = 0x60, f.device_path_to_text = 24;
  constexpr uint64_t k4G = 0x100000000ull;
  std::set<int> bands32;
  std::set<std::string> reached;
  for (uint64_t i = 0; i < 5000; ++i) {
    Scenario s = Generate(5, i, f);
    ASSERT_NO_FATAL_FAILURE(ExpectPlaced(s, f, f.address_end));
    ASSERT_EQ(s.word, 8u);
    const Layout& l = s.layout;
    auto reach = [&](bool shape, const char* name) {
      if (shape) reached.insert(name);
    };
    // Only images that end at or below 4 GiB are counted, which keeps the band between 0 and 15.
    // It shows that the low range is still covered in full although most of the space lies above
    // it.
    if (s.load_address + f.image_size <= k4G) bands32.insert(static_cast<int>(s.load_address >> 28));
    reach(s.load_address < k4G && s.load_address + f.image_size > k4G, "image across 4 GiB");
    reach(s.load_address >= k4G, "image above 4 GiB");
    // Within the last 1 MiB of the machine's memory, a looser test than the exact end used for the
    // page-aligned images.
    reach(s.load_address + f.image_size > f.address_end - 0x100000, "image at the top");
    reach(s.load_address == 0, "image at address 0");
    reach(s.load_address % 0x1000 != 0 && s.load_address >= k4G, "unaligned image above 4 GiB");
    reach(l.firmware_data >= k4G && l.stack >= k4G && l.objects >= k4G && l.options_region >= k4G, "firmware above 4 GiB");
    reach(l.firmware_data < k4G && l.objects < k4G && l.options_region < k4G && l.stack < k4G, "firmware below 4 GiB");
    // Comparing two truth values with != means exactly one of the regions lies above 4 GiB, so
    // pointers into both cannot share their high half.
    reach((l.firmware_data >= k4G) != (l.pool >= k4G), "firmware across 4 GiB");
    for (uint64_t h : {l.image_handle, l.device_handle}) {
      reach(h >= k4G && h % 2 == 1, "odd handle above 4 GiB");
      // Such a value need not be a valid address on the machine, which is fine for a handle: it is
      // passed back and not followed.
      reach(h >> 48 != 0, "handle in the top 16 bits");
      reach(h < k4G, "32-bit handle");
    }
    for (const ScenarioEntry& e : s.config) reach(e.vendor_table >= k4G, "vendor table above 4 GiB");
    for (const InjectedFailure& x : s.failures) {
      // Bit 63 set, bits 32 to 62 clear, and something in the low half, as in 0x800000000000000E:
      // the usual form of a 64-bit error.
      reach(x.status >> 63 == 1 && (x.status & 0x7FFFFFFF00000000) == 0 && x.status != (uint64_t{1} << 63),
            "error with bit 63");
      // For example 0x100000000, which a 32-bit comparison would take for success.
      reach(x.status != 0 && static_cast<uint32_t>(x.status) == 0, "status with a clear low half");
      // The shift gives exactly 1 only if bit 31 is set and all bits above it are clear, as in
      // 0x8000000E.
      reach(x.status >> 31 == 1, "32-bit error, a warning here");
    }
    for (uint64_t v : s.output_results) reach(v >> 32 != 0, "console status above the low half");
    reach(s.exit_returns && s.exit_result >> 32 != 0, "Exit result above the low half");
  }
  EXPECT_EQ(bands32.size(), 16u);
  for (const char* name : {"image across 4 GiB", "image above 4 GiB", "image at the top", "image at address 0",
                           "unaligned image above 4 GiB",
                           "firmware above 4 GiB", "firmware below 4 GiB", "firmware across 4 GiB",
                           "odd handle above 4 GiB", "handle in the top 16 bits", "32-bit handle",
                           "vendor table above 4 GiB", "error with bit 63", "status with a clear low half",
                           "32-bit error, a warning here", "console status above the low half",
                           "Exit result above the low half"})
    EXPECT_TRUE(reached.count(name)) << name;
}

// Takes the machines from the shared description, so a 64-bit machine added there is tested
// without a change here.
std::vector<std::string> Keys64() {
  std::vector<std::string> keys;
  for (const std::string& key : emu::Keys())
    if (emu::ArchFor(key).word == 8) keys.push_back(key);
  return keys;
}

// The machine's key becomes the test's name. GoogleTest wants these names unique and made of
// letters, digits and underscores, so the keys have to keep to that.
INSTANTIATE_TEST_SUITE_P(MemoryEnds, SixtyFourBitGenerator, ::testing::ValuesIn(Keys64()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fuzz
