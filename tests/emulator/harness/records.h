// What one run or one direct call left behind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "guid.h"
#include "memory_map.h"
#include "text.h"

namespace emu {

// UCS-2 text as a quoted, escaped line, for messages and scenario tables.
std::string Quote(const std::u16string& text);

enum class Service {
  OutputString, HandleProtocol, LocateProtocol, ConvertDevicePathToText, FreePool, Exit,
  // The console's keyboard (ConIn) and the event services.
  InputReset, ReadKeyStroke, CreateEvent, SetTimer, WaitForEvent, CloseEvent, CheckEvent
};
const char* ServiceName(Service service);
// The words of the arguments the UEFI function takes, in an image of `word`
// bytes (a UINT64 takes two words of a 32-bit one): on IA32 the argument
// slots it owns, elsewhere those past the argument registers.
uint32_t ArgumentWords(Service service, uint32_t word);

constexpr int kCallArgs = 5;  // CreateEvent's are the most

// One firmware call, in the order made.
struct Call {
  Service service = Service::OutputString;
  uint64_t args[kCallArgs] = {};  // the first five argument words (registers or stack slots) as passed
  Guid guid{};          // HandleProtocol (args[1]) and LocateProtocol (args[0]), read from memory
  std::u16string text;  // OutputString: the text at args[1] up to its NUL
  uint64_t result = 0;  // what the call gave back (for a conversion: the text pointer, 0 for NULL)
  uint64_t sp = 0;
  // SetTimer: TriggerTime, one word of a 64-bit image or two of a 32-bit one.
  uint64_t trigger_time = 0;
  // WaitForEvent: the events of its array, read from memory.
  std::vector<uint64_t> events;
  // What the firmware stored for the image: the interface (HandleProtocol,
  // LocateProtocol), the event (CreateEvent), the index (WaitForEvent), the
  // key as ScanCode | UnicodeChar << 16 (ReadKeyStroke); unset where none.
  std::optional<uint64_t> stored;
};

struct MemoryAccess {
  uint64_t address = 0;
  uint32_t size = 0;
  bool write = false;
  uint64_t value = 0;  // the value written (reads: 0)
  uint64_t pc = 0;
};

// How deep the image took the stack, seen by the code hook before every
// instruction in the image.
struct StackProfile {
  uint64_t entry_sp = 0;   // SP as the entry point was entered
  uint64_t lowest_sp = 0;  // the lowest SP any image instruction saw
  // Per routine entered: the most SP went below its value at the routine's
  // entry while the routine's own instructions ran (callees not counted).
  std::map<std::string, uint32_t> routine_frame_bytes;
};

// Statuses and arguments are as the image passed them, in its width: compare
// them with Arch::Status of the 64-bit spelling.
struct RunResult {
  const Arch* arch = nullptr;
  MemoryLayout layout;  // where the firmware put its memory and objects
  std::vector<Call> calls;
  bool exited = false;  // Exit was called (whether or not it came back)
  uint64_t exit_status = 0;
  bool returned = false;  // the entry point returned to the firmware
  uint64_t return_value = 0;
  std::vector<std::string> violations;  // invariants seen broken, in order
  std::string stop_reason;  // set when the run ended neither by Exit nor by returning
  // The events the image made and never closed, as the run ended; that they
  // are still open at Exit is a violation too.
  std::vector<uint64_t> open_events;
  uint64_t instructions = 0;
  std::map<std::string, uint64_t> routine_instructions;  // by ELF function symbol
  std::vector<MemoryAccess> accesses;  // data accesses, when tracing was asked for
  std::optional<StackProfile> stack;   // when RunOptions::stack_profile asked for it

  std::vector<std::u16string> Console() const;  // the OutputString pieces
  std::vector<Call> CallsOf(Service service) const;
  bool Clean() const { return violations.empty() && stop_reason.empty(); }
  std::string Describe() const;  // calls, console, violations: for failure messages
};

struct CallResult {
  uint64_t return_value = 0;  // the result register (r0, x0, rax, eax)
  bool returned = false;
  std::vector<std::string> violations;
  std::string stop_reason;
  uint64_t instructions = 0;
  std::vector<MemoryAccess> accesses;  // always recorded for direct calls

  std::vector<MemoryAccess> Reads() const;
  std::vector<MemoryAccess> Writes() const;
  bool Clean() const { return violations.empty() && stop_reason.empty(); }
  std::string Describe() const;  // stop reason and violations: for failure messages
};

// Whether the access lies in the stack of `layout`.
bool OnStack(const MemoryAccess& access, const MemoryLayout& layout);

}  // namespace emu
