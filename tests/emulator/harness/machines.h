// The machines of the description (machines/<key>.mk), by key: each one's
// CPU, what its entry tells the harness, and its built images and probes of
// each edition. CMake writes the list to machines.inc; nothing here names an
// architecture.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arch.h"
#include "image.h"

namespace emu {

// The keys in the description's order.
const std::vector<std::string>& Keys();
bool IsKey(std::string_view key);
// Each throws std::invalid_argument for a key the description lacks.
// The CPU of arch_<folder>.cpp with the entry's facts filled in; throws
// std::logic_error naming what a CPU file or an entry leaves out.
const Arch& ArchFor(std::string_view key);
// The shipped image and the relocation probe of an edition, each loaded
// once per process.
const Image& ImageFor(std::string_view key, Edition edition = Edition::Classic);
const Image& ProbeFor(std::string_view key, Edition edition = Edition::Classic);
// The NX image built to store a byte of its own code back in place before
// its report (test only): a firmware that maps .text read-only faults there.
const Image& WriteProbeFor(std::string_view key);
// Where the suites load an edition's images (Arch::load_places for the
// classic ones). The NX ones are derived from those, since a firmware loads
// an image at a multiple of its SectionAlignment: each place rounded down
// to the edition's alignment, and one from which the largest of the
// edition's images would pass the top of the address space moved down so
// that it ends there, as the classic place there ends the classic probe.
const std::vector<LoadPlace>& LoadPlacesFor(std::string_view key, Edition edition);

// Both editions, classic first; "classic" and "nx", as --edition names them.
const std::vector<Edition>& Editions();
const char* EditionName(Edition edition);
std::optional<Edition> EditionNamed(std::string_view name);
// The key for a classic image, the key and "_nx" for an NX one: the names
// the tests give their cases.
std::string Label(std::string_view key, Edition edition);

// One machine's image of one edition, as suites over every image take it.
struct MachineImage {
  std::string key;
  Edition edition;
  std::string Label() const { return emu::Label(key, edition); }
  const Image& image() const { return ImageFor(key, edition); }
};
// Every machine's, the classic images first.
std::vector<MachineImage> MachineImages();
void PrintTo(const MachineImage& m, std::ostream* os);
// A copy built from the sources with one fault planted (mk/mutants.mk, by
// the mutant's name there), in the edition's layout, loaded afresh on each call.
Image MutantFor(std::string_view mutant, std::string_view key, Edition edition = Edition::Classic);
// The PE Machine value the description gives the key.
uint16_t PeMachineFor(std::string_view key);
// The dynamic section the entry says GNU ld writes (dynamic_tags), as
// (tag, value) pairs up to and with DT_NULL.
std::vector<std::pair<uint64_t, uint64_t>> DescribedDynamicSection(std::string_view key);
// The CPU of the machine whose images carry this PE Machine value; throws
// for any other.
const Arch& ArchForMachine(uint16_t pe_machine);

}  // namespace emu
