#include "guid.h"

#include <cstdio>
#include <stdexcept>

namespace emu {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Guid ParseGuid(std::string_view text) {
  // The registry form is big-endian per group; EFI_GUID keeps the first three
  // groups as little-endian integers and the last eight bytes as written.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw std::invalid_argument("bad GUID spelling: " + std::string(text));
  }
  uint8_t raw[16];
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad GUID digit: " + std::string(text));
    raw[out++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  Guid g{};
  g[0] = raw[3], g[1] = raw[2], g[2] = raw[1], g[3] = raw[0];
  g[4] = raw[5], g[5] = raw[4];
  g[6] = raw[7], g[7] = raw[6];
  for (int i = 8; i < 16; ++i) g[i] = raw[i];
  return g;
}

std::string FormatGuid(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

Guid FlipBit(Guid guid, unsigned bit) {
  guid[(bit / 8) % 16] ^= static_cast<uint8_t>(1u << (bit % 8));
  return guid;
}

namespace guids {
const Guid kDeviceTree = ParseGuid("b1b621d5-f19c-41a5-830b-d9152c69aae0");
const Guid kAcpi20 = ParseGuid("8868e871-e4f1-11d3-bc22-0080c73c8881");
const Guid kSmbios = ParseGuid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
const Guid kAcpi10 = ParseGuid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
const Guid kSmbios3 = ParseGuid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
const Guid kLoadedImage = ParseGuid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
const Guid kDevicePathToText = ParseGuid("8b843e20-8132-4852-90cc-551a4e4a7f1c");
const Guid kDevicePath = ParseGuid("09576e91-6d3f-11d2-8e39-00a0c969723b");
}  // namespace guids

}  // namespace emu
