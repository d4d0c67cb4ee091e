/*
 * Turns a PE image file and its ELF counterpart into the picture of memory a firmware's loader
 * would leave. Load checks the headers, copies headers and sections to their RVAs in `memory`, and
 * then has Rights divide the RVA range into regions with page rights. Lookups and patches
 * afterwards work on that loaded picture, so offsets passed to them are RVAs and a patch leaves
 * `file` as it was read. Malformed input and out-of-range offsets are reported by exceptions.
 */
#include "image.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "machines.h"
#include "text.h"

namespace emu {

namespace {

// The UEFI page, the unit a firmware maps with rights of their own.
constexpr uint32_t kPage = 0x1000;
// Section characteristics.
constexpr uint32_t kScnMemExecute = 0x20000000, kScnMemRead = 0x40000000, kScnMemWrite = 0x80000000;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path + " (run make first)");
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Maps a tag's spelling, without the DT_ prefix, to its ELF number; a name outside this table
// gives nullopt, not an error.
std::optional<uint64_t> elf::DynamicTag(std::string_view name) {
  static const std::pair<std::string_view, int32_t> kTags[] = {
      {"NULL", DT_NULL}, {"RELA", DT_RELA}, {"RELASZ", DT_RELASZ}, {"RELAENT", DT_RELAENT},
      {"SYMBOLIC", DT_SYMBOLIC}, {"REL", DT_REL}, {"RELSZ", DT_RELSZ}, {"RELENT", DT_RELENT}};
  for (const auto& [known, tag] : kTags)
    if (name == known) return tag;
  return std::nullopt;
}

// Reads the .dynamic table from the loaded memory, using the section's ELF address directly as an
// index, so ELF addresses must equal RVAs. The result is empty when there is no such section.
std::vector<std::pair<uint64_t, uint64_t>> Image::DynamicEntries() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const auto dynamic = symbols.Section(".dynamic");
  if (!dynamic) return out;
  const uint32_t w = arch->word;
  // Assembles a little-endian word of the image's width; `at()` throws if the table reaches
  // outside the image.
  auto word = [&](uint64_t at) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < w; ++i) v |= uint64_t{memory.at(at + i)} << (8 * i);
    return v;
  };
  // An entry is a tag word and a value word, so 8 bytes on a 32-bit machine and 16 on a 64-bit
  // one. The terminating DT_NULL entry is kept as the last element.
  for (uint64_t at = dynamic->address; at + 2 * w <= dynamic->address + dynamic->size; at += 2 * w) {
    out.push_back({word(at), word(at + w)});
    if (out.back().first == elf::DT_NULL) break;
  }
  return out;
}

uint32_t Image::Word(uint32_t at) const {
  if (at + 4 > memory.size()) throw std::out_of_range("image word outside the image");
  // The top byte is widened first because shifting a promoted int by 24 could reach its sign bit.
  return memory[at] | memory[at + 1] << 8 | memory[at + 2] << 16 | uint32_t{memory[at + 3]} << 24;
}

// Little-endian: the low half goes to `at`, the high half four bytes above it.
void Image::Patch64(uint32_t at, uint64_t value) {
  Patch32(at, static_cast<uint32_t>(value));
  Patch32(at + 4, static_cast<uint32_t>(value >> 32));
}

