/*
 * Builds the table of targets once, on the first call of Targets(), by crossing the editions with
 * the keys, and answers the other lookups by scanning it in order.
 */
#include "targets.h"

#include <stdexcept>

#include "report_steps.h"

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = [] {
    std::vector<Target> out;
    for (const emu::Edition edition : emu::Editions()) {
      for (const std::string& key : emu::Keys()) {
        Target t{emu::Label(key, edition), key, edition, {}, {}};
        // One pass fills both vectors, so an index names the same place in each; Machine() pairs
        // them by that index.
        for (const emu::LoadPlace& place : emu::LoadPlacesFor(key, edition)) {
          t.load_addresses.push_back(place.address);
          t.placements.push_back(place.Layout());
        }
        out.push_back(std::move(t));
      }
    }
    return out;
  }();
  return targets;
}

std::vector<Target> TargetsOf(emu::Edition edition) {
  std::vector<Target> out;
  for (const Target& t : Targets())
    if (t.edition == edition) out.push_back(t);
  return out;
}

// Refers into the static table, whereas TargetsOf hands out copies; an unknown pair throws.
const Target& TargetFor(std::string_view key, emu::Edition edition) {
  for (const Target& t : Targets())
    if (key == t.key && t.edition == edition) return t;
  throw std::invalid_argument("no target " + emu::Label(key, edition));
}

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::vector<std::string> Target::Hold(bool key) const {
  return edition == emu::Edition::Nx ? steps::Hold(key) : std::vector<std::string>{};
}
