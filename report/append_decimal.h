#pragma once

#include "firmware/efi_types.h"

// Writes Value in decimal at *Cursor, then a NUL, and leaves *Cursor on that
// NUL. The caller provides room for 11 units. Multiplies only, never divides.
void AppendDecimal(UINT32 Value, CHAR16 **Cursor);
