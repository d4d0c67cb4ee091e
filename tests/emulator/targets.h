// The images the suites run on, one per machine of the description and
// edition (classic first, then NX), with the load addresses and firmware
// placements each suite draws from (emu::LoadPlacesFor, from the entry:
// index 0 low, 1 not page-aligned for the classic images, 2 high, then any
// more the entry names).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

struct Target {
  std::string name;  // the machine's key, with "_nx" for the NX edition: the cases' names
  std::string key;
  emu::Edition edition;
  std::vector<uint64_t> load_addresses;
  // Placements of the firmware's objects by the same index; the 64-bit
  // images have them above 4 GiB in some runs so that a pointer cut to 32
  // bits shows. Each carries its place's entry SP skew.
  std::vector<emu::MemoryLayout> placements;

  const emu::Image& image() const { return emu::ImageFor(key, edition); }
  const emu::Image& probe() const { return emu::ProbeFor(key, edition); }
  const emu::Arch& arch() const { return emu::ArchFor(key); }
  uint64_t Status(uint64_t status) const { return arch().Status(status); }
  // A firmware with the placement of `index`.
  emu::FirmwareConfig Firmware(size_t index, emu::FirmwareConfig fw = {}) const {
    fw.layout = placements[index];
    return fw;
  }
  emu::Machine Machine(size_t index, emu::FirmwareConfig fw = {}) const { return {image(), load_addresses[index], Firmware(index, fw)}; }
  // What the image does between the report and Exit on a healthy firmware
  // whose boot manager started it: nothing for a classic image, the hold
  // (steps::Hold) for an NX one.
  std::vector<std::string> Hold(bool key = false) const;
};

const std::vector<Target>& Targets();
// Those of one edition.
std::vector<Target> TargetsOf(emu::Edition edition);
// The target of one key and edition.
const Target& TargetFor(std::string_view key, emu::Edition edition = emu::Edition::Classic);
void PrintTo(const Target& t, std::ostream* os);
