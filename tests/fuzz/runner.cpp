/*
 * Drives one differential check. A seed and an index become a scenario, the scenario runs on the
 * image, the model predicts the outcome of the same scenario, and the two outcomes are compared.
 * The runner reports addresses while it runs, so the run has to come before the prediction. The
 * text report is built from the finished result alone and runs nothing again.
 */
#include "runner.h"

#include <cstdio>

#include "text.h"

namespace fuzz {

WorldResult RunWorld(WorldRunner& runner, uint64_t seed, uint64_t index) {
  WorldResult r;
  // The scenario depends on the runner's footprint too: the same seed and index can give another
  // world for an image of another size or word.
  r.scenario = Generate(seed, index, runner.Memory());
  // Run fills these in and ToModelWorld reads them, so Predict can't be moved above Run.
  Addresses addresses{};
  r.actual = runner.Run(r.scenario, &addresses);
  r.expected = Predict(ToModelWorld(r.scenario, addresses));
  r.mismatch = Compare(r.expected, r.actual);
  return r;
}

namespace {

// A timer's trigger time, a wait's events.
std::string HoldDetails(CallKind kind, uint64_t trigger_time, const std::vector<uint64_t>& events) {
  // Stays empty for the other kinds, so both call lists can append it without checking the kind.
  std::string out;
  if (kind == CallKind::SetTimer) out += " trigger time " + std::to_string(trigger_time);
  if (kind == CallKind::WaitForEvent)
    for (const uint64_t e : events) out += " event " + emu::Hex(e);
  return out;
}

}  // namespace

std::string Report(const WorldResult& r) {
  std::string out = "world " + std::to_string(r.scenario.index) + " of seed " + std::to_string(r.scenario.seed) +
                    ": " + r.scenario.Describe() + "\n";
  out += "expected calls:\n";
  for (const ExpectedCall& c : r.expected.calls) {
    out += std::string("  ") + CallKindName(c.kind);
    if (c.kind == CallKind::OutputString) out += (c.split_allowed ? " (any split) \"" : " \"") + Narrow(c.text) + "\"";
    else if (c.kind == CallKind::HandleProtocol) out += " " + emu::Hex(c.arg[0]) + " " + GuidToText(c.guid);
    else if (c.kind == CallKind::LocateProtocol) out += " " + GuidToText(c.guid);
    else if (c.kind == CallKind::FreePool) out += " (the converted text)";
    else for (int i = 0; i < 4; ++i) out += " " + emu::Hex(c.arg[i]);
    out += HoldDetails(c.kind, c.trigger_time, c.events) + "\n";
  }
  out += "  then " + std::string(r.expected.returns ? "the entry point returns " : "no return, status ") +
         emu::Hex(r.expected.status) + "\n";
  out += "actual calls:\n";
  for (const ActualCall& c : r.actual.calls) {
    out += std::string("  ") + CallKindName(c.kind);
    if (c.kind == CallKind::OutputString) out += " \"" + Narrow(c.text) + "\" at " + emu::Hex(c.arg[1]);
    else
      for (int i = 0; i < 4; ++i) out += " " + emu::Hex(c.arg[i]);
    if (c.kind == CallKind::HandleProtocol || c.kind == CallKind::LocateProtocol) out += " " + GuidToText(c.guid);
    if (c.kind == CallKind::ConvertDevicePathToText) out += " -> " + emu::Hex(c.result);
    out += HoldDetails(c.kind, c.trigger_time, c.events) + "\n";
  }
  if (r.actual.returned) out += "  then the entry point returned " + emu::Hex(r.actual.return_value) + "\n";
  if (!r.actual.stop_reason.empty()) out += "  stopped: " + r.actual.stop_reason + "\n";
  for (const std::string& v : r.actual.violations) out += "  invariant broken: " + v + "\n";
  // An empty mismatch is the only sign of a pass; the lists above are printed either way.
  out += r.mismatch.empty() ? "PASS\n" : "FAIL: " + r.mismatch + "\n";
  return out;
}

}  // namespace fuzz
