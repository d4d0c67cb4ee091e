// Runs one scenario on the real image behind the fake firmware. One runner
// per thread: each owns its own emulator.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compare.h"
#include "world.h"

#include "firmware_config.h"
#include "image.h"

namespace fuzz {

class WorldRunner {
 public:
  virtual ~WorldRunner() = default;
  // The image's loaded size and what the fake firmware maps besides it.
  virtual Footprint Memory() const = 0;
  // Runs the scenario; fills in the addresses that the fake firmware chose.
  virtual Actual Run(const Scenario& scenario, Addresses* addresses) = 0;
};

// On the shipped image of an edition of a machine of the description, by
// its key (NULL for a key it lacks), or on any image (a deliberately broken
// copy, say).
std::unique_ptr<WorldRunner> MakeHarnessRunner(std::string_view key, emu::Edition edition = emu::Edition::Classic);
// `zero_padding` keeps the firmware's unused bytes zero instead of junk.
std::unique_ptr<WorldRunner> MakeHarnessRunner(const emu::Image& image, bool zero_padding = false);

// The fake firmware's configuration for a scenario.
emu::FirmwareConfig FirmwareFor(const Scenario& scenario);

struct WorldResult {
  Scenario scenario;
  Expected expected;
  Actual actual;
  std::string mismatch;  // empty when the world passed
};

// Generates, runs and compares world `index` of `seed`.
WorldResult RunWorld(WorldRunner& runner, uint64_t seed, uint64_t index);

// Expected and actual side by side, for a replayed world.
std::string Report(const WorldResult& result);

}  // namespace fuzz
