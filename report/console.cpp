#include "report/console.h"

#include "report/saved.h"

// In a section of its own, which the link places where the texts belong.
__attribute__((section(".rodata.fixed_texts"))) constexpr FixedTextTable FixedTexts{};

constexpr UINTN LineEndUnit = static_cast<UINTN>(FixedText::LineEnd) / sizeof(CHAR16);
static_assert(static_cast<UINTN>(FixedText::Greeting) == 0);
static_assert(FixedTexts.Greeting[LineEndUnit] == u'\r' && FixedTexts.Greeting[LineEndUnit + 1] == u'\n' &&
              FixedTexts.Greeting[LineEndUnit + 2] == 0);

// Kept out of line: the fixed texts branch into it instead of holding a copy.
__attribute__((noinline)) void WriteText(const CHAR16 *Text) {
  SavedConOut->OutputString(SavedConOut, Text);
}

void WriteFixedText(FixedText Text) {
  const UINT8 *Table = reinterpret_cast<const UINT8 *>(&FixedTexts);
  WriteText(reinterpret_cast<const CHAR16 *>(Table + static_cast<UINTN>(Text)));
}
