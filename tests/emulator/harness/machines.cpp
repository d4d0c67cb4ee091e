#include "machines.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace emu {

// Each CPU, defined in its arch_<folder>.cpp under the key's name: a machine
// without one fails the link.
namespace arches {
#define BOOTREPORT_MACHINE(key, ...) Arch key();
#include "machines.inc"
#undef BOOTREPORT_MACHINE
}  // namespace arches

namespace {

// Every machine's low place: below any RAM an EDK2 of ours has.
constexpr uint64_t kLowLoadAddress = 0x10000;

struct Entry {
  const char* key;
  const char* folder;
  uint16_t pe_machine;
  uint32_t uintn_bits;
  const char* relocation_form;
  uint64_t relocation_type, absolute_relocation_type;
  uint64_t bench_address;
  const char* dynamic_tags;
  Arch (*cpu)();
  const char *efi, *elf, *probe_efi, *probe_elf;
  std::vector<uint64_t> load_addresses;  // the entry's, after the low place
};

const Entry kEntries[] = {
#define BOOTREPORT_MACHINE(key, folder, pe_machine, uintn_bits, form, relocation_type, absolute_type, bench, tags, \
                           efi, elf, probe_efi, probe_elf, ...)                                                 \
  {#key, folder, pe_machine, uintn_bits, #form, relocation_type, absolute_type, bench, tags, arches::key,       \
   efi, elf, probe_efi, probe_elf, {__VA_ARGS__}},
#include "machines.inc"
#undef BOOTREPORT_MACHINE
};

const Entry& EntryFor(std::string_view key) {
  for (const Entry& e : kEntries)
    if (key == e.key) return e;
  throw std::invalid_argument("no machine " + std::string(key) + " in the description");
}

[[noreturn]] void Missing(const Entry& e, const std::string& what) {
  throw std::logic_error(std::string(e.key) + ": " + what);
}

// The CPU with the entry's facts, and what each side must give checked.
Arch Complete(const Entry& e) {
  Arch arch = e.cpu();
  const std::string cpu_file = "arch_" + std::string(e.folder) + ".cpp";
  if (arch.address_end == 0) Missing(e, cpu_file + " gives no address_end (the model's address limit)");
  if (arch.entry_sp_skews.empty()) Missing(e, cpu_file + " gives no entry_sp_skews");
  if (e.uintn_bits != 32 && e.uintn_bits != 64) Missing(e, "machines/" + std::string(e.key) + ".mk: uintn_bits is neither 32 nor 64");
  if (e.load_addresses.size() < 2)
    Missing(e, "machines/" + std::string(e.key) + ".mk: emulator_load_addresses needs a place not page-aligned and a high one");
  arch.name = e.key;
  arch.word = e.uintn_bits / 8;
  arch.rela = std::string_view(e.relocation_form) == "rela";
  arch.relative_relocation = e.relocation_type;
  arch.absolute_relocation = e.absolute_relocation_type;
  arch.bench_load_address = e.bench_address;
  std::vector<uint64_t> addresses = {kLowLoadAddress};
  addresses.insert(addresses.end(), e.load_addresses.begin(), e.load_addresses.end());
  for (size_t i = 0; i < addresses.size(); ++i) {
    const bool firmware_high = arch.word == 8 && i > 0;
    arch.load_places.push_back({addresses[i], firmware_high, arch.entry_sp_skews[i % arch.entry_sp_skews.size()]});
  }
  return arch;
}

// Loaded on first use, from any thread.
const Image& Loaded(std::string_view key, bool probe) {
  static std::mutex lock;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<const Image>> images;
  const Entry& e = EntryFor(key);
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<const Image>& image = images[{e.key, probe}];
  if (!image) image = std::make_unique<const Image>(probe ? Image::Load(e.probe_efi, e.probe_elf) : Image::Load(e.efi, e.elf));
  return *image;
}

}  // namespace

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const Entry& e : kEntries) out.push_back(e.key);
    return out;
  }();
  return keys;
}

bool IsKey(std::string_view key) {
  for (const Entry& e : kEntries)
    if (key == e.key) return true;
  return false;
}

const Arch& ArchFor(std::string_view key) {
  static const std::map<std::string, Arch, std::less<>> arches = [] {
    std::map<std::string, Arch, std::less<>> out;
    for (const Entry& e : kEntries) out.emplace(e.key, Complete(e));
    return out;
  }();
  EntryFor(key);
  return arches.find(key)->second;
}

const Image& ImageFor(std::string_view key) { return Loaded(key, false); }
const Image& ProbeFor(std::string_view key) { return Loaded(key, true); }

Image MutantFor(std::string_view mutant, std::string_view key) {
  const std::string path = std::string(BOOTREPORT_MUTANT_DIR) + "/" + std::string(mutant) + "/" + EntryFor(key).key;
  if (!std::ifstream(path + ".efi")) throw std::runtime_error(path + ".efi is not built (make test builds it: mk/mutants.mk)");
  return Image::Load(path + ".efi", path + ".elf");
}
uint16_t PeMachineFor(std::string_view key) { return EntryFor(key).pe_machine; }

std::vector<std::pair<uint64_t, uint64_t>> DescribedDynamicSection(std::string_view key) {
  const Entry& e = EntryFor(key);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream words(e.dynamic_tags);
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const uint64_t value = equals == std::string::npos ? 0 : std::stoull(word.substr(equals + 1), nullptr, 0);
    const std::optional<uint64_t> tag = elf::DynamicTag(name);
    if (!tag) Missing(e, "dynamic tag " + name + " of machines/" + std::string(e.key) + ".mk is not one the harness knows");
    out.push_back({*tag, value});
  }
  return out;
}

const Arch& ArchForMachine(uint16_t pe_machine) {
  for (const Entry& e : kEntries)
    if (e.pe_machine == pe_machine) return ArchFor(e.key);
  throw std::runtime_error("no machine with PE machine " + std::to_string(pe_machine) + " in the description");
}

}  // namespace emu
