// The image under test: the file as shipped, the bytes a firmware loads
// from it, the rights a strict firmware gives each part, and the symbols of
// the ELF it was written from.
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

// The two editions of every image: the classic layout (one section, sharing
// its pages with the headers) and the NX one (page-aligned sections).
enum class Edition { Classic, Nx };

// A section as the PE header describes it.
struct PeSection {
  std::string name;
  uint32_t rva = 0, virtual_size = 0, file_offset = 0, raw_size = 0, characteristics = 0;
};

// A part of the loaded image with the rights a strict firmware gives it
// (UC_PROT_READ, _WRITE, _EXEC): the headers, each section up to its
// alignment, or the whole image where its sections share pages.
struct ImageRegion {
  std::string name;  // "headers", the section's name, "image", or "no section"
  uint32_t begin = 0, end = 0;  // RVAs
  uint32_t rights = 0;
};

// "R-X": rights as tools print a section's.
std::string RightsText(uint32_t rights);

struct Image {
  std::vector<uint8_t> file;    // the .efi file exactly as shipped
  // The image as a firmware's loader lays it out, SizeOfImage bytes by RVA:
  // the headers, each section copied to its RVA from its file offset, zeros
  // elsewhere. Tests plant faults here; a Machine loads these bytes.
  std::vector<uint8_t> memory;
  ElfSymbols symbols;
  Edition edition = Edition::Classic;
  // From the PE header, the harness's one reader of it.
  uint32_t size_of_image = 0;  // the loaded span
  uint32_t size_of_code = 0;   // SizeOfCode
  uint32_t entry_point = 0;    // AddressOfEntryPoint
  uint32_t section_alignment = 0;
  uint32_t size_of_headers = 0;
  std::vector<PeSection> sections;
  // In address order, covering [0, SizeOfImage) (Rights below).
  std::vector<ImageRegion> regions;
  const Arch* arch = nullptr;  // the CPU of the machine its PE Machine field names

  static Image Load(const std::string& efi_path, const std::string& elf_path, Edition edition = Edition::Classic);

  // Where a firmware may load it: a multiple of SectionAlignment, and of
  // 0x200 at least, the steps the classic images are loaded at.
  uint32_t LoadAlignment() const;
  // The region holding an RVA; throws for one outside the image.
  const ImageRegion& RegionAt(uint32_t rva) const;
  const PeSection* SectionNamed(std::string_view name) const;  // nullptr when absent
  // Computes `regions` from the header: where SectionAlignment is a whole
  // page, a strict firmware maps each section's pages with the rights its
  // characteristics give (MEM_READ, MEM_WRITE, MEM_EXECUTE), the headers read-only
  // and any page no section covers read-only too; where sections share
  // pages (the classic layout) no firmware can tell them apart and the whole
  // image is readable, writable and executable. Called by Load, and again
  // by a test that alters a section's characteristics.
  void Rights();

  // Patches the loaded bytes at a link address (an RVA, the same number here).
  void Patch32(uint32_t link_address, uint32_t value);
  void Patch64(uint32_t link_address, uint64_t value);
  uint32_t Word(uint32_t link_address) const;
  // The image's own dynamic section, as SelfRelocate finds it in memory:
  // (tag, value) pairs of the CPU's word width, up to and with the first
  // DT_NULL; empty without a .dynamic section.
  std::vector<std::pair<uint64_t, uint64_t>> DynamicEntries() const;
};

}  // namespace emu
