// One emulated machine: Unicorn, on the CPU the image was built for, with the
// image loaded at a chosen address behind the fake firmware, checking the
// run's invariants throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arch.h"
#include "emulator.h"
#include "firmware_config.h"
#include "image.h"
#include "memory_map.h"
#include "records.h"

namespace emu {

struct RunOptions {
  uint64_t instruction_limit = 2'000'000;  // a hang fails fast
  bool trace = false;                      // record every data access in RunResult::accesses
  bool stack_profile = false;              // fill RunResult::stack (lowest SP, frame per routine)
};

class Machine {
 public:
  // Maps and fills everything: the image's loaded bytes at `load_address`
  // (a multiple of Image::LoadAlignment), each part with its rights,
  // firmware tables laid out from `firmware`, junk in stack and scratch. On
  // the thread's emulator for the image's CPU, or on an engine of its own
  // while another machine holds that one; or on `emulator`.
  Machine(const Image& image, uint64_t load_address, FirmwareConfig firmware = {});
  Machine(Emulator& emulator, const Image& image, uint64_t load_address, FirmwareConfig firmware = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Enters the image at AddressOfEntryPoint with (image handle, system
  // table), the return address at a trap. Once per Machine.
  RunResult RunImage(const RunOptions& options = {});

  // Calls one routine directly: up to four arguments in the argument
  // registers, the return address at a trap, SP at the junk-filled stack's
  // top. Writes are allowed in the image, the stack and the scratch area;
  // every data access is traced.
  CallResult Call(uint64_t address, const std::vector<uint64_t>& args, uint64_t instruction_limit = 1'000'000);

  const Arch& arch() const;
  const MemoryLayout& layout() const;  // where the firmware put its memory and objects
  uint64_t load_address() const;
  uint64_t Symbol(std::string_view name) const;  // run-time address of an ELF symbol
  uint64_t LoadOptionsPointer() const;  // where the options were placed (0 when NULL)

  void Write(uint64_t address, const std::vector<uint8_t>& bytes);
  void Write32(uint64_t address, uint32_t value);
  void WriteWord(uint64_t address, uint64_t value);  // a pointer or UINTN of the image's width
  std::vector<uint8_t> Read(uint64_t address, uint32_t size) const;
  uint32_t Read32(uint64_t address) const;
  uint64_t ReadWord(uint64_t address) const;
  std::u16string ReadText(uint64_t address) const;  // UCS-2 up to NUL
  std::vector<uint64_t> Registers() const;          // Arch::registers, in its order

  // The junk byte at `address` in the stack or scratch area, as filled.
  uint8_t JunkByte(uint64_t address) const;

 private:
  Machine(Emulator* emulator, const Image& image, uint64_t load_address, FirmwareConfig firmware);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace emu
