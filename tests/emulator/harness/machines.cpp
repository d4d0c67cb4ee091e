/*
 * Turns the machine description in machines.inc into a table and serves what tests ask of it by
 * key: the CPU, its images and the places to load them. The same include is expanded twice, once
 * to declare the CPU functions and once to fill kEntries. ArchFor completes the CPUs from that
 * table, Loaded reads image files on first use, and LoadPlacesFor combines both for the NX
 * edition. CPUs, cached images and derived places live in static storage, so the references handed
 * out stay valid for later callers.
 */
#include "machines.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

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

// The rows below are filled by position, so the order of these fields must match the braces in the
// macro, with the variadic load addresses last.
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
  const char *nx_efi, *nx_elf, *nx_probe_efi, *nx_probe_elf, *nx_write_probe_efi, *nx_write_probe_elf;
  std::vector<uint64_t> load_addresses;  // the entry's, after the low place
};

const Entry kEntries[] = {
#define BOOTREPORT_MACHINE(key, folder, pe_machine, uintn_bits, form, relocation_type, absolute_type, bench, tags, \
                           efi, elf, probe_efi, probe_elf, nx_efi, nx_elf, nx_probe_efi, nx_probe_elf,          \
                           nx_write_probe_efi, nx_write_probe_elf, ...)                                         \
  {#key, folder, pe_machine, uintn_bits, #form, relocation_type, absolute_type, bench, tags, arches::key,       \
   efi, elf, probe_efi, probe_elf, nx_efi, nx_elf, nx_probe_efi, nx_probe_elf, nx_write_probe_efi,              \
   nx_write_probe_elf, {__VA_ARGS__}},
#include "machines.inc"
#undef BOOTREPORT_MACHINE
};

// Unknown keys throw here, so callers can use the result without a test.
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
  // Works on a copy from the CPU's function and checks it before adding the table's facts. The
  // check for entry_sp_skews also protects the remainder taken further down from dividing by zero.
  Arch arch = e.cpu();
  const std::string cpu_file = "arch_" + std::string(e.folder) + ".cpp";
  if (arch.address_end == 0) Missing(e, cpu_file + " gives no address_end (the model's address limit)");
  if (arch.entry_sp_skews.empty()) Missing(e, cpu_file + " gives no entry_sp_skews");
  if (e.uintn_bits != 32 && e.uintn_bits != 64) Missing(e, "machines/" + std::string(e.key) + ".mk: uintn_bits is neither 32 nor 64");
  if (e.load_addresses.size() < 2)
    Missing(e, "machines/" + std::string(e.key) + ".mk: emulator_load_addresses needs a place not page-aligned and a high one");
  arch.name = e.key;
  arch.word = e.uintn_bits / 8;
  // Any form other than "rela" counts as the one without addends in the entry.
  arch.rela = std::string_view(e.relocation_form) == "rela";
  arch.relative_relocation = e.relocation_type;
  arch.absolute_relocation = e.absolute_relocation_type;
  arch.bench_load_address = e.bench_address;
  std::vector<uint64_t> addresses = {kLowLoadAddress};
  addresses.insert(addresses.end(), e.load_addresses.begin(), e.load_addresses.end());
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Only a 64-bit CPU gets its firmware high, and not at the low place. The skews are dealt out
    // in turn: with two of them, places 0, 1 and 2 take skew 0, 1 and 0.
    const bool firmware_high = arch.word == 8 && i > 0;
    arch.load_places.push_back({addresses[i], firmware_high, arch.entry_sp_skews[i % arch.entry_sp_skews.size()]});
  }
  return arch;
}

enum class Kind { Image, Probe, WriteProbe };

// Loaded on first use, from any thread.
const Image& Loaded(std::string_view key, Edition edition, Kind kind) {
  static std::mutex lock;
  static std::map<std::tuple<std::string, Edition, Kind>, std::unique_ptr<const Image>> images;
  const Entry& e = EntryFor(key);
  // Held during the load as well, so two threads asking for the same image do not both read it. If
  // the load throws, the slot stays null and the next request tries again.
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<const Image>& image = images[{e.key, edition, kind}];
  if (image) return *image;
  const bool nx = edition == Edition::Nx;
  switch (kind) {
    case Kind::Image:
      image = std::make_unique<const Image>(nx ? Image::Load(e.nx_efi, e.nx_elf, edition) : Image::Load(e.efi, e.elf));
      break;
    case Kind::Probe:
      image = std::make_unique<const Image>(nx ? Image::Load(e.nx_probe_efi, e.nx_probe_elf, edition)
                                               : Image::Load(e.probe_efi, e.probe_elf));
      break;
    case Kind::WriteProbe:
      if (!nx) throw std::invalid_argument("the write probe is of the NX edition only");
      image = std::make_unique<const Image>(Image::Load(e.nx_write_probe_efi, e.nx_write_probe_elf, edition));
      break;
  }
  return *image;
}

