/*
 * Turns the recorded firmware calls of one run into a list of strings, and builds expected lists
 * to compare with it. Render walks the calls in order, replacing addresses and GUIDs it recognises
 * with names and printing the rest in full. It carries the latest successful text conversion from
 * call to call, so that a later FreePool can be matched to it. Expected lists are built with the
 * same Out, so both sides share one spelling, and Join strings the fragments together in order.
 */
#include "report_steps.h"

#include <cstdio>

namespace steps {

// Lower case without padding, so zero is "0x0". The longest result, 18 characters and the NUL,
// fits the buffer.
std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string Out(const std::u16string& text) { return "Out " + emu::Quote(text); }

namespace {

// An unknown handle prints as its value, so a wrong one shows up in the comparison.
std::string Handle(const emu::MemoryLayout& p, uint64_t h) {
  if (h == p.image_handle) return "image";
  if (h == p.device_handle) return "device";
  return Hex(h);
}

std::string GuidName(const emu::Guid& g) {
  if (g == emu::guids::kLoadedImage) return "loaded-image";
  if (g == emu::guids::kDevicePath) return "device-path";
  if (g == emu::guids::kDevicePathToText) return "dp-to-text";
  return emu::FormatGuid(g);
}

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
  uint64_t last_text = 0;
  int conversions = 0;
  for (const emu::Call& c : run.calls) {
    // There is no default branch: a call to a service not listed here adds no line.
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
        out.push_back("Convert(" + Path(p, c.args[0]) + ", " + Hex(c.args[1] & boolean) + ", " + Hex(c.args[2] & boolean) + ")");
        // A conversion that returned null is not counted, so after one failure and one success the
        // text is "text#1".
        if (c.result != 0) {
          last_text = c.result;
          ++conversions;
        }
        break;
      case emu::Service::FreePool:
        // The test for zero keeps a FreePool of null before any conversion from printing as
        // "text#0". Freeing an older text after a newer conversion prints its address, and freeing
        // the latest twice gives the same line twice.
        out.push_back("FreePool(" +
                      (c.args[0] == last_text && last_text != 0 ? "text#" + std::to_string(conversions) : Hex(c.args[0])) +
                      ")");
        break;
      case emu::Service::Exit:
        out.push_back("Exit(" + Handle(p, c.args[0]) + ", " + Hex(c.args[1]) + ", " + Hex(c.args[2]) + ", " +
                      Hex(c.args[3]) + ")");
        break;
    }
  }
  return out;
}

// One element stands for one OutputString call, so text printed in different pieces would not
// match even if the console looked the same.
std::vector<std::string> DefaultPrefix() {
  return {Out(u"Hello, world!\r\n"), Out(u"Running on UEFI "), Out(u"2.7"), Out(u"\r\n"),
          Out(u"Have ACPI 2.0 table\r\n"), Out(u"Have SMBIOS table\r\n")};
}

std::vector<std::string> NoOptionsLine() { return {Out(u"Load options: "), Out(u"<none>"), Out(u"\r\n")}; }

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace steps
