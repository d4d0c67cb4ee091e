// Where the fake machine keeps everything. Firmware memory (tables, stubs,
// pool) must never be written by the image; the stack and the scratch area
// are junk-filled before each run or call.
#pragma once

#include <cstdint>

namespace emu::map {

constexpr uint32_t kFirmwareData = 0x20000000;  // tables, handles, device paths
constexpr uint32_t kFirmwareDataSize = 0x10000;
constexpr uint32_t kSystemTable = kFirmwareData + 0x000;
constexpr uint32_t kBootServices = kFirmwareData + 0x100;
constexpr uint32_t kConOut = kFirmwareData + 0x200;
constexpr uint32_t kLoadedImage = kFirmwareData + 0x300;
constexpr uint32_t kDevicePathToText = kFirmwareData + 0x400;
constexpr uint32_t kImageHandle = kFirmwareData + 0x500;
constexpr uint32_t kDeviceHandle = kFirmwareData + 0x510;
constexpr uint32_t kBootPath = kFirmwareData + 0x600;
constexpr uint32_t kFilePath = kFirmwareData + 0x700;
constexpr uint32_t kConfigTable = kFirmwareData + 0x1000;
constexpr uint32_t kMaxConfigEntries = (kFirmwareDataSize - 0x1000) / 20;

constexpr uint32_t kFirmwareCode = 0x20100000;  // stub addresses, handled in C++
constexpr uint32_t kFirmwareCodeSize = 0x1000;
constexpr uint32_t kPool = 0x20200000;  // converted device path texts
constexpr uint32_t kPoolSize = 0x10000;
constexpr uint32_t kOptionsRegion = 0x20300000;  // load options end at its end; unmapped behind
constexpr uint32_t kUnmapped = 0x2F800000;       // never mapped

constexpr uint32_t kStack = 0x30000000;
constexpr uint32_t kStackSize = 0x10000;
constexpr uint32_t kEntrySp = kStack + kStackSize - 0x40;  // 8-byte aligned

constexpr uint32_t kScratch = 0x40000000;  // for direct calls: buffers, crafted tables
constexpr uint32_t kScratchSize = 0x10000;

// Load addresses for whole-image runs: low, not 64 KiB aligned, above 2 GiB
// (where EDK2 placed it with 2 GiB of RAM).
constexpr uint32_t kLoadAddresses[] = {0x00010000, 0x01234200, 0xBC759000};

}  // namespace emu::map
