/*
 * Turns what a run or direct call recorded into names, filtered copies and text for failure
 * messages. The filters keep the recorded order and leave the record unchanged, and
 * RunResult::Describe builds its lines from the service names and quoted text produced here.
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
  }
  return "?";
}

uint32_t ArgumentCount(Service service) {
  switch (service) {
    case Service::OutputString: return 2;             // This, String
    case Service::HandleProtocol: return 3;           // Handle, Protocol, Interface
    case Service::LocateProtocol: return 3;           // Protocol, Registration, Interface
    case Service::ConvertDevicePathToText: return 3;  // DevicePath, DisplayOnly, AllowShortcuts
    case Service::FreePool: return 1;                 // Buffer
    case Service::Exit: return 4;                     // ImageHandle, ExitStatus, ExitDataSize, ExitData
  }
  // Reached only by a value outside the enum; with no default label, a compiler can warn when a
  // new service lacks its case.
  return 0;
}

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
    // Quote and backslash must be tested before the printable range, which contains both and would
    // let them through unescaped.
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
    // All four slots are printed whatever the service takes, so the last two of an OutputString
    // call are not parameters. The longest line, ConvertDevicePathToText with five 16-digit
    // values, is 127 characters and fits buf.
    std::snprintf(buf, sizeof buf, "  %s(0x%llx, 0x%llx, 0x%llx, 0x%llx) -> 0x%llx", ServiceName(c.service),
                  static_cast<unsigned long long>(c.args[0]), static_cast<unsigned long long>(c.args[1]),
                  static_cast<unsigned long long>(c.args[2]), static_cast<unsigned long long>(c.args[3]),
                  static_cast<unsigned long long>(c.result));
    s += buf;
    if (c.service == Service::OutputString) s += " " + Quote(c.text);
    if (c.service == Service::HandleProtocol || c.service == Service::LocateProtocol) s += " {" + FormatGuid(c.guid) + "}";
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
  // The newline goes between entries only, so a call with no stop reason and no violations gives
  // an empty string.
  for (const std::string& v : violations) s += (s.empty() ? "" : "\n") + std::string("violation: ") + v;
  return s;
}

bool OnStack(const MemoryAccess& access, const MemoryLayout& layout) {
  // First and last byte must both lie inside. With the stack at 0x30000000, 8 bytes at 0x3000FFF8
  // end at 0x3000FFFF and count; at 0x3000FFFC they run past the top and do not.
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
