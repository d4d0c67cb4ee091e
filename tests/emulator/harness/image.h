// The image under test: the flat file bytes exactly as shipped, and the
// symbols of the ELF they were written from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch.h"
#include "elf_symbols.h"

namespace emu {

struct Image {
  std::vector<uint8_t> bytes;  // the .efi file, SizeOfImage bytes once loaded
  ElfSymbols symbols;
  uint32_t size_of_image = 0;  // from the PE header; the loaded span
  uint32_t entry_point = 0;    // AddressOfEntryPoint
  const Arch* arch = nullptr;  // the CPU of the machine its PE Machine field names

  static Image Load(const std::string& efi_path, const std::string& elf_path);

  // Patches the file bytes at a link address (an RVA, the same number here).
  void Patch32(uint32_t link_address, uint32_t value);
  void Patch64(uint32_t link_address, uint64_t value);
  uint32_t Word(uint32_t link_address) const;
};

}  // namespace emu
