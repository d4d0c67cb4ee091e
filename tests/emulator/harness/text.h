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

// Little-endian code units, without a NUL.
inline std::vector<uint8_t> Units(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t u : text) out.insert(out.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
  return out;
}

}  // namespace emu
