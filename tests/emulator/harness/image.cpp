#include "image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "machines.h"

namespace emu {

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path + " (run make first)");
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<uint64_t> elf::DynamicTag(std::string_view name) {
  static const std::pair<std::string_view, int32_t> kTags[] = {
      {"NULL", DT_NULL}, {"RELA", DT_RELA}, {"RELASZ", DT_RELASZ}, {"RELAENT", DT_RELAENT},
      {"SYMBOLIC", DT_SYMBOLIC}, {"REL", DT_REL}, {"RELSZ", DT_RELSZ}, {"RELENT", DT_RELENT}};
  for (const auto& [known, tag] : kTags)
    if (name == known) return tag;
  return std::nullopt;
}

std::vector<std::pair<uint64_t, uint64_t>> Image::DynamicEntries() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const auto dynamic = symbols.Section(".dynamic");
  if (!dynamic) return out;
  const uint32_t w = arch->word;
  auto word = [&](uint64_t at) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < w; ++i) v |= uint64_t{bytes.at(at + i)} << (8 * i);
    return v;
  };
  for (uint64_t at = dynamic->address; at + 2 * w <= dynamic->address + dynamic->size; at += 2 * w) {
    out.push_back({word(at), word(at + w)});
    if (out.back().first == elf::DT_NULL) break;
  }
  return out;
}

uint32_t Image::Word(uint32_t at) const {
  if (at + 4 > bytes.size()) throw std::out_of_range("image word outside the file");
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

void Image::Patch64(uint32_t at, uint64_t value) {
  Patch32(at, static_cast<uint32_t>(value));
  Patch32(at + 4, static_cast<uint32_t>(value >> 32));
}

void Image::Patch32(uint32_t at, uint32_t value) {
  if (at + 4 > bytes.size()) throw std::out_of_range("image patch outside the file");
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

Image Image::Load(const std::string& efi_path, const std::string& elf_path) {
  Image image;
  image.bytes = ReadFile(efi_path);
  image.symbols = ElfSymbols::Load(elf_path);
  // Only the two header fields the loader needs; the header's own tests live elsewhere.
  if (image.bytes.size() < 0x200 || image.bytes[0] != 'M' || image.bytes[1] != 'Z') {
    throw std::runtime_error(efi_path + ": not an MZ image");
  }
  const uint32_t pe = image.Word(0x3C);
  image.arch = &ArchForMachine(static_cast<uint16_t>(image.Word(pe + 4)));
  // SizeOfCode, AddressOfEntryPoint and SizeOfImage sit at the same offsets
  // in PE32 and PE32+.
  image.size_of_code = image.Word(pe + 0x18 + 0x04);
  image.entry_point = image.Word(pe + 0x18 + 0x10);
  image.size_of_image = image.Word(pe + 0x18 + 0x38);
  if (image.size_of_image < image.bytes.size() || image.size_of_image % 0x200 != 0) {
    throw std::runtime_error(efi_path + ": SizeOfImage does not cover the file");
  }
  return image;
}

}  // namespace emu
