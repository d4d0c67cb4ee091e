// GUIDs as the firmware stores them (EFI_GUID: little-endian Data1..Data3,
// then eight bytes as written), written here from the registry spellings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace emu {

using Guid = std::array<uint8_t, 16>;

// "8868e871-e4f1-11d3-bc22-0080c73c8881" to its 16 bytes in memory; throws on a bad spelling.
Guid ParseGuid(std::string_view text);
std::string FormatGuid(const Guid& guid);
// The same GUID with one bit flipped, bit 0..127 counted from byte 0's low bit.
Guid FlipBit(Guid guid, unsigned bit);

namespace guids {
extern const Guid kDeviceTree;
extern const Guid kAcpi20;
extern const Guid kSmbios;
extern const Guid kAcpi10;
extern const Guid kSmbios3;
extern const Guid kLoadedImage;
extern const Guid kDevicePathToText;
extern const Guid kDevicePath;
}  // namespace guids

}  // namespace emu
