/*
 * Finds a machine's planted faults by key and applies them to copies of its image. WithWrongFrame
 * swaps one instruction word near the entry point, while RunOverMemset writes code over memset and
 * calls it directly. Words and RiscvCode produce the bytes to plant.
 */
#include "faults.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace faults {

const MachineFaults& For(std::string_view key) {
// Each entry of machines.inc becomes one comparison with its key spelled as a string, so a machine
// added there is found without a change here.
#define BOOTREPORT_MACHINE(name, ...) \
  if (key == #name) return machines::name();
#include "machines.inc"
#undef BOOTREPORT_MACHINE
  throw std::invalid_argument("no machine " + std::string(key) + " in the description");
}

emu::Image WithWrongFrame(std::string_view key, emu::Edition edition) {
  const WrongFrame& f = For(key).frame;
  emu::Image image = emu::ImageFor(key, edition);
  // Zero marks a word left unset. The offset is not tested, since 0 is a valid one: the entry
  // point itself.
  if (f.opening == 0 || f.replacement == 0)
    throw std::logic_error(std::string(key) + ": its faults file gives no wrong frame (MachineFaults::frame)");
  // Checked before patching, so that a rebuilt image with a different opening stops here instead
  // of having an unrelated instruction overwritten.
  if (image.Word(image.entry_point + f.offset) != f.opening)
    throw std::logic_error(std::string(key) + ": ImageEntry's word at +" + std::to_string(f.offset) +
                           " is not the frame's opening its faults file names");
  image.Patch32(image.entry_point + f.offset, f.replacement);
  return image;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

std::vector<uint8_t> RiscvCode(const std::vector<uint32_t>& instructions) {
  std::vector<uint8_t> out;
  for (uint32_t insn : instructions) {
    // For example, 0x8082 ends in binary 10 and gives 82 80, while 0x00008067 ends in 11 and gives
    // 67 80 00 00.
    const int bytes = (insn & 3) == 3 ? 4 : 2;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(insn >> (8 * i)));
  }
  return out;
}

emu::MemoryLayout Layout(std::string_view key, size_t index) { return emu::ArchFor(key).load_places.at(index).Layout(); }

emu::CallResult RunOverMemset(std::string_view key, emu::Edition edition, size_t index, const std::vector<uint8_t>& code,
                              const std::vector<uint64_t>& arguments) {
  return RunOverMemset(emu::ImageFor(key, edition), index, code, arguments);
}

emu::CallResult RunOverMemset(emu::Image image, size_t index, const std::vector<uint8_t>& code,
                              const std::vector<uint64_t>& arguments) {
  const uint32_t at = image.symbols.Address("memset");
  // std::copy checks no bounds, so this must come first. The image was taken by value, and the
  // caller's stays unpatched.
  if (at + code.size() > image.memory.size()) throw std::out_of_range("planted code past the image's end");
  std::copy(code.begin(), code.end(), image.memory.begin() + at);
  const emu::LoadPlace& place = emu::LoadPlacesFor(image.arch->name, image.edition).at(index);
  emu::FirmwareConfig fw;
  fw.layout = place.Layout();
  emu::Machine m(image, place.address, fw);
  m.Write(kText, {'x', 0, 0, 0});
  // Calling memset directly skips AppMain, so the saved pointers are filled in by hand, from the
  // same layout the firmware was given.
  m.WriteWord(m.Symbol("SavedConOut"), fw.layout.con_out);
  m.WriteWord(m.Symbol("SavedBootServices"), fw.layout.boot_services());
  m.WriteWord(m.Symbol("SavedSystemTable"), fw.layout.system_table());
  return m.Call(m.Symbol("memset"), arguments);
}

}  // namespace faults
