// Compiled into the image and, unchanged, into the host's exhaustive check.
#include "report/append_decimal.h"

namespace {

// 2^88 / 10^9, rounded to nearest, split into its upper 32 and lower 28 bits.
constexpr UINT64 ScaleInteger = 0x44B82FA0;   // floor(2^60 / 10^9)
constexpr UINT64 ScaleFraction = 0x09B5A52D;  // 0.606846976 * 2^28, rounded up
// Half the weight of the tenth digit, so that X lands mid-range for Value.
constexpr UINT64 Bias = 0x225C17D0;           // floor(2^59 / 10^9)
constexpr UINT64 FractionMask = (UINT64{1} << 60) - 1;

static_assert(((ScaleInteger << 28) | ScaleFraction) == 0x044B82FA09B5A52Dull);
static_assert(ScaleFraction < (UINT64{1} << 28));

}  // namespace

void AppendDecimal(UINT32 Value, CHAR16 **Cursor) {
  // X holds (Value + 1/2) / 10^9 as a 4.60 fixed-point number.
  UINT64 X = ScaleInteger * Value + Bias + ((ScaleFraction * Value) >> 28);
  CHAR16 *Write = *Cursor;
  // Ten digit steps in all. Leading zeros are skipped, never the last digit,
  // so that 0 shows as "0"; a zero digit leaves no integer bits to mask off.
  int Steps = 10;
  while (Steps > 1 && (X >> 60) == 0) {
    X *= 10;
    --Steps;
  }
  do {
    *Write++ = static_cast<CHAR16>(u'0' + static_cast<UINT32>(X >> 60));
    X = (X & FractionMask) * 10;
  } while (--Steps != 0);
  *Write = 0;
  *Cursor = Write;
}
