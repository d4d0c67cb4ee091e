// Where the fake machine keeps everything. Firmware memory (tables, stubs,
// pool, load options) must never be written by the image; the stack and the
// scratch area are junk-filled before each run or call.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace emu::map {

// The default places: the firmware data region holds the tables and the
// objects at fixed offsets, sized for the 64-bit layouts.
constexpr uint64_t kFirmwareData = 0x20000000;  // tables, handles, device paths
constexpr uint32_t kFirmwareDataSize = 0x10000;
constexpr uint32_t kSystemTableOffset = 0x000;
constexpr uint32_t kBootServicesOffset = 0x200;  // 24 + 44 words: 376 bytes on 64-bit
constexpr uint32_t kConfigTableOffset = 0x1000;
constexpr uint64_t kSystemTable = kFirmwareData + kSystemTableOffset;
constexpr uint64_t kBootServices = kFirmwareData + kBootServicesOffset;
constexpr uint64_t kConOut = kFirmwareData + 0x400;
constexpr uint64_t kConIn = kFirmwareData + 0xB00;
constexpr uint64_t kLoadedImage = kFirmwareData + 0x500;
constexpr uint64_t kDevicePathToText = kFirmwareData + 0x600;
constexpr uint64_t kImageHandle = kFirmwareData + 0x700;
constexpr uint64_t kDeviceHandle = kFirmwareData + 0x710;
constexpr uint64_t kBootPath = kFirmwareData + 0x800;
constexpr uint64_t kFilePath = kFirmwareData + 0x900;
constexpr uint64_t kConfigTable = kFirmwareData + kConfigTableOffset;

constexpr uint64_t kFirmwareCode = 0x20100000;  // stub addresses, served in C++
constexpr uint32_t kFirmwareCodeSize = 0x1000;
constexpr uint64_t kPool = 0x20200000;  // converted device path texts
constexpr uint32_t kPoolSize = 0x10000;
constexpr uint64_t kOptionsRegion = 0x20300000;  // load options end at its end; unmapped behind
constexpr uint64_t kUnmapped = 0x2F800000;       // never mapped

constexpr uint64_t kStack = 0x30000000;
constexpr uint32_t kStackSize = 0x10000;
constexpr uint64_t kEntrySp = kStack + kStackSize - 0x40;  // 16-byte aligned

constexpr uint64_t kScratch = 0x40000000;  // for direct calls: buffers, crafted tables
constexpr uint32_t kScratchSize = 0x10000;

// Bytes each firmware object needs where it is placed on its own, for a word
// of 4 or 8 bytes: the console protocol with its 24-byte mode behind it, the
// loaded image protocol, the device path to text protocol, the console's
// input protocol.
struct InterfaceBytes {
  uint32_t con_out_mode;  // where the mode lies, from the protocol
  uint32_t con_out, loaded_image, device_path_to_text, con_in;
};
constexpr InterfaceBytes kInterfaceBytes32{0x40, 0x58, 0x40, 12, 12};
constexpr InterfaceBytes kInterfaceBytes64{0x60, 0x78, 0x60, 24, 24};
constexpr const InterfaceBytes& InterfaceBytesFor(uint32_t word) { return word == 8 ? kInterfaceBytes64 : kInterfaceBytes32; }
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
// byte-packed and may sit at any address; handles and events are opaque
// values that need not point at memory (the events the firmware gives out,
// and the shell parameters interface the image must not read, lie on the
// `unmapped` page).
struct MemoryLayout {
  uint64_t firmware_data = map::kFirmwareData;  // system table, boot services, configuration table
  uint64_t firmware_code = map::kFirmwareCode;
  uint64_t pool = map::kPool;
  uint64_t options_region = map::kOptionsRegion;
  uint64_t unmapped = map::kUnmapped;
  uint64_t stack = map::kStack;
  uint64_t scratch = map::kScratch;
  uint64_t objects = 0;  // when set, kObjectsSize bytes mapped there, holding objects below
  // SP as the firmware calls the entry point lies this many bytes below
  // entry_sp(), before any return address is pushed: a multiple of what the
  // firmware keeps SP aligned to, below the alignment at its own calls, so 0
  // but on IA32 (0, 4, 8 or 12). Direct calls of the image's own routines
  // are always made at entry_sp().
  uint32_t entry_sp_skew = 0;

  uint64_t con_out = map::kConOut;
  uint64_t con_in = map::kConIn;
  uint64_t loaded_image = map::kLoadedImage;
  uint64_t device_path_to_text = map::kDevicePathToText;
  uint64_t boot_path = map::kBootPath;
  uint64_t file_path = map::kFilePath;
  uint64_t image_handle = map::kImageHandle;
  uint64_t device_handle = map::kDeviceHandle;

  constexpr uint64_t system_table() const { return firmware_data + map::kSystemTableOffset; }
  constexpr uint64_t boot_services() const { return firmware_data + map::kBootServicesOffset; }
  constexpr uint64_t config_table() const { return firmware_data + map::kConfigTableOffset; }
  constexpr bool InStack(uint64_t address) const { return address >= stack && address < stack + map::kStackSize; }
  constexpr uint64_t entry_sp() const { return stack + map::kStackSize - 0x40; }  // 16-byte aligned
  constexpr uint64_t entry_return() const { return firmware_code + 0x800; }  // LR for the entry point
  constexpr uint64_t call_return() const { return firmware_code + 0x804; }   // LR for direct calls
  constexpr uint64_t key_event() const { return unmapped + 0x10; }          // ConIn's WaitForKey
  // CreateEvent's n-th, counted from 0.
  constexpr uint64_t created_event(uint32_t n) const { return unmapped + 0x100 + 0x10 * n; }
  constexpr uint64_t shell_parameters() const { return unmapped + 0x800; }

  // The default map with every firmware region and object moved by the same
  // distance to `base`; stack and scratch stay where they are.
  static constexpr MemoryLayout FirmwareAt(uint64_t base) {
    MemoryLayout l;
    const uint64_t d = base - map::kFirmwareData;
    for (uint64_t* a : {&l.firmware_data, &l.firmware_code, &l.pool, &l.options_region, &l.unmapped, &l.con_out,
                        &l.con_in, &l.loaded_image, &l.device_path_to_text, &l.boot_path, &l.file_path,
                        &l.image_handle, &l.device_handle})
      *a += d;
    return l;
  }
};

namespace map {
// Presets: the default map, and the firmware above 4 GiB (at the megabyte
// where EDK2 with 4 GiB of RAM put its configuration table), so that a
// pointer or handle cut to 32 bits shows on a 64-bit image.
constexpr MemoryLayout kLow{};
constexpr MemoryLayout kHigh = MemoryLayout::FirmwareAt(0x13FF00000);
static_assert(kHigh.unmapped > 0x100000000 && kHigh.firmware_data > 0x100000000);
}  // namespace map

}  // namespace emu
