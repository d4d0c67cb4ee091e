// How the fake firmware behaves in one run. The defaults are a healthy
// firmware: revision 2.70, ACPI 2.0 and SMBIOS tables, no load options, every
// call succeeding, both device paths converted and freed, a keyboard nobody
// presses, the boot manager (no shell) starting the image, Exit ending the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guid.h"
#include "memory_map.h"
#include "status.h"

namespace emu {

struct ConfigEntry {
  Guid guid{};
  uint64_t vendor_table = 0;  // any value: the image must not read it
};

// One key reaching the console: after the image's first `after_outputs`
// OutputString calls (0: before the greeting), or unset, while the image
// waits for it (at WaitForEvent), as a person pressing a key would.
// The firmware keeps keys in order until they are read or a Reset drops them.
struct KeyStroke {
  std::optional<uint32_t> after_outputs;
  uint16_t scan_code = 0;
  char16_t unicode_char = u' ';
};

// What ConvertDevicePathToText makes of one path, and what FreePool then says.
struct Conversion {
  bool returns_null = false;
  std::u16string text;  // placed in the fake pool, NUL-terminated; may be empty
  uint64_t free_status = status::kSuccess;
};

// Statuses are spelled with the error bit in bit 63 (status.h); the fake
// gives them to the image in its width. 32-bit spellings are taken as well.
struct FirmwareConfig {
  // Where tables, handles, protocol interfaces, stubs, pool, load options,
  // stack and scratch are placed: the fixed map unless a run moves it
  // (map::kHigh puts the firmware above 4 GiB for a 64-bit image).
  MemoryLayout layout;
  uint32_t revision = 0x00020046;  // Hdr.Revision, 2.70
  std::vector<ConfigEntry> config_tables = {{guids::kAcpi20, 0x2F000000}, {guids::kSmbios, 0x2F001000}};
  // ConfigurationTable pointer; unset means the placed array, or an unmapped
  // address when there are no entries, so that reading it fails the test.
  std::optional<uint64_t> config_table_pointer;

  uint64_t loaded_image_status = status::kSuccess;  // HandleProtocol(image handle, loaded image)
  // Load options: `load_options_bytes` are placed so that they end exactly at
  // the end of a mapped region with unmapped memory behind it; the pointer is
  // their first byte (the region's end when there are none). Any read at or
  // past pointer + size, or before the pointer, fails the test.
  std::vector<uint8_t> load_options_bytes;
  uint32_t load_options_size = 0;
  bool load_options_null = true;
  // The options start at an odd address: after an even count of bytes one
  // junk byte, outside LoadOptionsSize, stands before the unmapped boundary.
  bool load_options_odd_start = false;
  bool device_handle_null = false;
  bool file_path_null = false;

  uint64_t locate_status = status::kSuccess;       // LocateProtocol(device path to text)
  uint64_t device_path_status = status::kSuccess;  // HandleProtocol(device handle, device path)
  bool boot_path_null = false;  // that HandleProtocol succeeds with a NULL interface

  Conversion boot_conversion{false, u"VenHw(93E34C7E-B50E-11DF-9223-2443DFD72085,00)", status::kSuccess};
  Conversion file_conversion{false, u"\\EFI\\BOOT\\BOOTARM.EFI", status::kSuccess};
  // Every conversion returns the same pool buffer, as a firmware that reuses
  // one would: the second text overwrites the first once it is freed.
  bool conversions_share_buffer = false;

  // OutputString returns this on every call (the image must not care).
  uint64_t output_status = status::kSuccess;
  // When not empty, OutputString call i returns output_results[i % size]
  // instead: a console that fails on some calls only.
  std::vector<uint64_t> output_results;
  // Every byte of the firmware's memory that no field holds (padding after
  // a UINT32 on 64-bit, gaps between objects, the headers' CRC32), the pool,
  // the options region around the options, the stack and the scratch area
  // are junk from this seed, so that a field read at the wrong width shows.
  uint32_t junk_seed = 0;
  // Zeros there instead, in the firmware's memory only: the fake as it was
  // before the junk, for the check that shows what the junk catches.
  bool zero_padding = false;

  // The console's keyboard: ConIn NULL in the system table, the keys that
  // come and when, and each of its calls' status (ReadKeyStroke's when a key
  // waits: with none it says EFI_NOT_READY).
  bool con_in_null = false;
  std::vector<KeyStroke> keys;
  uint64_t input_reset_status = status::kSuccess;
  uint64_t read_key_status = status::kSuccess;
  // HandleProtocol(image handle, shell parameters): EFI_SUCCESS, with an
  // interface, when a UEFI shell started the image; what EDK2 says when none did.
  uint64_t shell_parameters_status = status::kUnsupported;
  // The event services: what each returns. A relative timer set with success
  // has fired by the time a wait has no key left to end it.
  uint64_t create_event_status = status::kSuccess;
  uint64_t set_timer_status = status::kSuccess;
  uint64_t wait_for_event_status = status::kSuccess;
  uint64_t close_event_status = status::kSuccess;

  bool exit_returns = false;  // Exit comes back to the image instead of ending the run
  uint64_t exit_result = status::kSuccess;  // what Exit returns when it comes back

  // Convenience: options holding `text`, with its NUL when `with_nul`.
  void SetLoadOptionsText(const std::u16string& text, bool with_nul);
  void SetLoadOptions(std::vector<uint8_t> bytes, uint32_t size);
};

}  // namespace emu
