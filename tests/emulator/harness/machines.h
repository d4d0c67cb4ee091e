// The machines of the description (machines/<key>.mk), by key: each one's
// CPU, what its entry tells the harness, and its built image and probe.
// CMake writes the list to machines.inc; nothing here names an architecture.
#pragma once

#include <cstdint>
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
// The shipped image and the relocation probe, each loaded once per process.
const Image& ImageFor(std::string_view key);
const Image& ProbeFor(std::string_view key);
// A copy built from the sources with one fault planted (mk/mutants.mk, by
// the mutant's name there), loaded afresh on each call.
Image MutantFor(std::string_view mutant, std::string_view key);
// The PE Machine value the description gives the key.
uint16_t PeMachineFor(std::string_view key);
// The dynamic section the entry says GNU ld writes (dynamic_tags), as
// (tag, value) pairs up to and with DT_NULL.
std::vector<std::pair<uint64_t, uint64_t>> DescribedDynamicSection(std::string_view key);
// The CPU of the machine whose images carry this PE Machine value; throws
// for any other.
const Arch& ArchForMachine(uint16_t pe_machine);

}  // namespace emu
