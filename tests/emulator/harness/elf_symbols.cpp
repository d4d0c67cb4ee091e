/*
 * Reads a whole ELF file into memory and turns its section headers and symbol tables into two flat
 * lists. Load does all the parsing through a bounds-checked byte view, picks field offsets by the
 * file's class (32-bit or 64-bit), and throws on malformed input. The queries then scan those
 * lists alone and return copies, so they need neither the file nor its bytes once Load has
 * returned.
 */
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

// Holds a reference to Load's buffer, so it must not outlive that vector. The path serves the
// error messages.
struct Bytes {
  const std::vector<uint8_t>& data;
  std::string path;

  void Need(uint64_t offset, uint64_t size) const {
    if (offset + size > data.size()) throw std::runtime_error(path + ": truncated ELF");
  }
  uint32_t U32(uint64_t offset) const {
    Need(offset, 4);
    // The top byte is widened first: a uint8_t promotes to int, where 0x80 << 24 would not fit.
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | uint32_t{data[offset + 3]} << 24;
  }
  uint64_t U64(uint64_t offset) const { return U32(offset) | uint64_t{U32(offset + 4)} << 32; }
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
  // 64 bytes is the ELF64 header. Asking the same of ELF32, whose header takes 52, lets one check
  // cover both before data[4] and data[5] are read directly.
  b.Need(0, 64);
  // The literal is split because \x7fE would be read as one longer hex escape.
  if (std::memcmp(data.data(), "\x7f" "ELF", 4) != 0 || (data[4] != 1 && data[4] != 2) || data[5] != 1) {
    throw std::runtime_error(path + ": not a little-endian ELF32 or ELF64 file");
  }
  // The fields the reader needs, at their ELF32 or ELF64 offsets.
  const bool wide = data[4] == 2;
  auto word = [&](uint64_t offset) { return wide ? b.U64(offset) : b.U32(offset); };
  const uint64_t shoff = word(wide ? 40 : 32);
  const uint16_t shentsize = b.U16(wide ? 58 : 46), shnum = b.U16(wide ? 60 : 48), shstrndx = b.U16(wide ? 62 : 50);
  // A larger entry size is accepted and used as the stride. The index test also rejects a file
  // with no section headers.
  if (shentsize < (wide ? 64 : 40) || shstrndx >= shnum) throw std::runtime_error(path + ": bad section headers");
  auto header = [&](uint32_t i) { return shoff + uint64_t{i} * shentsize; };
  // Section header: sh_name 0, sh_type 4, sh_addr, sh_offset, sh_size, sh_link, sh_entsize.
  struct Sh { uint64_t addr, offset, size, link, entsize; };
  auto section = [&](uint32_t i) {
    const uint64_t h = header(i);
    return wide ? Sh{b.U64(h + 16), b.U64(h + 24), b.U64(h + 32), b.U32(h + 40), b.U64(h + 56)}
                : Sh{b.U32(h + 12), b.U32(h + 16), b.U32(h + 20), b.U32(h + 24), b.U32(h + 36)};
  };
  const Sh names = section(shstrndx);

  ElfSymbols result;
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t h = header(i);
    const Sh sh = section(i);
    result.sections_.push_back({b.String(names.offset, names.size, b.U32(h)), static_cast<uint32_t>(sh.addr),
                                static_cast<uint32_t>(sh.size)});
    if (b.U32(h + 4) != kShtSymtab) continue;
    // The minimum rules out an entry size of 0, with which the loop below would not advance.
    // sh_link names the section that holds these symbols' strings.
    if (sh.entsize < (wide ? 24u : 16u) || sh.link >= shnum) throw std::runtime_error(path + ": bad symbol table");
    const Sh strings = section(static_cast<uint32_t>(sh.link));
    // Symbol: st_name 0; ELF32 value 4, size 8, info 12; ELF64 info 4, value 8, size 16.
    for (uint64_t s = sh.offset + sh.entsize; s + sh.entsize <= sh.offset + sh.size; s += sh.entsize) {  // entry 0 is null
      ElfSymbol sym;
      sym.name = b.String(strings.offset, strings.size, b.U32(s));
      sym.value = static_cast<uint32_t>(wide ? b.U64(s + 8) : b.U32(s + 4));
      sym.size = static_cast<uint32_t>(wide ? b.U64(s + 16) : b.U32(s + 8));
      b.Need(s + 12, 1);
      // The low four bits are the type and the high four the binding: 0x12, a global function,
      // gives 2.
      sym.type = data[s + (wide ? 4 : 12)] & 0xF;
      if (!sym.name.empty()) result.symbols_.push_back(sym);
    }
  }
  return result;
}

// The first match in file order wins when several symbols share a name, as local ones may.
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

// Symbols without a size span no addresses and are left out. Aliases at one address all stay, in
// no fixed order among themselves.
std::vector<ElfSymbol> ElfSymbols::Functions() const {
  std::vector<ElfSymbol> out;
  for (const ElfSymbol& s : symbols_) {
    if (s.type == kSttFunc && s.size != 0) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const ElfSymbol& a, const ElfSymbol& b) { return a.value < b.value; });
  return out;
}

}  // namespace emu
