// The image under test: the flat file bytes exactly as shipped, and the
// symbols of the ELF they were written from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arch.h"
#include "elf_symbols.h"

namespace emu {

namespace elf {
// The dynamic section's tags SelfRelocate and GNU ld's links deal in.
constexpr int32_t DT_NULL = 0, DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9, DT_SYMBOLIC = 16, DT_REL = 17,
                  DT_RELSZ = 18, DT_RELENT = 19;
// A tag by its name without DT_ ("RELAENT"), as the description writes it.
std::optional<uint64_t> DynamicTag(std::string_view name);
}  // namespace elf

struct Image {
  std::vector<uint8_t> bytes;  // the .efi file, SizeOfImage bytes once loaded
  ElfSymbols symbols;
  // From the PE header, the harness's one reader of it.
  uint32_t size_of_image = 0;  // the loaded span
  uint32_t size_of_code = 0;   // SizeOfCode
  uint32_t entry_point = 0;    // AddressOfEntryPoint
  const Arch* arch = nullptr;  // the CPU of the machine its PE Machine field names

  static Image Load(const std::string& efi_path, const std::string& elf_path);

  // Patches the file bytes at a link address (an RVA, the same number here).
  void Patch32(uint32_t link_address, uint32_t value);
  void Patch64(uint32_t link_address, uint64_t value);
  uint32_t Word(uint32_t link_address) const;
  // The image's own dynamic section, as SelfRelocate finds it in the file:
  // (tag, value) pairs of the CPU's word width, up to and with the first
  // DT_NULL; empty without a .dynamic section.
  std::vector<std::pair<uint64_t, uint64_t>> DynamicEntries() const;
};

}  // namespace emu
