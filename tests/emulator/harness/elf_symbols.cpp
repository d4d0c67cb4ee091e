#include "elf_symbols.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace emu {

namespace {

constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttFunc = 2;

struct Bytes {
  const std::vector<uint8_t>& data;
  std::string path;

  void Need(uint64_t offset, uint64_t size) const {
    if (offset + size > data.size()) throw std::runtime_error(path + ": truncated ELF");
  }
  uint32_t U32(uint64_t offset) const {
    Need(offset, 4);
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | uint32_t{data[offset + 3]} << 24;
  }
  uint16_t U16(uint64_t offset) const {
    Need(offset, 2);
    return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
  }
  std::string String(uint64_t table, uint64_t table_size, uint32_t index) const {
    if (index >= table_size) throw std::runtime_error(path + ": string index out of range");
    std::string s;
    for (uint64_t i = table + index; i < table + table_size && data.at(i) != 0; ++i) s += static_cast<char>(data[i]);
    return s;
  }
};

}  // namespace

ElfSymbols ElfSymbols::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes b{data, path};
  b.Need(0, 52);
  if (std::memcmp(data.data(), "\x7f" "ELF", 4) != 0 || data[4] != 1 || data[5] != 1) {
    throw std::runtime_error(path + ": not a little-endian ELF32 file");
  }
  // Section headers: e_shoff at 32, e_shentsize 46, e_shnum 48, e_shstrndx 50.
  const uint32_t shoff = b.U32(32);
  const uint16_t shentsize = b.U16(46), shnum = b.U16(48), shstrndx = b.U16(50);
  if (shentsize < 40 || shstrndx >= shnum) throw std::runtime_error(path + ": bad section headers");
  auto header = [&](uint32_t i) { return uint64_t{shoff} + uint64_t{i} * shentsize; };
  const uint64_t names = b.U32(header(shstrndx) + 16), names_size = b.U32(header(shstrndx) + 20);

  ElfSymbols result;
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t h = header(i);
    ElfSection section{b.String(names, names_size, b.U32(h)), b.U32(h + 12), b.U32(h + 20)};
    result.sections_.push_back(section);
    if (b.U32(h + 4) != kShtSymtab) continue;
    const uint64_t offset = b.U32(h + 16), size = b.U32(h + 20), link = b.U32(h + 24);
    const uint64_t entsize = b.U32(h + 36);
    if (entsize < 16 || link >= shnum) throw std::runtime_error(path + ": bad symbol table");
    const uint64_t strings = b.U32(header(link) + 16), strings_size = b.U32(header(link) + 20);
    for (uint64_t s = offset + entsize; s + entsize <= offset + size; s += entsize) {  // entry 0 is null
      ElfSymbol sym;
      sym.name = b.String(strings, strings_size, b.U32(s));
      sym.value = b.U32(s + 4);
      sym.size = b.U32(s + 8);
      b.Need(s + 12, 1);
      sym.type = data[s + 12] & 0xF;
      if (!sym.name.empty()) result.symbols_.push_back(sym);
    }
  }
  return result;
}

std::optional<ElfSymbol> ElfSymbols::Find(std::string_view name) const {
  for (const ElfSymbol& s : symbols_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

uint32_t ElfSymbols::Address(std::string_view name) const {
  auto s = Find(name);
  if (!s) throw std::runtime_error("no symbol " + std::string(name) + " in the image's ELF");
  return s->value;
}

std::optional<ElfSection> ElfSymbols::Section(std::string_view name) const {
  for (const ElfSection& s : sections_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<ElfSymbol> ElfSymbols::Functions() const {
  std::vector<ElfSymbol> out;
  for (const ElfSymbol& s : symbols_) {
    if (s.type == kSttFunc && s.size != 0) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const ElfSymbol& a, const ElfSymbol& b) { return a.value < b.value; });
  return out;
}

}  // namespace emu
