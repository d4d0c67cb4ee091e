// One emulated machine: Unicorn (ARM, A32) with the image loaded at a chosen
// address behind the fake firmware, checking the run's invariants throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_config.h"
#include "image.h"
#include "records.h"

namespace emu {

struct RunOptions {
  uint64_t instruction_limit = 2'000'000;  // a hang fails fast
  bool trace = false;                      // record every data access in RunResult::accesses
  bool stack_profile = false;              // fill RunResult::stack (lowest SP, frame per routine)
};

class Machine {
 public:
  // Maps and fills everything: image bytes at `load_address` (0x200-aligned),
  // firmware tables laid out from `firmware`, junk in stack and scratch.
  Machine(const Image& image, uint32_t load_address, FirmwareConfig firmware = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Enters the image at AddressOfEntryPoint with (image handle, system
  // table), LR at a return trap. Once per Machine.
  RunResult RunImage(const RunOptions& options = {});

  // Calls one routine directly: up to four arguments in r0..r3, LR at a
  // return trap, SP at the junk-filled stack's top. Writes are allowed in the
  // image, the stack and the scratch area; every data access is traced.
  CallResult Call(uint32_t address, const std::vector<uint32_t>& args, uint64_t instruction_limit = 1'000'000);

  uint32_t load_address() const;
  uint32_t Symbol(std::string_view name) const;  // run-time address of an ELF symbol
  uint32_t LoadOptionsPointer() const;  // where the options were placed (0 when NULL)

  void Write(uint32_t address, const std::vector<uint8_t>& bytes);
  void Write32(uint32_t address, uint32_t value);
  std::vector<uint8_t> Read(uint32_t address, uint32_t size) const;
  uint32_t Read32(uint32_t address) const;
  std::u16string ReadText(uint32_t address) const;  // UCS-2 up to NUL

  // The junk byte at `address` in the stack or scratch area, as filled.
  static uint8_t JunkByte(uint32_t address);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace emu
