#include "targets.h"

const std::vector<Target>& Targets() {
  namespace map = emu::map;
  static const std::vector<Target> targets = {
      {"arm", emu::ShippingImage, emu::ProbeImage,
       {map::kLoadAddresses[0], map::kLoadAddresses[1], map::kLoadAddresses[2]},
       {map::kLow, map::kLow, map::kLow}},
      {"aarch64", emu::Aarch64Image, emu::Aarch64ProbeImage,
       {map::kAarch64LoadAddresses[0], map::kAarch64LoadAddresses[1], map::kAarch64LoadAddresses[2]},
       {map::kLow, map::kHigh, map::kHigh}},
      {"x64", emu::X64Image, emu::X64ProbeImage,
       {map::kX64LoadAddresses[0], map::kX64LoadAddresses[1], map::kX64LoadAddresses[2]},
       {map::kLow, map::kHigh, map::kHigh}},
  };
  return targets;
}

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
