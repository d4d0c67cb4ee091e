/*
 * Spells GUIDs as lower-case text and derives near misses from them.
 */
#include "guid.h"

#include <cstdio>

namespace emu {

std::string FormatGuid(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

Guid FlipBit(Guid guid, unsigned bit) {
  // Bit 10 is bit 2 of byte 1; bit 128 wraps to byte 0.
  guid[(bit / 8) % 16] ^= static_cast<uint8_t>(1u << (bit % 8));
  return guid;
}

}  // namespace emu
