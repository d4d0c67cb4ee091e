// Where the fake machine keeps everything. Firmware memory (tables, stubs,
// pool, load options) must never be written by the image; the stack and the
// scratch area are junk-filled before each run or call.
#pragma once

#include <cstdint>

namespace emu::map {

// The firmware's objects sit at fixed offsets from one base; the default
// base is low, a high one (above 4 GiB, AArch64 only) shows a pointer or
// handle cut to 32 bits.
struct Places {
  uint64_t base;
  uint64_t system_table, boot_services, con_out, loaded_image, device_path_to_text;
  uint64_t image_handle, device_handle, boot_path, file_path, config_table;
  uint64_t firmware_code;  // stub addresses, served in C++
  uint64_t pool;           // converted device path texts
  uint64_t options_region; // load options end at its end; unmapped behind
  uint64_t unmapped;       // never mapped
  uint64_t end;            // everything above lies below this

  static constexpr Places At(uint64_t base) {
    return {base,
            base + 0x000, base + 0x200, base + 0x400, base + 0x500, base + 0x600,
            base + 0x700, base + 0x710, base + 0x800, base + 0x900, base + 0x1000,
            base + 0x100000, base + 0x200000, base + 0x300000, base + 0xF800000, base + 0x10000000};
  }
};

constexpr uint64_t kFirmwareData = 0x20000000;  // the default base
constexpr uint32_t kFirmwareDataSize = 0x10000;
constexpr uint32_t kFirmwareCodeSize = 0x1000;
constexpr uint32_t kPoolSize = 0x10000;
constexpr Places kLow = Places::At(kFirmwareData);
// Where EDK2 with 4 GiB of RAM put its configuration table, rounded down.
constexpr Places kHigh = Places::At(0x13FF00000);

// The default placement by name, as most tests use it.
constexpr uint64_t kSystemTable = kLow.system_table;
constexpr uint64_t kBootServices = kLow.boot_services;
constexpr uint64_t kConOut = kLow.con_out;
constexpr uint64_t kLoadedImage = kLow.loaded_image;
constexpr uint64_t kDevicePathToText = kLow.device_path_to_text;
constexpr uint64_t kImageHandle = kLow.image_handle;
constexpr uint64_t kDeviceHandle = kLow.device_handle;
constexpr uint64_t kBootPath = kLow.boot_path;
constexpr uint64_t kFilePath = kLow.file_path;
constexpr uint64_t kConfigTable = kLow.config_table;
constexpr uint64_t kFirmwareCode = kLow.firmware_code;
constexpr uint64_t kPool = kLow.pool;
constexpr uint64_t kOptionsRegion = kLow.options_region;
constexpr uint64_t kUnmapped = kLow.unmapped;

constexpr uint64_t kStack = 0x30000000;
constexpr uint32_t kStackSize = 0x10000;
constexpr uint64_t kEntrySp = kStack + kStackSize - 0x40;  // 16-byte aligned

constexpr uint64_t kScratch = 0x40000000;  // for direct calls: buffers, crafted tables
constexpr uint32_t kScratchSize = 0x10000;

// Load addresses for whole-image runs: low, not 64 KiB aligned, above 2 GiB
// (where EDK2 placed the 32-bit image with 2 GiB of RAM).
constexpr uint64_t kLoadAddresses[] = {0x00010000, 0x01234200, 0xBC759000};
// For AArch64: low, not page-aligned, above 4 GiB (where EDK2 placed it with
// 4 GiB of RAM).
constexpr uint64_t kAarch64LoadAddresses[] = {0x00010000, 0x5C743200, 0x13C743000};

}  // namespace emu::map
