// Built with -fno-builtin: otherwise the compiler may turn these very loops
// back into calls to memset or memmove.
#include "runtime/memory.h"

extern "C" int memcmp(const void *First, const void *Second, UINTN Count) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (UINTN Index = 0; Index != Count; ++Index) {
    int Difference = static_cast<int>(A[Index]) - static_cast<int>(B[Index]);
    if (Difference != 0) {
      return Difference;
    }
  }
  return 0;
}

// Upwards when the destination is at or below the source, else downwards:
// chosen on the addresses alone, which makes every overlap copy correctly.
extern "C" void *memmove(void *Destination, const void *Source, UINTN Count) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (reinterpret_cast<UINTN>(To) <= reinterpret_cast<UINTN>(From)) {
    for (UINTN Index = 0; Index < Count; ++Index) {
      To[Index] = From[Index];
    }
  } else {
    for (UINTN Index = Count; Index > 0; --Index) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

// memmove under a second name; compiles to a plain branch into it.
extern "C" void *memcpy(void *Destination, const void *Source, UINTN Count) {
  return memmove(Destination, Source, Count);
}

extern "C" void *memset(void *Destination, int Value, UINTN Count) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  // Counted down to zero: one store, one decrement and one branch per byte.
  if (Count != 0) {
    do {
      *To++ = static_cast<UINT8>(Value);
    } while (--Count != 0);
  }
  return Destination;
}
