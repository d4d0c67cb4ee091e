// Each machine's planted faults, which the harness's own checks must catch
// (harness_test.cpp) and the random worlds too (tests/fuzz/selfcheck_test.cpp).
// Every machine of the description has them in faults/<folder>.cpp, which
// defines faults::machines::<key>(): a machine without that file fails the
// link, and a file that leaves a piece empty fails the test naming it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "harness.h"

namespace faults {

// ImageEntry opening a frame of the wrong size: the 32-bit word at `offset`
// from the entry point as built, and as planted.
struct WrongFrame {
  uint32_t offset = 0, opening = 0, replacement = 0;
};

// Code written over memset and called directly, each breaking one rule the
// harness must report, or a near miss (reported nullptr) that must run
// clean and return.
struct RoutineFault {
  const char* name;
  std::vector<uint8_t> code;
  const char* reported;
};

struct MachineFaults {
  WrongFrame frame;
  std::vector<RoutineFault> routines;
  // Runs `code` written over memset (none: memset as built) of the edition's
  // image with the arguments the table's code expects, as its file says.
  emu::CallResult (*run)(emu::Edition edition, const std::vector<uint8_t>& code) = nullptr;
  // Code that jumps to the address in its first argument, leaving the
  // return address for the code there, and one return instruction: the
  // page-rights cases plant them to branch from .text into other parts.
  std::vector<uint8_t> jump_to_argument, ret;
};

// Each machine's, defined in its faults/<folder>.cpp.
namespace machines {
#define BOOTREPORT_MACHINE(key, ...) const MachineFaults& key();
#include "machines.inc"
#undef BOOTREPORT_MACHINE
}  // namespace machines

// The machine's faults; throws std::invalid_argument for a key the
// description lacks.
const MachineFaults& For(std::string_view key);

// The shipped image of the edition with the wrong frame planted.
emu::Image WithWrongFrame(std::string_view key, emu::Edition edition = emu::Edition::Classic);

// Little-endian bytes of 32-bit instruction words (A32, A64), and of RISC-V
// code, where a value whose low two bits are not 11 is a 16-bit instruction.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words);
std::vector<uint8_t> RiscvCode(const std::vector<uint32_t>& instructions);

// Runs `code` written over memset of `key`'s image of the edition (or of
// `image`) at its load place `index`, behind the firmware placed as that
// place has it (Layout), with `arguments` in the image's own convention, a
// text "x" at map::kScratch + 0x100, and SavedConOut, SavedBootServices and
// SavedSystemTable as AppMain leaves them before its first OutputString.
emu::MemoryLayout Layout(std::string_view key, size_t index);
constexpr uint64_t kText = emu::map::kScratch + 0x100;
emu::CallResult RunOverMemset(std::string_view key, emu::Edition edition, size_t index, const std::vector<uint8_t>& code,
                              const std::vector<uint64_t>& arguments);
emu::CallResult RunOverMemset(emu::Image image, size_t index, const std::vector<uint8_t>& code,
                              const std::vector<uint64_t>& arguments);

}  // namespace faults
