// Comparison of what the image did with what the model expects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace fuzz {

// One recorded firmware call, as the fake firmware saw it.
struct ActualCall {
  CallKind kind = CallKind::OutputString;
  uint64_t arg[5] = {0, 0, 0, 0, 0};
  Guid guid{};          // the 16 bytes at the GUID argument, when the call has one
  std::u16string text;  // OutputString: the text at the pointer, up to its NUL
  uint64_t result = 0;  // what the fake firmware returned (the text pointer for a conversion)
  uint64_t trigger_time = 0;     // SetTimer: the UINT64 as passed
  std::vector<uint64_t> events;  // WaitForEvent: its array, read from memory
};

struct Actual {
  std::vector<ActualCall> calls;
  bool returned = false;      // the entry point returned to the firmware
  uint64_t return_value = 0;  // the result register then
  std::vector<std::string> violations;  // invariants the harness saw broken
  std::string stop_reason;    // how emulation ended, when not by Exit or return
};

// The first difference, or an empty string when the run matches the model.
std::string Compare(const Expected& expected, const Actual& actual);

}  // namespace fuzz
