// Model of the report: from the firmware's behaviour alone, what the image
// must write, which firmware calls it must make with which arguments, and
// the status it must end with. Shares no code with the image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

using Guid = std::array<uint8_t, 16>;

// A GUID in its in-memory EFI_GUID form, from its registry spelling.
Guid GuidFromText(const char* text);
std::string GuidToText(const Guid& guid);

namespace guids {
extern const Guid kDeviceTree;
extern const Guid kAcpi20;
extern const Guid kSmbios;
extern const Guid kAcpi10;
extern const Guid kSmbios3;
extern const Guid kLoadedImage;
extern const Guid kDevicePathToText;
extern const Guid kDevicePath;
extern const Guid kShellParameters;
}  // namespace guids

// A status is a UINTN with its error bit in the top bit: bit 31 for a word
// of 4 bytes, bit 63 for a word of 8.
constexpr uint64_t kEfiSuccess = 0;
constexpr uint64_t EfiError(uint32_t word, uint64_t code) { return uint64_t{1} << (8 * word - 1) | code; }
constexpr uint64_t kEfiLoadError = 1;  // error codes, for EfiError
constexpr uint64_t kEfiOutOfResources = 9;
constexpr uint64_t kEfiNotFound = 14;
// The hold's own numbers: CreateEvent's timer type, SetTimer's relative
// type, 30 s in 100 ns units, and the line it writes before it waits.
constexpr uint64_t kEvtTimer = 0x80000000;
constexpr uint64_t kTimerRelative = 2;
constexpr uint64_t kHoldTriggerTime = 300000000;
inline constexpr char kPressAnyKey[] = "Press any key to continue.\r\n";

struct ConfigEntry {
  Guid guid{};
  uint64_t vendor_table = 0;  // never read by the image: any value at all
};

// What ConvertDevicePathToText gives for one path, and what FreePool then says.
struct Conversion {
  bool returns_null = false;
  std::u16string text;
  uint64_t free_status = kEfiSuccess;
};

// The relocation tags of the image's own dynamic section, the last of
// each: the table lies at the load address plus DT_REL's (DT_RELA's) value.
// GNU ld's RISC-V links write DT_RELA 0 with an entry size, so loaded at 0
// that image reads an entry size without a table.
struct RelocationTags {
  bool has_table = false;
  uint64_t table = 0;
  uint64_t entry_size = 0;  // 0 when absent
};

// Everything the model needs to know about one firmware world. Addresses are
// the concrete values the fake firmware hands out.
struct World {
  uint32_t word = 4;  // bytes in a pointer, UINTN and EFI_STATUS: 4 or 8
  uint64_t load_address = 0;
  RelocationTags relocation;
  uint64_t image_handle = 0;
  uint64_t system_table = 0;
  uint64_t con_out = 0;
  uint32_t revision = 0;
  std::vector<ConfigEntry> config;

  uint64_t loaded_image_status = kEfiSuccess;
  uint32_t load_options_size = 0;
  uint64_t load_options = 0;             // address, 0 is NULL
  std::vector<uint8_t> load_options_bytes;  // what lies at that address

  uint64_t locate_status = kEfiSuccess;
  uint64_t device_handle = 0;
  uint64_t device_path_status = kEfiSuccess;
  uint64_t boot_path = 0;  // interface returned for the device handle, may be 0
  uint64_t file_path = 0;
  Conversion boot_conversion;
  Conversion file_conversion;

  bool output_fails = false;
  bool exit_returns = false;

  // The hold after the report, in the NX edition alone: the console's
  // keyboard (ConIn, 0 when NULL, and its WaitForKey event), the shell
  // parameters protocol on the image's handle (EFI_SUCCESS when a UEFI
  // shell started the image), each of the hold's calls' status, the event
  // CreateEvent gives, and whether a key comes while the image waits (keys
  // typed before the hold's line are dropped by its Reset).
  bool holds = false;
  uint64_t con_in = 0;
  uint64_t key_event = 0;
  uint64_t shell_parameters_status = kEfiSuccess;
  uint64_t input_reset_status = kEfiSuccess;
  uint64_t create_event_status = kEfiSuccess;
  uint64_t timer_event = 0;
  uint64_t set_timer_status = kEfiSuccess;
  uint64_t wait_for_event_status = kEfiSuccess;
  bool key_at_wait = false;
  // The bits of a BOOLEAN argument the firmware's convention defines: the
  // whole word where it widens a BOOLEAN, else the low byte (each CPU's, in
  // the harness's Arch::boolean_mask).
  uint64_t boolean_bits = ~uint64_t{0};
};

enum class CallKind {
  OutputString, HandleProtocol, LocateProtocol, ConvertDevicePathToText, FreePool, Exit,
  InputReset, ReadKeyStroke, CreateEvent, SetTimer, WaitForEvent, CloseEvent, CheckEvent
};
const char* CallKindName(CallKind kind);

// One expected firmware call. Arguments that the image chooses itself (the
// address of its interface-pointer local) are not predicted here.
struct ExpectedCall {
  CallKind kind = CallKind::OutputString;
  uint64_t arg[4] = {0, 0, 0, 0};
  // The bits of each argument that are defined: a BOOLEAN is defined in its
  // low byte only where the calling convention leaves the rest to the callee.
  uint64_t defined[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  Guid guid{};                        // HandleProtocol, LocateProtocol
  std::u16string text;                // OutputString
  std::optional<uint64_t> text_at;    // OutputString: the exact buffer, when prescribed
  bool text_from_last_conversion = false;  // OutputString of the converter's own text
  bool free_last_conversion = false;       // FreePool of the converter's own text
  // OutputString calls that together carry `text`, split as the image likes
  // (load options without a NUL): one or more calls, joined text compared.
  bool split_allowed = false;
  uint64_t trigger_time = 0;     // SetTimer
  std::vector<uint64_t> events;  // WaitForEvent: its array
};

struct Expected {
  uint32_t word = 4;               // as in the world
  std::vector<ExpectedCall> calls;
  uint64_t status = kEfiSuccess;   // given to Exit
  bool returns = false;            // the entry point returns (Exit came back)
};

// "2.3.1" for 0x0002001F.
std::u16string RevisionText(uint32_t revision);
// The UCS-2 text of load options up to their first NUL within `size` bytes;
// `terminated` tells whether such a NUL exists.
std::u16string OptionsText(const std::vector<uint8_t>& bytes, uint32_t size, bool* terminated);

Expected Predict(const World& world);

std::string Narrow(const std::u16string& text);  // for messages: non-ASCII as \uXXXX

}  // namespace fuzz
