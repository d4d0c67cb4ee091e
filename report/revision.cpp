#include "report/append_decimal.h"
#include "report/console.h"
#include "report/saved.h"
#include "report/stages.h"
#include "runtime/memory.h"

// Widest text: 65535.6553.5 (twelve units) and its NUL.
constexpr UINTN RevisionTextUnits = 13;

// The minor's decimal digits carry two levels: minor / 10, then minor % 10
// unless it is 0. The minor is written padded to two digits, and its last
// digit then either ends the text or moves one place right behind a dot:
//   2.0x1F: "2." "31" -> "2.31", last '1' moves -> "2.3.1"
//   2.0x46: "2." "70" -> "2.70", last '0' becomes the NUL -> "2.7"
//   2.0x05: "2." "0" "5" -> "2.05", last '5' moves -> "2.0.5"
void ReportRevision() {
  CHAR16 RevisionText[RevisionTextUnits];
  // The last-digit rule relies on this fill for the text's terminator.
  memset(RevisionText, 0, sizeof(RevisionText));

  UINT32 Revision = SavedSystemTable->Hdr.Revision;
  UINT32 Minor = Revision & 0xFFFF;
  CHAR16 *Cursor = RevisionText;
  AppendDecimal(Revision >> 16, &Cursor);
  *Cursor++ = u'.';
  if (Minor < 10) {
    *Cursor++ = u'0';
  }
  AppendDecimal(Minor, &Cursor);

  CHAR16 LastDigit = Cursor[-1];
  if (LastDigit == u'0') {
    Cursor[-1] = 0;
  } else {
    Cursor[0] = LastDigit;
    Cursor[-1] = u'.';
  }

  WriteFixedText(FixedText::RunningOnUefi);
  WriteText(RevisionText);
  WriteFixedText(FixedText::LineEnd);
}
