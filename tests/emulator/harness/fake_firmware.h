// The fake firmware: UEFI tables laid out from the standard's offsets for the
// image's width, written here and nowhere else, and the services the image
// may call.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "arch.h"
#include "emulator.h"
#include "firmware_config.h"
#include "image.h"
#include "records.h"

namespace emu {

class FakeFirmware {
 public:
  FakeFirmware(Emulator& emulator, const Arch& arch, const FirmwareConfig& config, const Image& image,
               uint64_t image_base);

  // Maps the firmware regions and writes every byte of them.
  void Build();

  const MemoryLayout& layout() const { return config_.layout; }
  uint64_t entry_return() const { return layout().entry_return(); }
  uint64_t call_return() const { return layout().call_return(); }
  bool InCode(uint64_t pc) const { return pc >= layout().firmware_code && pc < layout().firmware_code + map::kFirmwareCodeSize; }
  // Whether `address` lies in memory the fake firmware mapped for itself.
  bool Owns(uint64_t address) const;

  enum class Outcome { Return, EndRun, Trap };
  // Serves the call at `pc` with its first argument words in `args`: fills
  // `call`, sets `result`.
  Outcome Serve(uint64_t pc, const uint64_t args[kCallArgs], Call& call, uint64_t& result,
                std::vector<std::string>& violations);
  std::string StubName(uint64_t pc) const;
  // The events CreateEvent gave the image that it has not closed.
  std::vector<uint64_t> OpenEvents() const;

  uint64_t options_pointer() const { return options_pointer_; }
  // The options region and the part of it the image may read.
  uint64_t options_region_begin() const { return options_region_begin_; }
  uint64_t options_region_end() const { return options_region_end_; }
  uint64_t options_readable_end() const { return options_pointer_ + config_.load_options_size; }

 private:
  void PutWord(uint64_t address, uint64_t value);  // a pointer or UINTN
  void Put32(uint64_t address, uint32_t value);
  void Put64(uint64_t address, uint64_t value);
  void PutBytes(uint64_t address, const std::vector<uint8_t>& bytes);
  uint64_t Trap(const std::string& name);
  bool ReadGuid(uint64_t address, Guid& guid) const;
  bool ReadText(uint64_t address, std::u16string& text) const;
  uint64_t Allocate(const std::u16string& text, uint64_t free_status);
  void MapOwn(uint64_t at, uint64_t size);
  void MapObject(uint64_t at, uint32_t size);

  Emulator& emulator_;
  uc_engine* uc_;
  const Arch& arch_;
  FirmwareConfig config_;
  std::vector<std::pair<uint64_t, uint64_t>> owned_;  // [begin, end) of each mapped firmware range
  uint64_t output_calls_ = 0;
  const Image& image_;
  uint64_t image_base_;
  uint32_t image_size_;
  std::map<uint64_t, std::string> traps_;
  uint64_t next_trap_;
  uint64_t pool_next_;
  std::map<uint64_t, uint64_t> live_pool_;  // text pointer -> FreePool status
  uint64_t options_pointer_ = 0;
  uint64_t options_region_begin_ = 0;
  uint64_t options_region_end_ = 0;

  // The keyboard: keys still to come, and those the firmware keeps.
  void KeysArrive(bool waiting);
  std::vector<KeyStroke> keys_to_come_;
  std::deque<KeyStroke> keys_kept_;
  struct Event {
    bool timer = false;
    bool armed = false;  // a timer set, not yet fired
    bool closed = false;
  };
  std::map<uint64_t, Event> events_;  // those CreateEvent gave out
};

}  // namespace emu
