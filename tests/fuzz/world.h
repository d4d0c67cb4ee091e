// Seeded random firmware worlds. A world is a pure function of (seed, index),
// so any one of them can be replayed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_map.h"
#include "model.h"

namespace fuzz {

// splitmix64: tiny, fast, and good enough to drive a generator.
class Rng {
 public:
  explicit Rng(uint64_t state) : state_(state) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t U32() { return static_cast<uint32_t>(Next() >> 32); }
  // Uniform in [lo, hi], both included.
  uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); }
  bool Chance(unsigned percent) { return Next() % 100 < percent; }

 private:
  uint64_t state_;
};

uint64_t WorldState(uint64_t seed, uint64_t index);

enum class VendorTableKind { Null, Random, Unmapped };

struct ScenarioEntry {
  Guid guid{};
  VendorTableKind kind = VendorTableKind::Null;
  uint64_t vendor_table = 0;
};

enum class OptionsShape {
  None,              // size 0, NULL
  NullWithSize,      // size > 0, NULL
  ZeroSizeWithPointer,
  Terminated,        // text, its NUL, and the size ends there
  TerminatedWithTail,  // text, NUL, then bytes that must not show
  Unterminated,      // no NUL within the size: the watched end of memory is the size
  FirstUnitNul,
  RandomBytes,       // any units; a 0 unit inside them is a NUL
  Truncated,         // text and NUL in memory, but the size ends before the NUL
};
const char* OptionsShapeName(OptionsShape shape);

// The ways the boot-image stage can be made to end early.
enum class Failure { None, LoadedImage, Locate, NoDeviceHandle, DevicePath, BootConvert, BootFree, FileConvert, FileFree };
constexpr int kFailurePoints = 8;  // every Failure but None
const char* FailureName(Failure failure);

struct InjectedFailure {
  Failure at = Failure::None;
  uint64_t status = 0;  // the status of the failing call, where it has one
};

// Where the fake firmware puts its memory in one world, and its handles:
// the harness's own MemoryLayout, which the fake takes as it is. For a
// 32-bit image everything lies in the 32-bit space; for a 64-bit one
// anywhere below the end of its memory, above 4 GiB in some worlds. Regions
// are page-aligned and overlap neither each other nor the image's pages;
// each interface and device path has a page of its own in the objects
// region; handles are opaque values on no mapped page; entry_sp_skew is
// drawn where the firmware keeps SP less aligned than at its own calls (IA32).
using Layout = emu::MemoryLayout;

// What the fake firmware maps besides the image, in bytes: the generator
// places every part of it per world.
struct Footprint {
  uint32_t word = 4;  // the image's pointer width: 4 draws 32-bit worlds, 8 draws 64-bit ones
  // A 64-bit world's end of memory: the first address the CPU cannot reach
  // (the harness's Arch::address_end).
  uint64_t address_end = uint64_t{1} << 48;
  uint32_t image_size = 0;
  // The image loads at multiples of this (its SectionAlignment, 0x200 at
  // least: emu::Image::LoadAlignment); besides, half the worlds put it on a page.
  uint32_t load_alignment = 0x200;
  uint32_t data = 0, code = 0, pool = 0, options = 0, stack = 0, scratch = 0, objects = 0;  // page multiples
  uint32_t con_out = 0, loaded_image = 0, device_path_to_text = 0, boot_path = 0, file_path = 0;  // at most a page
  uint32_t con_in = 0;  // likewise
  // The skews the firmware may enter the image with, one drawn per world
  // when there are several.
  std::vector<uint32_t> entry_sp_skews = {0};
  // The bits of a BOOLEAN argument the CPU's convention defines.
  uint64_t boolean_bits = ~uint64_t{0};
  RelocationTags relocation;  // the image's own
  // The image holds the report after it (the NX edition).
  bool holds = false;
};

// A key that reaches the console: early, after the image's first
// `after_outputs` OutputString calls (at most four, all of them before any
// report line can end it, so before the hold's line), or while it waits.
struct ScenarioKey {
  std::optional<uint32_t> after_outputs;
  uint16_t scan_code = 0;
  char16_t unicode_char = 0;
};

struct Scenario {
  uint64_t seed = 0;
  uint64_t index = 0;

  uint32_t word = 4;
  uint64_t boolean_bits = ~uint64_t{0};  // as the footprint gives it
  RelocationTags relocation;              // likewise
  uint64_t load_address = 0;
  Layout layout;
  uint32_t revision = 0;
  std::vector<ScenarioEntry> config;

  OptionsShape options_shape = OptionsShape::None;
  uint32_t options_size = 0;
  bool options_null = true;
  std::vector<uint8_t> options_bytes;  // all bytes mapped at the pointer; reading past them is a fault
  bool options_odd_start = false;      // the pointer is odd even when the bytes are of even count

  std::vector<InjectedFailure> failures;  // distinct points; the first one met ends the report
  bool boot_path_null = false;  // a NULL boot path returned with success
  bool file_path_null = false;
  std::u16string boot_text;
  std::u16string file_text;

  bool conversions_share_buffer = false;  // both conversions return the same pointer

  // What OutputString call i returns: output_results[i % size]; empty is
  // EFI_SUCCESS always, one failing status a console that always fails.
  std::vector<uint64_t> output_results;
  bool exit_returns = false;
  uint64_t exit_result = 0;    // what Exit returns when it comes back
  // Seeds the junk in every byte of the firmware's memory that no field
  // holds (and in the stack): a field read at the wrong width reads it.
  uint32_t junk_seed = 0;

  // The hold (the footprint's `holds`): the keyboard missing, the keys, the
  // shell parameters protocol (EFI_SUCCESS: a shell started the image), and
  // the status of each call of the hold (0: it succeeds).
  bool holds = false;
  bool con_in_null = false;
  std::vector<ScenarioKey> keys;
  uint64_t shell_parameters_status = 0;
  uint64_t input_reset_status = 0, create_event_status = 0, set_timer_status = 0, wait_for_event_status = 0,
           read_key_status = 0, close_event_status = 0;

  bool Fails(Failure point) const;
  uint64_t StatusOf(Failure point) const;  // 0 where it is not injected
  bool OutputFails() const;                // some OutputString call fails
  bool KeyAtWait() const;                  // a key comes while the image waits
  std::string Describe() const;
};

Scenario Generate(uint64_t seed, uint64_t index, const Footprint& footprint);

// The model's view of a scenario, once the fake firmware has chosen its addresses.
struct Addresses {
  uint64_t image_handle;
  uint64_t system_table;
  uint64_t con_out;
  uint64_t load_options;  // where the options bytes lie, when not NULL
  uint64_t device_handle;
  uint64_t boot_path;
  uint64_t file_path;
  uint64_t con_in;       // where ConIn lies (the system table holds NULL when the scenario says so)
  uint64_t key_event;    // its WaitForKey
  uint64_t first_event;  // what CreateEvent gives first
};
World ToModelWorld(const Scenario& s, const Addresses& a);

}  // namespace fuzz
