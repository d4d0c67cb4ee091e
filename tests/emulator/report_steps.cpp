/*
 * Turns a recorded emulator run into readable text lines and builds the expected lines that tests
 * compare with them. Render walks the calls in order and carries state from one to the next: the
 * events created so far, whose order gives later mentions their number, and the latest conversion
 * result, by which FreePool's argument is recognised. The functions after it spell out the same
 * line formats by hand, so a change of wording in Render must be repeated there and in the
 * scenario tables.
 */
#include "report_steps.h"

#include <cstdio>

namespace steps {

std::string Hex(uint64_t value) {
  // The prefix, at most 16 hex digits and the NUL take 19 bytes. Zero comes out as "0x0", a form
  // the expected lines rely on.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string Out(const std::u16string& text) { return "Out " + emu::Quote(text); }

namespace {

std::string Handle(const emu::MemoryLayout& p, uint64_t h) {
  if (h == p.image_handle) return "image";
  if (h == p.device_handle) return "device";
  return Hex(h);
}

std::string GuidName(const emu::Guid& g) {
  if (g == emu::guids::kLoadedImage) return "loaded-image";
  if (g == emu::guids::kDevicePath) return "device-path";
  if (g == emu::guids::kDevicePathToText) return "dp-to-text";
  if (g == emu::guids::kShellParameters) return "shell-parameters";
  return emu::FormatGuid(g);
}

std::string ConIn(const emu::MemoryLayout& p, uint64_t self) { return self == p.con_in ? "con-in" : Hex(self); }

// ConIn's WaitForKey, the image's own events by the order CreateEvent gave
// them ("event#1"), or the value.
std::string EventName(const emu::MemoryLayout& p, const std::vector<uint64_t>& created, uint64_t event) {
  if (event == p.key_event()) return "wait-for-key";
  // Numbers start at 1 and the first match wins. Closing an event removes nothing from the list,
  // so later events keep their numbers.
  for (size_t i = 0; i < created.size(); ++i)
    if (created[i] == event) return "event#" + std::to_string(i + 1);
  return Hex(event);
}

// A UINT32 argument is defined in its low 32 bits only (RISC-V widens it with its sign).
uint64_t Low32(uint64_t value) { return value & 0xFFFFFFFFu; }

std::string Path(const emu::MemoryLayout& places, uint64_t p) {
  if (p == places.boot_path) return "boot";
  if (p == places.file_path) return "file";
  return Hex(p);
}

}  // namespace

std::vector<std::string> Render(const emu::RunResult& run) {
  std::vector<std::string> out;
  const emu::MemoryLayout& p = run.layout;
  // BOOLEAN arguments are defined in the bits the architecture passes them in.
  const uint64_t boolean = run.arch != nullptr ? run.arch->boolean_mask : ~uint64_t{0};
  // Zero stands for no conversion yet.
  uint64_t last_text = 0;
  int conversions = 0;
  std::vector<uint64_t> created;
  for (const emu::Call& c : run.calls) {
    switch (c.service) {
      case emu::Service::OutputString:
        out.push_back(Out(c.text));
        break;
      case emu::Service::HandleProtocol:
        out.push_back("HandleProtocol(" + Handle(p, c.args[0]) + ", " + GuidName(c.guid) + ")");
        break;
      case emu::Service::LocateProtocol:
        out.push_back("LocateProtocol(" + GuidName(c.guid) + ", " + Hex(c.args[1]) + ")");
        break;
      case emu::Service::ConvertDevicePathToText:
        // Bits outside the mask are dropped before printing: under a mask of 0xFF, 0x1201 shows as
        // 0x1.
        out.push_back("Convert(" + Path(p, c.args[0]) + ", " + Hex(c.args[1] & boolean) + ", " + Hex(c.args[2] & boolean) + ")");
        // A conversion that returned 0 takes no number and leaves the previous text recognisable.
        if (c.result != 0) {
          last_text = c.result;
          ++conversions;
        }
        break;
      case emu::Service::FreePool:
        // Only the latest text gets a name; an older one prints as its address. The test against
        // zero keeps a FreePool of 0 before any conversion from reading "text#0".
        out.push_back("FreePool(" +
                      (c.args[0] == last_text && last_text != 0 ? "text#" + std::to_string(conversions) : Hex(c.args[0])) +
                      ")");
        break;
      case emu::Service::Exit:
        out.push_back("Exit(" + Handle(p, c.args[0]) + ", " + Hex(c.args[1]) + ", " + Hex(c.args[2]) + ", " +
                      Hex(c.args[3]) + ")");
        break;
      case emu::Service::InputReset:
        out.push_back("ConIn.Reset(" + ConIn(p, c.args[0]) + ", " + Hex(c.args[1] & boolean) + ")");
        break;
      case emu::Service::ReadKeyStroke:
        out.push_back("ReadKeyStroke(" + ConIn(p, c.args[0]) + ")");
        break;
      case emu::Service::CreateEvent:
        // A call that stored no event takes no number, so event#n counts only events the image
        // received.
        if (c.stored) created.push_back(*c.stored);
        out.push_back("CreateEvent(" + Hex(Low32(c.args[0])) + ", " + Hex(c.args[1]) + ", " + Hex(c.args[2]) + ", " +
                      Hex(c.args[3]) + ")");
        break;
      case emu::Service::SetTimer:
        // The time has its own field in the record and is printed in decimal, in the firmware's
        // 100 ns units.
        out.push_back("SetTimer(" + EventName(p, created, c.args[0]) + ", " + Hex(Low32(c.args[1])) + ", " +
                      std::to_string(c.trigger_time) + ")");
        break;
      case emu::Service::WaitForEvent: {
        std::string events;
        for (const uint64_t e : c.events) events += (events.empty() ? "" : ", ") + EventName(p, created, e);
        // The test is for presence, not value: a stored 0 prints "index 0".
        out.push_back("WaitForEvent(" + Hex(c.args[0]) + ", {" + events + "}) -> " +
                      (c.stored ? "index " + std::to_string(*c.stored) : "no index"));
        break;
      }
      case emu::Service::CloseEvent:
        out.push_back("CloseEvent(" + EventName(p, created, c.args[0]) + ")");
        break;
      case emu::Service::CheckEvent:
        out.push_back("CheckEvent(" + EventName(p, created, c.args[0]) + ")");
        break;
    }
  }
  return out;
}

std::vector<std::string> DefaultPrefix() {
  // One entry per OutputString call, so the splits matter: the revision line is three calls and
  // must stay three entries.
  return {Out(u"Hello, world!\r\n"), Out(u"Running on UEFI "), Out(u"2.7"), Out(u"\r\n"),
          Out(u"Have ACPI 2.0 table\r\n"), Out(u"Have SMBIOS table\r\n")};
}

std::vector<std::string> NoOptionsLine() { return {Out(u"Load options: "), Out(u"<none>"), Out(u"\r\n")}; }

std::vector<std::string> Hold(bool key) {
  // The name event#1 holds only if the timer is the first event created in the run. 300000000
  // units of 100 ns are 30 s.
  std::vector<std::string> out = {"HandleProtocol(image, shell-parameters)", "ConIn.Reset(con-in, 0x0)",
                                  "CreateEvent(0x80000000, 0x0, 0x0, 0x0)", "SetTimer(event#1, 0x2, 300000000)",
                                  Out(u"Press any key to continue.\r\n")};
  // The index follows the order of the list: the key event is first, so a key gives 0 and the
  // timer 1.
  out.push_back(std::string("WaitForEvent(0x2, {wait-for-key, event#1}) -> index ") + (key ? "0" : "1"));
  if (key) out.push_back("ReadKeyStroke(con-in)");
  out.push_back("CloseEvent(event#1)");
  return out;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace steps
