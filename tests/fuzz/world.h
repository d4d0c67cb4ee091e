// Seeded random firmware worlds. A world is a pure function of (seed, index),
// so any one of them can be replayed alone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  uint32_t vendor_table = 0;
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
const char* FailureName(Failure failure);

struct Scenario {
  uint64_t seed = 0;
  uint64_t index = 0;

  uint32_t load_address = 0;
  uint32_t revision = 0;
  std::vector<ScenarioEntry> config;

  OptionsShape options_shape = OptionsShape::None;
  uint32_t options_size = 0;
  bool options_null = true;
  std::vector<uint8_t> options_bytes;  // all bytes mapped at the pointer; reading past them is a fault

  Failure failure = Failure::None;
  uint32_t failure_status = 0;  // the status of the failing call, where it has one
  bool boot_path_null = false;  // a NULL boot path returned with success
  bool file_path_null = false;
  std::u16string boot_text;
  std::u16string file_text;

  bool output_fails = false;
  uint32_t output_status = 0;  // what every OutputString returns when it fails
  bool exit_returns = false;
  uint32_t exit_result = 0;    // what Exit returns when it comes back

  std::string Describe() const;
};

// Where the image may not go: the fake firmware's own memory and the stack.
struct Reserved {
  uint64_t begin;
  uint64_t end;  // past the last byte
};

// `image_size` is the loaded size of the image; `reserved` the ranges that the
// image, page-rounded, must not touch.
Scenario Generate(uint64_t seed, uint64_t index, uint32_t image_size, const std::vector<Reserved>& reserved);

// The model's view of a scenario, once the fake firmware has chosen its addresses.
struct Addresses {
  uint32_t image_handle;
  uint32_t system_table;
  uint32_t con_out;
  uint32_t load_options;  // where the options bytes lie, when not NULL
  uint32_t device_handle;
  uint32_t boot_path;
  uint32_t file_path;
};
World ToModelWorld(const Scenario& s, const Addresses& a);

}  // namespace fuzz
