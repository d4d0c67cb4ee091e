#include "report/console.h"

#include "report/saved.h"

void WriteText(const CHAR16 *Text) { SavedConOut->OutputString(SavedConOut, Text); }
