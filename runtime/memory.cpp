// Built with -fno-builtin: otherwise the compiler may turn these very loops
// back into calls to memset or memmove.
#include "runtime/memory.h"

extern "C" int memcmp(const void *First, const void *Second, size_t Count) {
  const unsigned char *A = static_cast<const unsigned char *>(First);
  const unsigned char *B = static_cast<const unsigned char *>(Second);
  for (size_t Index = 0; Index != Count; ++Index) {
    int Difference = static_cast<int>(A[Index]) - static_cast<int>(B[Index]);
    if (Difference != 0) {
      return Difference;
    }
  }
  return 0;
}

// Upwards when the destination is at or below the source, else downwards:
// chosen on the addresses alone, which makes every overlap copy correctly.
extern "C" void *memmove(void *Destination, const void *Source, size_t Count) {
  unsigned char *To = static_cast<unsigned char *>(Destination);
  const unsigned char *From = static_cast<const unsigned char *>(Source);
  if (reinterpret_cast<size_t>(To) <= reinterpret_cast<size_t>(From)) {
    for (size_t Index = 0; Index < Count; ++Index) {
      To[Index] = From[Index];
    }
  } else {
    for (size_t Index = Count; Index > 0; --Index) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

// memmove under a second name; compiles to a plain branch into it.
extern "C" void *memcpy(void *Destination, const void *Source, size_t Count) {
  return memmove(Destination, Source, Count);
}

extern "C" void *memset(void *Destination, int Value, size_t Count) {
  unsigned char *To = static_cast<unsigned char *>(Destination);
  // Counted down to zero: one store, one decrement and one branch per byte.
  if (Count != 0) {
    do {
      *To++ = static_cast<unsigned char>(Value);
    } while (--Count != 0);
  }
  return Destination;
}
