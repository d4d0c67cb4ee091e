// Small spellings the harness and its tests share: numbers for messages,
// and UCS-2 text as the bytes firmware memory holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace emu {

// At least eight hex digits: "0x0000002a", "0x13ff00000".
inline std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(value));
  return buf;
}

// The junk byte at `address`: a product stepping by kJunkFactor from byte
// to byte, offset by the seed, and never zero, so that it reads as no NUL
// and no NULL. Junk fills the stack, the scratch area and every byte of the
// firmware's memory that no field of its holds.
constexpr uint32_t kJunkFactor = 0x9E3779B1u;
constexpr uint8_t kJunkForZero = 0x5A;
inline uint8_t JunkByte(uint64_t address, uint32_t seed) {
  const uint8_t v = static_cast<uint8_t>((static_cast<uint32_t>(address) * kJunkFactor + seed) >> 24);
  return v != 0 ? v : kJunkForZero;
}

// `size` junk bytes from `begin`.
inline std::vector<uint8_t> Junk(uint64_t begin, uint64_t size, uint32_t seed) {
  std::vector<uint8_t> junk(size);
  uint32_t x = static_cast<uint32_t>(begin) * kJunkFactor + seed;
  for (uint8_t& b : junk) {
    const uint8_t v = static_cast<uint8_t>(x >> 24);
    b = v != 0 ? v : kJunkForZero;
    x += kJunkFactor;
  }
  return junk;
}

// Little-endian code units, without a NUL.
inline std::vector<uint8_t> Units(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t u : text) out.insert(out.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
  return out;
}

}  // namespace emu