// The NX edition needs places that suit all its builds, so the largest alignment and the largest
// span among image, probe and write probe are used for every place.
std::vector<LoadPlace> DerivedPlaces(std::string_view key, Edition edition) {
  const Arch& arch = ArchFor(key);
  uint64_t alignment = 0, span = 0;
  std::vector<const Image*> builds = {&ImageFor(key, edition), &ProbeFor(key, edition)};
  if (edition == Edition::Nx) builds.push_back(&WriteProbeFor(key));
  for (const Image* image : builds) {
    alignment = std::max<uint64_t>(alignment, image->LoadAlignment());
    span = std::max<uint64_t>(span, image->size_of_image);
  }
  std::vector<LoadPlace> out;
  for (LoadPlace place : arch.load_places) {
    // Alignment is a power of two, so this rounds down: 0x10200 becomes 0x10000 for 0x1000. A
    // place too near the top moves to the highest one that fits: an end of 0x100000000 and a span
    // of 0x5000 give 0xFFFFB000. `place` is a copy, so the CPU's own list keeps its addresses.
    place.address &= ~(alignment - 1);
    if (place.address + span > arch.address_end) place.address = (arch.address_end - span) & ~(alignment - 1);
    out.push_back(place);
  }
  return out;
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
  // Completes all CPUs on the first call, so a mistake in one entry throws whichever key was asked
  // for. There is one Arch object per key, which matters because Machine compares Arch addresses.
  static const std::map<std::string, Arch, std::less<>> arches = [] {
    std::map<std::string, Arch, std::less<>> out;
    for (const Entry& e : kEntries) out.emplace(e.key, Complete(e));
    return out;
  }();
  // Called for its exception: after it the key is known to be in the map and the find below cannot
  // miss.
  EntryFor(key);
  return arches.find(key)->second;
}

const Image& ImageFor(std::string_view key, Edition edition) { return Loaded(key, edition, Kind::Image); }
const Image& ProbeFor(std::string_view key, Edition edition) { return Loaded(key, edition, Kind::Probe); }
const Image& WriteProbeFor(std::string_view key) { return Loaded(key, Edition::Nx, Kind::WriteProbe); }

const std::vector<LoadPlace>& LoadPlacesFor(std::string_view key, Edition edition) {
  if (edition == Edition::Classic) return ArchFor(key).load_places;
  static std::mutex lock;
  static std::map<std::string, std::vector<LoadPlace>, std::less<>> places;
  const Entry& e = EntryFor(key);
  // Derived outside the lock: loading the images takes their own.
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = places.find(key); it != places.end()) return it->second;
  }
  std::vector<LoadPlace> derived = DerivedPlaces(key, edition);
  std::lock_guard<std::mutex> guard(lock);
  // Two threads may both have derived the places by now. emplace keeps the first and returns it to
  // both, and map entries do not move when others are added.
  return places.emplace(e.key, std::move(derived)).first->second;
}

const std::vector<Edition>& Editions() {
  static const std::vector<Edition> editions = {Edition::Classic, Edition::Nx};
  return editions;
}

const char* EditionName(Edition edition) { return edition == Edition::Nx ? "nx" : "classic"; }

std::optional<Edition> EditionNamed(std::string_view name) {
  for (Edition edition : Editions())
    if (name == EditionName(edition)) return edition;
  return std::nullopt;
}

std::string Label(std::string_view key, Edition edition) {
  return std::string(key) + (edition == Edition::Nx ? "_nx" : "");
}

std::vector<MachineImage> MachineImages() {
  std::vector<MachineImage> out;
  // Grouped by edition: all keys in the classic one, then all in NX.
  for (const Edition edition : Editions())
    for (const std::string& key : Keys()) out.push_back({key, edition});
  return out;
}

// The hook GoogleTest looks for when it prints a parameter, so a failing test shows the label
// instead of raw bytes.
void PrintTo(const MachineImage& m, std::ostream* os) { *os << m.Label(); }

Image MutantFor(std::string_view mutant, std::string_view key, Edition edition) {
  const std::string path = std::string(BOOTREPORT_MUTANT_DIR) + "/" + std::string(mutant) +
                           (edition == Edition::Nx ? "/nx/" : "/") + EntryFor(key).key;
  // Checked first so that a mutant not yet built gives a message naming the make target. The image
  // is loaded afresh and returned by value, so a test may alter it without affecting others.
  if (!std::ifstream(path + ".efi")) throw std::runtime_error(path + ".efi is not built (make test builds it: mk/mutants.mk)");
  return Image::Load(path + ".efi", path + ".elf", edition);
}
uint16_t PeMachineFor(std::string_view key) { return EntryFor(key).pe_machine; }

std::vector<std::pair<uint64_t, uint64_t>> DescribedDynamicSection(std::string_view key) {
  const Entry& e = EntryFor(key);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream words(e.dynamic_tags);
  for (std::string word; words >> word;) {
    // A word is NAME=value or a bare NAME, whose value is 0. "RELAENT=24" gives the pair (9, 24).
    // Base 0 lets stoull take hexadecimal with 0x as well as decimal.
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
  // Goes through ArchFor, so an image and a lookup by key get the same Arch object. If two entries
  // shared a PE machine number, the first would be taken.
  for (const Entry& e : kEntries)
    if (e.pe_machine == pe_machine) return ArchFor(e.key);
  throw std::runtime_error("no machine with PE machine " + std::to_string(pe_machine) + " in the description");
}

}  // namespace emu
