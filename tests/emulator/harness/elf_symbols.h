// A small ELF32/ELF64 little-endian reader: symbols and section addresses of the
// image's ELF, which carries the link addresses (the image is linked at 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;  // link address
  uint32_t size = 0;
  uint8_t type = 0;    // STT_FUNC 2, STT_OBJECT 1, ...
};

struct ElfSection {
  std::string name;
  uint32_t address = 0;
  uint32_t size = 0;
};

class ElfSymbols {
 public:
  static ElfSymbols Load(const std::string& path);  // throws std::runtime_error

  std::optional<ElfSymbol> Find(std::string_view name) const;
  uint32_t Address(std::string_view name) const;  // throws when absent
  std::optional<ElfSection> Section(std::string_view name) const;
  // Function symbols with a size, by address: ranges for per-routine counts.
  std::vector<ElfSymbol> Functions() const;
  const std::vector<ElfSymbol>& All() const { return symbols_; }

 private:
  std::vector<ElfSymbol> symbols_;
  std::vector<ElfSection> sections_;
};

}  // namespace emu
