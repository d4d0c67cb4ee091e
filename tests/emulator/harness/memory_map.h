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

// Bytes each firmware object needs where it is placed on its own.
constexpr uint32_t kConOutBytes = 0x58;        // the protocol, then its mode at +0x40
constexpr uint32_t kLoadedImageBytes = 0x40;
constexpr uint32_t kDevicePathToTextBytes = 12;
constexpr uint32_t kBootPathBytes = 24;
constexpr uint32_t kFilePathBytes = 14;
constexpr uint32_t kObjectsSize = 0x8000;  // a region that can give each object a page of its own

}  // namespace emu::map

namespace emu {

// Where one run's firmware puts its memory and what values its handles have.
// The defaults are the fixed map above; a run may move every part of it, so
// that the image can be loaded anywhere and can rely on no address of the
// firmware's. Region bases are page-aligned; the page after the options
// region and the `unmapped` page stay unmapped. The interfaces (console,
// loaded image, device path to text) are naturally aligned; device paths are
// byte-packed and may sit at any address; handles are opaque values that
// need not point at memory.
struct MemoryLayout {
  uint32_t firmware_data = map::kFirmwareData;  // system table, boot services, configuration table
  uint32_t firmware_code = map::kFirmwareCode;
  uint32_t pool = map::kPool;
  uint32_t options_region = map::kOptionsRegion;
  uint32_t unmapped = map::kUnmapped;
  uint32_t stack = map::kStack;
  uint32_t scratch = map::kScratch;
  uint32_t objects = 0;  // when set, kObjectsSize bytes mapped there, holding objects below

  uint32_t con_out = map::kConOut;
  uint32_t loaded_image = map::kLoadedImage;
  uint32_t device_path_to_text = map::kDevicePathToText;
  uint32_t boot_path = map::kBootPath;
  uint32_t file_path = map::kFilePath;
  uint32_t image_handle = map::kImageHandle;
  uint32_t device_handle = map::kDeviceHandle;

  uint32_t system_table() const { return firmware_data; }
  uint32_t boot_services() const { return firmware_data + 0x100; }
  uint32_t entry_sp() const { return stack + map::kStackSize - 0x40; }
  uint32_t entry_return() const { return firmware_code + 0x800; }  // LR for the entry point
  uint32_t call_return() const { return firmware_code + 0x804; }   // LR for direct calls
};

}  // namespace emu
