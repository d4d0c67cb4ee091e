// bootreport_bench: the emulator's figures for `make bench`, measured on the
// built image and printed as one JSON object for tools/bench.py to lay out.
// It runs the whole-report path once, behind a firmware shaped like EDK2's,
// and refuses to print figures from a run that did not give that report.
//   usage: bootreport_bench --arch KEY [--edition classic|nx]
// (a machine of the description; the classic image unless --edition nx).
#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

constexpr uint32_t kSttObject = 1;

// Each machine's image at the address its entry gives for EDK2's load of a
// small image (Arch::bench_load_address), entered with the SP skew its EDK2
// gave, behind the same firmware for all, so that their columns compare.
const char16_t kLoadOptions[] = u"bootreport.efi a b c";
const char16_t kBootDevice[] = u"PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)";
const char16_t kFilePath[] = u"\\bootreport.efi";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bootreport_bench: %s\n", why.c_str());
  std::exit(1);
}

// "_Z15ReportBootImagePv" to "ReportBootImage": the table names routines, not signatures.
std::string RoutineName(const std::string& symbol) {
  int status = 0;
  char* plain = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : symbol;
  std::free(plain);
  const std::string anonymous = "(anonymous namespace)::";
  if (name.rfind(anonymous, 0) == 0) name.erase(0, anonymous.size());
  if (const size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
  return name;
}

// The shell's world: its load options, and its parameters protocol on the
// image's handle, so that the NX image makes its shell check and no hold.
emu::FirmwareConfig Edk2LikeFirmware(const emu::Arch& arch) {
  emu::FirmwareConfig fw;  // revision 2.70, as EDK2 2022.11 reports
  fw.layout.entry_sp_skew = arch.edk2_entry_sp_skew;
  fw.shell_parameters_status = emu::status::kSuccess;
  fw.config_tables = {{emu::guids::kSmbios, 0x4FB00000}, {emu::guids::kDeviceTree, 0x4FA00000}};
  fw.SetLoadOptionsText(kLoadOptions, true);  // the shell passes its command line with a NUL
  fw.boot_conversion.text = kBootDevice;
  fw.file_conversion.text = kFilePath;
  return fw;
}

// The same firmware with no shell: the boot manager started the NX image, which
// holds its report, and a key comes while it waits, as the QEMU driver sends one.
emu::FirmwareConfig HoldingFirmware(const emu::Arch& arch) {
  emu::FirmwareConfig fw = Edk2LikeFirmware(arch);
  fw.shell_parameters_status = emu::status::kUnsupported;
  fw.keys = {emu::KeyStroke{}};
  return fw;
}

std::u16string ExpectedReport() {
  return std::u16string(u"Hello, world!\r\nRunning on UEFI 2.7\r\nHave SMBIOS table\r\nHave device tree\r\n") +
         u"Load options: " + kLoadOptions + u"\r\nBoot device: " + kBootDevice + u"\r\nFile path: " + kFilePath + u"\r\n";
}

const char16_t kHoldLine[] = u"Press any key to continue.\r\n";

// One whole-report run with its stack profiled; it stops the bench unless
// the console holds exactly `report` and the image exited with EFI_SUCCESS.
emu::RunResult RunWhole(emu::Machine& m, const std::u16string& report) {
  emu::RunResult r = m.RunImage({.stack_profile = true});
  std::u16string console;
  for (const std::u16string& piece : r.Console()) console += piece;
  if (!r.Clean() || !r.exited || r.exit_status != emu::status::kSuccess || console != report) {
    Fail("the run did not give the whole report with EFI_SUCCESS:\n" + r.Describe());
  }
  return r;
}

// "HandleProtocol": 3, ...: each service's count of the run's calls, as JSON members.
std::string CallsByService(const emu::RunResult& r) {
  std::map<std::string, int> by_service;
  for (const emu::Call& c : r.calls) by_service[emu::ServiceName(c.service)]++;
  std::string members;
  for (const auto& [name, n] : by_service) {
    members += (members.empty() ? "\"" : ", \"") + name + "\": " + std::to_string(n);
  }
  return members;
}

// Every firmware call passes through one stub instruction outside the image.
uint64_t InstructionsInImage(const emu::RunResult& r) { return r.instructions - r.calls.size(); }

uint32_t PeakStack(const emu::RunResult& r) { return static_cast<uint32_t>(r.stack->entry_sp - r.stack->lowest_sp); }

struct Layout {
  uint32_t file_bytes, size_of_image, size_of_code;
  uint32_t code, texts, guids, guid_count, dynamic, got, saved;
};

Layout MeasureLayout(const emu::Image& image) {
  const emu::ElfSymbols& elf = image.symbols;
  Layout l{};
  l.file_bytes = static_cast<uint32_t>(image.file.size());
  l.size_of_image = image.size_of_image;
  l.size_of_code = image.size_of_code;

  const auto text = elf.Section(".text");
  const auto dynamic = elf.Section(".dynamic");
  const auto got = elf.Section(".got");  // x86-64's GNU ld writes none
  if (!text || !dynamic) Fail("the ELF lacks .text or .dynamic");
  const uint32_t entry = elf.Address("ImageEntry");
  uint32_t code_end = 0;
  for (const emu::ElfSymbol& f : elf.Functions()) code_end = std::max(code_end, f.value + f.size);
  // GUIDs: the objects named for them, one run in .text (its end in the
  // classic image; the NX image's hold keeps its line after them).
  const uint32_t text_end = text->address + text->size;
  uint32_t first_guid = text_end, guid_end = 0;
  for (const emu::ElfSymbol& s : elf.All()) {
    if (s.type == kSttObject && s.name.size() > 5 && s.name.compare(s.name.size() - 5, 5, "_GUID") == 0) {
      first_guid = std::min(first_guid, s.value);
      guid_end = std::max(guid_end, s.value + s.size);
      l.guids += s.size;
      ++l.guid_count;
    }
  }
  if (l.guid_count == 0 || guid_end > text_end || l.guids != guid_end - first_guid) {
    Fail("the GUIDs are not one run in .text");
  }
  // The texts start with the first data after the code, a mapping symbol ($d)
  // or an object (a table of texts), and are the rest of .text but the GUIDs.
  uint32_t first_text = first_guid;
  for (const emu::ElfSymbol& s : elf.All()) {
    const bool data = s.name.rfind("$d", 0) == 0 || s.type == kSttObject;
    if (data && s.value >= code_end && s.value < first_text) first_text = s.value;
  }
  l.code = first_text - entry;
  l.texts = text_end - first_text - l.guids;
  l.dynamic = dynamic->size;
  l.got = got ? got->size : 0;
  for (const char* name : {"SavedConOut", "SavedBootServices", "SavedSystemTable"}) {
    const auto s = elf.Find(name);
    if (!s) Fail(std::string("no symbol ") + name);
    l.saved += s->size;
  }
  return l;
}

// The painted stack: the harness fills it with junk, so the lowest byte that
// differs after the run is as deep as the image wrote.
uint32_t PaintedDepth(const emu::Machine& m, uint32_t entry_sp) {
  const std::vector<uint8_t> stack = m.Read(emu::map::kStack, entry_sp - emu::map::kStack);
  for (uint32_t i = 0; i < stack.size(); ++i) {
    if (stack[i] != m.JunkByte(emu::map::kStack + i)) return entry_sp - (emu::map::kStack + i);
  }
  return 0;
}

std::pair<std::string, emu::Edition> Chosen(int argc, char** argv) {
  std::optional<emu::Edition> edition = emu::Edition::Classic;
  if (argc == 5 && std::string(argv[3]) == "--edition") edition = emu::EditionNamed(argv[4]);
  if ((argc == 3 || argc == 5) && std::string(argv[1]) == "--arch" && emu::IsKey(argv[2]) && edition) {
    return {argv[2], *edition};
  }
  std::string keys;
  for (const std::string& key : emu::Keys()) keys += (keys.empty() ? "" : "|") + key;
  Fail("usage: bootreport_bench --arch " + keys + " [--edition classic|nx]");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto [key, edition] = Chosen(argc, argv);
    const emu::Image& image = emu::ImageFor(key, edition);
    const uint64_t load_address = image.arch->bench_load_address;
    const Layout l = MeasureLayout(image);

    emu::Machine m(image, load_address, Edk2LikeFirmware(*image.arch));
    const emu::RunResult r = RunWhole(m, ExpectedReport());
    const emu::StackProfile& stack = *r.stack;

    const uint64_t in_image = InstructionsInImage(r);
    uint64_t in_routines = 0;
    std::printf("{\n");
    std::printf("  \"file_bytes\": %u, \"size_of_image\": %u, \"size_of_code\": %u,\n", l.file_bytes, l.size_of_image,
                l.size_of_code);
    std::printf("  \"sections\": [");
    for (size_t i = 0; i < image.sections.size(); ++i) {
      const emu::PeSection& section = image.sections[i];
      std::printf("%s{\"name\": \"%s\", \"virtual_size\": %u, \"raw_size\": %u}", i ? ", " : "",
                  section.name.c_str(), section.virtual_size, section.raw_size);
    }
    std::printf("],\n");
    std::printf("  \"code_bytes\": %u, \"text_bytes\": %u, \"guid_bytes\": %u, \"guid_count\": %u,\n", l.code,
                l.texts, l.guids, l.guid_count);
    std::printf("  \"dynamic_bytes\": %u, \"got_bytes\": %u, \"saved_reference_bytes\": %u,\n", l.dynamic, l.got, l.saved);
    std::printf("  \"arch\": \"%s\", \"edition\": \"%s\", \"load_address\": %llu, \"instructions_in_image\": %llu,\n",
                key.c_str(), emu::EditionName(edition), static_cast<unsigned long long>(load_address),
                static_cast<unsigned long long>(in_image));
    std::printf("  \"routines\": [\n");
    std::vector<emu::ElfSymbol> functions = image.symbols.Functions();
    bool first = true;
    for (const emu::ElfSymbol& f : functions) {
      const uint64_t n = r.routine_instructions.at(f.name);
      if (n == 0) continue;
      in_routines += n;
      const auto frame = stack.routine_frame_bytes.find(f.name);
      std::printf("%s    {\"name\": \"%s\", \"instructions\": %llu, \"frame_bytes\": %d}", first ? "" : ",\n",
                  RoutineName(f.name).c_str(), static_cast<unsigned long long>(n),
                  frame == stack.routine_frame_bytes.end() ? -1 : static_cast<int>(frame->second));
      first = false;
    }
    std::printf("\n  ],\n");
    std::printf("  \"instructions_outside_routines\": %lld,\n", static_cast<long long>(in_image) - static_cast<long long>(in_routines));
    std::printf("  \"peak_stack_bytes\": %u, \"painted_stack_bytes\": %u,\n", PeakStack(r), PaintedDepth(m, stack.entry_sp));
    std::printf("  \"firmware_calls\": %zu, \"calls_by_service\": {%s},\n", r.calls.size(), CallsByService(r).c_str());
    if (edition == emu::Edition::Nx) {
      // The run again where the boot manager started the image: the hold's share.
      emu::Machine held(image, load_address, HoldingFirmware(*image.arch));
      const emu::RunResult h = RunWhole(held, ExpectedReport() + kHoldLine);
      std::printf("  \"held\": {\"instructions_in_image\": %llu, \"peak_stack_bytes\": %u, \"firmware_calls\": %zu, "
                  "\"calls_by_service\": {%s}},\n",
                  static_cast<unsigned long long>(InstructionsInImage(h)), PeakStack(h), h.calls.size(),
                  CallsByService(h).c_str());
    }
    std::printf("  \"console_pieces\": %zu, \"exit_status\": %llu\n}\n", r.Console().size(),
                static_cast<unsigned long long>(r.exit_status));
    return 0;
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}