void Image::Patch32(uint32_t at, uint32_t value) {
  if (at + 4 > memory.size()) throw std::out_of_range("image patch outside the image");
  for (int i = 0; i < 4; ++i) memory[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string RightsText(uint32_t rights) {
  return std::string(rights & UC_PROT_READ ? "R" : "-") + (rights & UC_PROT_WRITE ? "W" : "-") + (rights & UC_PROT_EXEC ? "X" : "-");
}

// Never less than 0x200: a section alignment of 0x20 gives 0x200, one of 0x1000 stays 0x1000.
uint32_t Image::LoadAlignment() const { return std::max<uint32_t>(section_alignment, 0x200); }

// Regions are half-open and Rights leaves no gaps between them, so after a Load only an RVA at or
// past SizeOfImage throws.
const ImageRegion& Image::RegionAt(uint32_t rva) const {
  for (const ImageRegion& r : regions)
    if (rva >= r.begin && rva < r.end) return r;
  throw std::out_of_range("RVA " + Hex(rva) + " outside the image");
}

const PeSection* Image::SectionNamed(std::string_view name) const {
  for (const PeSection& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

void Image::Rights() {
  regions.clear();
  // Rights apply to whole pages, so sections aligned more finely than a page cannot have their
  // own; the image becomes one region with every right.
  if (section_alignment % kPage != 0) {
    regions.push_back({"image", 0, size_of_image, UC_PROT_ALL});
    return;
  }
  // Rounds up to the section alignment, which must be a power of two for the mask to work: with
  // 0x1000, 0x1234 becomes 0x2000.
  auto up = [&](uint32_t v) { return (v + section_alignment - 1) & ~(section_alignment - 1); };
  uint32_t at = 0;
  // `at` is the end of what is covered so far, so parts must be added in ascending order. A gap
  // before a part becomes a read-only region.
  auto add = [&](const std::string& name, uint32_t begin, uint32_t end, uint32_t rights) {
    if (begin < at || end > size_of_image) throw std::runtime_error(name + " overlaps another part or passes SizeOfImage");
    if (begin > at) regions.push_back({"no section", at, begin, UC_PROT_READ});
    regions.push_back({name, begin, end, rights});
    at = end;
  };
  add("headers", 0, up(size_of_headers), UC_PROT_READ);
  // Sorts a copy, since the header table need not be in address order and `sections` should keep
  // the file's order.
  std::vector<PeSection> by_address = sections;
  std::sort(by_address.begin(), by_address.end(), [](const PeSection& a, const PeSection& b) { return a.rva < b.rva; });
  for (const PeSection& s : by_address) {
    const uint32_t extent = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
    if (extent == 0) continue;
    uint32_t rights = 0;
    if (s.characteristics & kScnMemRead) rights |= UC_PROT_READ;
    if (s.characteristics & kScnMemWrite) rights |= UC_PROT_WRITE;
    if (s.characteristics & kScnMemExecute) rights |= UC_PROT_EXEC;
    add(s.name, s.rva, up(s.rva + extent), rights);
  }
  if (at < size_of_image) regions.push_back({"no section", at, size_of_image, UC_PROT_READ});
}

Image Image::Load(const std::string& efi_path, const std::string& elf_path, Edition edition) {
  Image image;
  image.file = ReadFile(efi_path);
  image.symbols = ElfSymbols::Load(elf_path);
  image.edition = edition;
  const std::vector<uint8_t>& file = image.file;
  // Builds the exception without throwing it, so callers write `throw fail(...)`.
  auto fail = [&](const std::string& why) { return std::runtime_error(efi_path + ": " + why); };
  auto u16 = [&](uint64_t at) {
    if (at + 2 > file.size()) throw fail("header cut short");
    return static_cast<uint32_t>(file[at] | file[at + 1] << 8);
  };
  auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
  // The 0x40 bytes guarantee that the PE header offset at 0x3C can be read.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') throw fail("not an MZ image");
  const uint32_t pe = u32(0x3C);
  if (u32(pe) != 0x00004550) throw fail("no PE signature");
  image.arch = &ArchForMachine(static_cast<uint16_t>(u16(pe + 4)));
  const uint32_t section_count = u16(pe + 6);
  // Skips the 4-byte signature and the 20-byte file header.
  const uint32_t optional = pe + 24;
  // These fields sit at the same offsets in PE32 and PE32+.
  image.size_of_code = u32(optional + 4);
  image.entry_point = u32(optional + 16);
  image.section_alignment = u32(optional + 32);
  image.size_of_image = u32(optional + 56);
  image.size_of_headers = u32(optional + 60);
  if (image.section_alignment == 0 || image.size_of_image % image.section_alignment != 0) {
    throw fail("SizeOfImage is not a multiple of SectionAlignment");
  }
  if (image.size_of_headers > file.size() || image.size_of_headers > image.size_of_image) throw fail("headers cut short");

  // As EDK2's loader does: the headers, then each section's raw bytes up to
  // its VirtualSize (all of them where VirtualSize is 0), the rest zero.
  image.memory.assign(image.size_of_image, 0);
  std::copy(file.begin(), file.begin() + image.size_of_headers, image.memory.begin());
  // The section table follows the optional header, whose size is read from the file because it
  // differs between PE32 and PE32+.
  const uint32_t table = optional + u16(pe + 20);
  for (uint32_t i = 0; i < section_count; ++i) {
    const uint32_t at = table + 40 * i;
    PeSection s;
    // A name that fills all eight bytes has no NUL, hence the count as well as the zero test.
    for (uint32_t c = 0; c < 8 && at + c < file.size() && file[at + c] != 0; ++c) s.name += static_cast<char>(file[at + c]);
    s.virtual_size = u32(at + 8);
    s.rva = u32(at + 12);
    s.raw_size = u32(at + 16);
    s.file_offset = u32(at + 20);
    s.characteristics = u32(at + 36);
    // With raw size 0x400, a virtual size of 0x3A4 copies 0x3A4 bytes; one of 0x900 copies 0x400
    // and leaves the other 0x500 zero.
    uint64_t copied = s.virtual_size == 0 || s.virtual_size > s.raw_size ? s.raw_size : s.virtual_size;
    // Both bounds are summed in 64 bits so that large header values cannot wrap past the checks
    // guarding the copy below.
    if (uint64_t{s.file_offset} + copied > file.size()) throw fail(s.name + " runs past the end of the file");
    if (uint64_t{s.rva} + std::max(copied, uint64_t{s.virtual_size}) > image.size_of_image) {
      throw fail(s.name + " runs past SizeOfImage");
    }
    std::copy(file.begin() + s.file_offset, file.begin() + s.file_offset + copied, image.memory.begin() + s.rva);
    image.sections.push_back(std::move(s));
  }
  // Rights knows only section names, so its error is rethrown with the file's path in front.
  try {
    image.Rights();
  } catch (const std::runtime_error& e) {
    throw fail(e.what());
  }
  return image;
}

}  // namespace emu
