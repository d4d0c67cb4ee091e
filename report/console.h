#pragma once

#include "firmware/efi_types.h"

// One piece of text, one OutputString call; the result is never examined.
void WriteText(const CHAR16 *Text);
