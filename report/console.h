#pragma once

#include "firmware/efi_types.h"
#include "report/fixed_texts.h"

// One piece of text, one OutputString call; the result is never examined.
void WriteText(const CHAR16 *Text);
// The same for one of the report's own texts.
void WriteFixedText(FixedText Text);
