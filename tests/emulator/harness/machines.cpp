#include "machines.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace emu {

// Each CPU's description, defined in its arch_<cpu>.cpp under the key's name.
namespace arches {
#define BOOTREPORT_MACHINE(key, pe_machine, efi, elf, probe_efi, probe_elf) const Arch& key();
#include "machines.inc"
#undef BOOTREPORT_MACHINE
}  // namespace arches

namespace {

struct Entry {
  const char* key;
  uint16_t pe_machine;
  const Arch& (*arch)();
  const char *efi, *elf, *probe_efi, *probe_elf;
};

const Entry kEntries[] = {
#define BOOTREPORT_MACHINE(key, pe_machine, efi, elf, probe_efi, probe_elf) \
  {#key, pe_machine, arches::key, efi, elf, probe_efi, probe_elf},
#include "machines.inc"
#undef BOOTREPORT_MACHINE
};

const Entry& EntryFor(std::string_view key) {
  for (const Entry& e : kEntries)
    if (key == e.key) return e;
  throw std::invalid_argument("no machine " + std::string(key) + " in the description");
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

const Arch& ArchFor(std::string_view key) { return EntryFor(key).arch(); }
const Image& ImageFor(std::string_view key) { return Loaded(key, false); }
const Image& ProbeFor(std::string_view key) { return Loaded(key, true); }

Image MutantFor(std::string_view mutant, std::string_view key) {
  const std::string path = std::string(BOOTREPORT_MUTANT_DIR) + "/" + std::string(mutant) + "/" + EntryFor(key).key;
  if (!std::ifstream(path + ".efi")) throw std::runtime_error(path + ".efi is not built (make test builds it: mk/mutants.mk)");
  return Image::Load(path + ".efi", path + ".elf");
}
uint16_t PeMachineFor(std::string_view key) { return EntryFor(key).pe_machine; }

const Arch& ArchForMachine(uint16_t pe_machine) {
  for (const Entry& e : kEntries)
    if (e.pe_machine == pe_machine) return e.arch();
  throw std::runtime_error("no machine with PE machine " + std::to_string(pe_machine) + " in the description");
}

}  // namespace emu
