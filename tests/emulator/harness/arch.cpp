#include "arch.h"

namespace emu {

// For 4-byte words, folds bit 63 or 31 into bit 31: 0x8000000000000002 becomes 0x80000002.
uint64_t Arch::Status(uint64_t status) const {
  if (word == 8) return status;
  const uint64_t error = status >> 63 | (status >> 31 & 1);
  return (status & 0x7FFFFFFFu) | error << 31;
}

}  // namespace emu
