/*
 * Builds the target list from the emulator's machine descriptions on first use and looks targets
 * up by name; references stay valid because the list is static.
 */
#include "targets.h"

#include <stdexcept>

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = [] {
    std::vector<Target> out;
    for (const std::string& key : emu::Keys()) {
      const emu::Arch& arch = emu::ArchFor(key);
      Target t{arch.name, {}, {}};
      for (const emu::LoadPlace& place : arch.load_places) {
        // Filled together, so one index picks the same place in both vectors.
        t.load_addresses.push_back(place.address);
        t.placements.push_back(place.Layout());
      }
      out.push_back(std::move(t));
    }
    return out;
  }();
  return targets;
}

const Target& TargetFor(std::string_view key) {
  for (const Target& t : Targets())
    if (key == t.name) return t;
  throw std::invalid_argument("no target " + std::string(key));
}

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
