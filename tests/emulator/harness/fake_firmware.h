// The fake firmware: UEFI tables laid out from the standard's 32-bit offsets,
// written here and nowhere else, and the services the image may call.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firmware_config.h"
#include "records.h"

namespace emu {

class FakeFirmware {
 public:
  FakeFirmware(uc_engine* uc, const FirmwareConfig& config, uint32_t image_base, uint32_t image_size);

  // Maps the firmware regions and writes every table.
  void Build();

  enum class Outcome { Return, EndRun, Trap };
  // Serves the call at `pc` with r0..r3 in `args`: fills `call`, sets `r0`.
  Outcome Serve(uint32_t pc, const uint32_t args[4], Call& call, uint32_t& r0, std::vector<std::string>& violations);
  std::string StubName(uint32_t pc) const;
  // Whether `address` lies in memory the fake firmware mapped for itself.
  bool Owns(uint64_t address) const;

  uint32_t options_pointer() const { return options_pointer_; }
  // The options region and the part of it the image may read.
  uint32_t options_region_begin() const { return options_region_begin_; }
  uint32_t options_region_end() const { return options_region_end_; }
  uint32_t options_readable_end() const { return options_pointer_ + config_.load_options_size; }

 private:
  void Put32(uint32_t address, uint32_t value);
  void PutBytes(uint32_t address, const std::vector<uint8_t>& bytes);
  uint32_t Trap(const std::string& name);
  bool ReadGuid(uint32_t address, Guid& guid) const;
  bool ReadText(uint32_t address, std::u16string& text) const;
  uint32_t Allocate(const std::u16string& text, uint32_t free_status);
  void MapOwn(uint32_t at, uint32_t size);
  void MapObject(uint32_t at, uint32_t size);

  uc_engine* uc_;
  FirmwareConfig config_;
  const MemoryLayout& layout_;
  std::vector<std::pair<uint32_t, uint64_t>> owned_;  // [begin, end) of each mapped firmware range
  uint64_t output_calls_ = 0;
  uint32_t image_base_;
  uint32_t image_size_;
  std::map<uint32_t, std::string> traps_;
  uint32_t next_trap_;
  uint32_t pool_next_;
  std::map<uint32_t, uint32_t> live_pool_;  // text pointer -> FreePool status
  uint32_t options_pointer_ = 0;
  uint32_t options_region_begin_ = 0;
  uint32_t options_region_end_ = 0;
};

}  // namespace emu
