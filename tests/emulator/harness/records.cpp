/*
 * Turns the record of a run or a direct call into filtered lists and into text for failure
 * messages. The filters walk the recorded calls or accesses once and return copies in recorded
 * order, leaving the record unchanged. The text side builds each call's line from its service
 * name, its raw argument words and whatever details that service adds, then appends how the run
 * ended.
 */
#include "records.h"

#include <cstdio>

namespace emu {

const char* ServiceName(Service service) {
  switch (service) {
    case Service::OutputString: return "OutputString";
    case Service::HandleProtocol: return "HandleProtocol";
    case Service::LocateProtocol: return "LocateProtocol";
    case Service::ConvertDevicePathToText: return "ConvertDevicePathToText";
    case Service::FreePool: return "FreePool";
    case Service::Exit: return "Exit";
    case Service::InputReset: return "ConIn.Reset";
    case Service::ReadKeyStroke: return "ReadKeyStroke";
    case Service::CreateEvent: return "CreateEvent";
    case Service::SetTimer: return "SetTimer";
    case Service::WaitForEvent: return "WaitForEvent";
    case Service::CloseEvent: return "CloseEvent";
    case Service::CheckEvent: return "CheckEvent";
  }
  // With no default case above, a compiler that checks enum switches can report a new service
  // lacking a name; the fallback keeps the result non-null for printing with %s.
  return "?";
}

uint32_t ArgumentWords(Service service, uint32_t word) {
  switch (service) {
    case Service::OutputString: return 2;             // This, String
    case Service::HandleProtocol: return 3;           // Handle, Protocol, Interface
    case Service::LocateProtocol: return 3;           // Protocol, Registration, Interface
    case Service::ConvertDevicePathToText: return 3;  // DevicePath, DisplayOnly, AllowShortcuts
    case Service::FreePool: return 1;                 // Buffer
    case Service::Exit: return 4;                     // ImageHandle, ExitStatus, ExitDataSize, ExitData
    case Service::InputReset: return 2;               // This, ExtendedVerification
    case Service::ReadKeyStroke: return 2;            // This, Key
    case Service::CreateEvent: return 5;              // Type, NotifyTpl, NotifyFunction, NotifyContext, Event
    // On a 32-bit image the trigger time fills two words, so 1 + 1 + 2 = 4; on a 64-bit one it
    // fits in one, giving 3.
    case Service::SetTimer: return word == 4 ? 4 : 3;  // Event, Type, TriggerTime (a UINT64)
    case Service::WaitForEvent: return 3;             // NumberOfEvents, Event, Index
    case Service::CloseEvent: return 1;               // Event
    case Service::CheckEvent: return 1;               // Event
  }
  return 0;
}

// One element per OutputString call, even an empty one, so a line printed in two calls stays two
// elements.
std::vector<std::u16string> RunResult::Console() const {
  std::vector<std::u16string> out;
  for (const Call& c : calls) {
    if (c.service == Service::OutputString) out.push_back(c.text);
  }
  return out;
}

std::vector<Call> RunResult::CallsOf(Service service) const {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.service == service) out.push_back(c);
  }
  return out;
}

std::string Quote(const std::u16string& text) {
  std::string s = "\"";
  for (char16_t u : text) {
    if (u == '\r') s += "\\r";
    else if (u == '\n') s += "\\n";
    else if (u == '"' || u == '\\') s += std::string("\\") + static_cast<char>(u);
    else if (u >= 0x20 && u < 0x7F) s += static_cast<char>(u);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
      s += buf;
    }
  }
  return s + "\"";
}

std::string RunResult::Describe() const {
  std::string s;
  char buf[160];
  for (const Call& c : calls) {
    // Four words are printed whatever the service takes, so for FreePool only the first is an
    // argument. The longest line, with a 23-letter name and five full 64-bit values, is 127
    // characters and fits.
    std::snprintf(buf, sizeof buf, "  %s(0x%llx, 0x%llx, 0x%llx, 0x%llx) -> 0x%llx", ServiceName(c.service),
                  static_cast<unsigned long long>(c.args[0]), static_cast<unsigned long long>(c.args[1]),
                  static_cast<unsigned long long>(c.args[2]), static_cast<unsigned long long>(c.args[3]),
                  static_cast<unsigned long long>(c.result));
    s += buf;
    if (c.service == Service::OutputString) s += " " + Quote(c.text);
    if (c.service == Service::HandleProtocol || c.service == Service::LocateProtocol) s += " {" + FormatGuid(c.guid) + "}";
    // CreateEvent's fifth word lies beyond the four printed above.
    if (c.service == Service::CreateEvent) s += " event at " + Hex(c.args[4]);
    if (c.service == Service::SetTimer) s += " trigger time " + std::to_string(c.trigger_time);
    if (c.service == Service::WaitForEvent) {
      s += " events";
      for (const uint64_t e : c.events) s += " " + Hex(e);
    }
    // Testing the optional rather than its value keeps a stored 0 visible.
    if (c.stored) s += ", stored " + Hex(*c.stored);
    s += "\n";
  }
  if (returned) {
    std::snprintf(buf, sizeof buf, "  returned 0x%llx\n", static_cast<unsigned long long>(return_value));
    s += buf;
  }
  for (const std::string& v : violations) s += "  violation: " + v + "\n";
  if (!stop_reason.empty()) s += "  stopped: " + stop_reason + "\n";
  return s;
}

std::string CallResult::Describe() const {
  std::string s = stop_reason.empty() ? "" : "stopped: " + stop_reason;
  // The newline goes only between entries, so a clean result gives an empty string.
  for (const std::string& v : violations) s += (s.empty() ? "" : "\n") + std::string("violation: ") + v;
  return s;
}

// Both the first and the last byte must lie inside: with the default stack, 8 bytes at 0x3000FFFC
// end at 0x30010003 and do not count.
bool OnStack(const MemoryAccess& access, const MemoryLayout& layout) {
  return layout.InStack(access.address) && layout.InStack(access.address + access.size - 1);
}

std::vector<MemoryAccess> CallResult::Reads() const {
  std::vector<MemoryAccess> out;
  for (const MemoryAccess& a : accesses) {
    if (!a.write) out.push_back(a);
  }
  return out;
}

std::vector<MemoryAccess> CallResult::Writes() const {
  std::vector<MemoryAccess> out;
  for (const MemoryAccess& a : accesses) {
    if (a.write) out.push_back(a);
  }
  return out;
}

}  // namespace emu
