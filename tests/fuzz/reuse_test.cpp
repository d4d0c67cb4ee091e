// A reused emulator must give exactly what a fresh one gives: the same
// worlds, run one after another on one engine, each at its own load address
// and placement, with other images at the same place in between (the probe,
// whose code differs at every address, and a copy with one text changed),
// leave the same whole record as each run on an engine of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "harness.h"
#include "runner.h"

namespace fuzz {
namespace {

constexpr uint64_t kSeed = 20270318;
constexpr uint64_t kWorlds = 60;

void Add(std::string& out, const char* format, unsigned long long a, unsigned long long b = 0,
         unsigned long long c = 0, unsigned long long d = 0, unsigned long long e = 0) {
  char line[160];
  std::snprintf(line, sizeof line, format, a, b, c, d, e);
  out += line;
}

void AddRegisters(std::string& out, const emu::Machine& m) {
  for (uint64_t v : m.Registers()) Add(out, " %llx", v);
  out += "\n";
}

// Every byte the machine mapped.
void AddMemory(std::string& out, const emu::Machine& m, uint32_t image_size) {
  namespace map = emu::map;
  const emu::MemoryLayout& l = m.layout();
  const uint64_t image = m.load_address() & ~uint64_t{0xFFF};
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {image, ((m.load_address() + image_size + 0xFFF) & ~uint64_t{0xFFF}) - image},
      {l.stack, map::kStackSize}, {l.scratch, map::kScratchSize}, {l.firmware_data, map::kFirmwareDataSize},
      {l.firmware_code, map::kFirmwareCodeSize}, {l.pool, map::kPoolSize}, {l.options_region, 0x1000},
      {l.objects, l.objects ? map::kObjectsSize : 0}};
  for (const auto& [at, size] : ranges) {
    const std::vector<uint8_t> bytes = m.Read(at, static_cast<uint32_t>(size));
    out.append(bytes.begin(), bytes.end());  // raw: the records are compared, not shown
    out += "\n";
  }
}

// Everything a machine shows before its run, and what the run and a direct
// call after it leave: registers, calls, console, statuses, violations,
// counts, every data access, the stack profile, and every mapped byte.
std::string Record(emu::Machine& m, const emu::Image& image) {
  std::string out;
  AddRegisters(out, m);
  AddMemory(out, m, image.size_of_image);
  const emu::RunResult r = m.RunImage({.trace = true, .stack_profile = true});
  out += r.Describe();
  for (const emu::Call& c : r.calls) Add(out, "sp 0x%llx\n", c.sp);
  Add(out, "exited %llu 0x%llx returned %llu 0x%llx instructions %llu\n", r.exited, r.exit_status, r.returned,
      r.return_value, r.instructions);
  for (const auto& [name, n] : r.routine_instructions) out += name + " " + std::to_string(n) + "\n";
  for (const emu::MemoryAccess& a : r.accesses)
    Add(out, "%llu 0x%llx/%llu 0x%llx from 0x%llx\n", a.write, a.address, a.size, a.value, a.pc);
  Add(out, "stack 0x%llx lowest 0x%llx\n", r.stack->entry_sp, r.stack->lowest_sp);
  for (const auto& [name, n] : r.stack->routine_frame_bytes) out += name + " frame " + std::to_string(n) + "\n";
  AddRegisters(out, m);
  AddMemory(out, m, image.size_of_image);

  const uint64_t scratch = m.layout().scratch;
  const emu::CallResult call = m.Call(m.Symbol("memcmp"), {scratch, scratch + 0x101, 64});
  Add(out, "\nmemcmp 0x%llx returned %llu instructions %llu\n", call.return_value, call.returned, call.instructions);
  for (const emu::MemoryAccess& a : call.accesses)
    Add(out, "%llu 0x%llx/%llu 0x%llx from 0x%llx\n", a.write, a.address, a.size, a.value, a.pc);
  AddRegisters(out, m);
  return out;
}

// The record near a byte, escaped.
std::string Around(const std::string& record, size_t at) {
  std::string out;
  for (size_t i = at < 80 ? 0 : at - 80; i < record.size() && i < at + 80; ++i) {
    const unsigned char c = static_cast<unsigned char>(record[i]);
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else Add(out, "\\x%02llx", c);
  }
  return out;
}

class ReusedEmulator : public ::testing::TestWithParam<emu::MachineImage> {};

TEST_P(ReusedEmulator, GivesWhatAFreshOneGives) {
  const emu::MachineImage& subject = GetParam();
  const emu::Image& image = subject.image();
  emu::Image text_changed = image;
  const std::u16string hello = u"Hello";
  std::vector<uint8_t> units = emu::Units(hello);
  const auto at = std::search(text_changed.memory.begin(), text_changed.memory.end(), units.begin(), units.end());
  ASSERT_NE(at, text_changed.memory.end());
  *at = 'J';
  const emu::Image* const variants[] = {&emu::ProbeFor(subject.key, subject.edition), &text_changed};

  emu::Emulator reused(*image.arch);
  const Footprint footprint = MakeHarnessRunner(image)->Memory();
  auto same = [&](const emu::Image& run, uint64_t load, const emu::FirmwareConfig& fw, const std::string& what) {
    emu::Emulator fresh(*image.arch);
    emu::Machine on_fresh(fresh, run, load, fw);
    emu::Machine on_reused(reused, run, load, fw);
    const std::string want = Record(on_fresh, run), got = Record(on_reused, run);
    const size_t at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
    EXPECT_TRUE(want == got) << what << ": the records differ from byte " << at << "\nfresh:  " << Around(want, at)
                             << "\nreused: " << Around(got, at);
    return want == got;
  };
  // The suites' places first, whose ranges the reused engine keeps.
  for (const emu::LoadPlace& place : emu::LoadPlacesFor(subject.key, subject.edition)) {
    emu::FirmwareConfig fw;
    fw.layout = place.Layout();
    for (const emu::Image* run : {&image, variants[0], variants[1], &image})
      ASSERT_TRUE(same(*run, place.address, fw, "at " + emu::Hex(place.address)));
  }
  for (uint64_t i = 0; i < kWorlds; ++i) {
    const Scenario s = Generate(kSeed, i, footprint);
    const emu::FirmwareConfig fw = FirmwareFor(s);
    for (const emu::Image* run : {&image, variants[i % 2]})
      ASSERT_TRUE(same(*run, s.load_address, fw, "world " + std::to_string(i) + ": " + s.Describe()));
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, ReusedEmulator, ::testing::ValuesIn(emu::MachineImages()),
                         [](const auto& info) { return info.param.Label(); });

}  // namespace
}  // namespace fuzz
