// GUIDs as the firmware stores them (EFI_GUID: little-endian Data1..Data3,
// then eight bytes as written), written here from the registry spellings.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace emu {

using Guid = std::array<uint8_t, 16>;

namespace detail {
constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
}  // namespace detail

// "8868e871-e4f1-11d3-bc22-0080c73c8881" to its 16 bytes in memory; throws on
// a bad spelling. Constexpr, so that tables of cases may use the constants
// below during static initialisation.
constexpr Guid ParseGuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw std::invalid_argument("bad GUID spelling");
  }
  uint8_t raw[16] = {};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    const int hi = detail::HexDigit(text[i]), lo = detail::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad GUID digit");
    raw[out++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // The first three groups are little-endian integers, the last eight bytes as written.
  return Guid{raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
              raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}
std::string FormatGuid(const Guid& guid);
// The same GUID with one bit flipped, bit 0..127 counted from byte 0's low bit.
Guid FlipBit(Guid guid, unsigned bit);

namespace guids {
inline constexpr Guid kDeviceTree = ParseGuid("b1b621d5-f19c-41a5-830b-d9152c69aae0");
inline constexpr Guid kAcpi20 = ParseGuid("8868e871-e4f1-11d3-bc22-0080c73c8881");
inline constexpr Guid kSmbios = ParseGuid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
inline constexpr Guid kAcpi10 = ParseGuid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
inline constexpr Guid kSmbios3 = ParseGuid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
inline constexpr Guid kLoadedImage = ParseGuid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
inline constexpr Guid kDevicePathToText = ParseGuid("8b843e20-8132-4852-90cc-551a4e4a7f1c");
inline constexpr Guid kDevicePath = ParseGuid("09576e91-6d3f-11d2-8e39-00a0c969723b");
inline constexpr Guid kShellParameters = ParseGuid("752f3136-4e16-4fdc-a22a-e5f46812f4ca");
}  // namespace guids

}  // namespace emu
