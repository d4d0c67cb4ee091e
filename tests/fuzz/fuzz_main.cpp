// bootreport_fuzz: random firmware worlds against the real image.
//   bootreport_fuzz --arch KEY [--edition classic|nx] [--worlds N] [--seed S] [--threads T] [--summary FILE]
//   bootreport_fuzz --arch KEY [--edition classic|nx] --seed S --world I     replay one world, verbosely
// --summary writes the run's seed and rate to FILE as JSON, for the line
// make test prints after ctest's summary (tests/support/summaries.py).
// KEY, a machine of the description (machines/<key>.mk), picks the image
// and the shape of its worlds: 64-bit addresses, handles and statuses for a
// 64-bit one; --edition the image of that edition (classic by default),
// whose worlds load it where its alignment allows.
#include <atomic>
#include <chrono>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machines.h"
#include "runner.h"

namespace {

// Two 32-bit draws fill the upper and lower halves. The clock is mixed in because the standard
// allows random_device to be deterministic, and two runs should still get different seeds.
uint64_t FreshSeed() {
  std::random_device device;
  uint64_t seed = (uint64_t{device()} << 32) ^ device();
  return seed ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The cores this process may run on (taskset narrows them), not all the machine has.
uint64_t UsableCores() {
  cpu_set_t set;
  // The call fails where the kernel's CPU mask is wider than cpu_set_t. The count then comes from
  // hardware_concurrency, which may itself return 0 for "unknown", hence the floor of 1 below.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<uint64_t>(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

[[noreturn]] void Usage() {
  std::string keys;
  for (const std::string& key : emu::Keys()) keys += (keys.empty() ? "" : "|") + key;
  std::fprintf(stderr,
               "usage: bootreport_fuzz --arch %s [--edition classic|nx] [--worlds N] [--seed S] [--threads T] "
               "[--summary FILE] [--world I]\n",
               keys.c_str());
  std::exit(2);
}

uint64_t Number(const char* text) {
  char* end = nullptr;
  // Base 0 takes decimal, 0x-prefixed hex and octal after a leading 0, so "010" is 8. Text without
  // digits, or with anything left after them, ends in Usage.
  uint64_t v = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0') Usage();
  return v;
}

// The run as tests/support/summaries.py reads it; false if the file cannot be written.
bool WriteSummary(const std::string& path, const std::string& arch, emu::Edition edition, uint64_t seed, uint64_t worlds,
                  double seconds) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::trunc);
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"arch\": \"%s\", \"edition\": \"%s\", \"seed\": %llu, \"worlds\": %llu, \"seconds\": %.17g}\n",
                arch.c_str(), emu::EditionName(edition), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(worlds), seconds);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t worlds = 20000, seed = 0, threads = UsableCores(), single = 0;
  bool have_seed = false, replay = false;
  std::string arch, summary;
  emu::Edition edition = emu::Edition::Classic;
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (!std::strcmp(argv[i], "--arch")) arch = value();
    else if (!std::strcmp(argv[i], "--worlds")) worlds = Number(value());
    else if (!std::strcmp(argv[i], "--seed")) seed = Number(value()), have_seed = true;
    else if (!std::strcmp(argv[i], "--threads")) threads = Number(value());
    else if (!std::strcmp(argv[i], "--world")) single = Number(value()), replay = true;
    else if (!std::strcmp(argv[i], "--summary")) summary = value();
    else if (!std::strcmp(argv[i], "--edition")) {
      const std::optional<emu::Edition> named = emu::EditionNamed(value());
      if (!named) Usage();
      edition = *named;
    }
    else Usage();
  }
  if (replay && !have_seed) Usage();
  if (!fuzz::MakeHarnessRunner(arch, edition)) Usage();
  if (!have_seed) seed = FreshSeed();
  if (threads == 0) threads = 1;

  if (replay) {
    auto runner = fuzz::MakeHarnessRunner(arch, edition);
    fuzz::WorldResult r = fuzz::RunWorld(*runner, seed, single);
    std::printf("%s", fuzz::Report(r).c_str());
    std::printf("fuzz: %d passed, %d failed\n", r.mismatch.empty() ? 1 : 0, r.mismatch.empty() ? 0 : 1);
    return r.mismatch.empty() ? 0 : 1;
  }

  if (threads > worlds) threads = worlds ? worlds : 1;
  // The machine, and the edition where it is not the classic one, as the
  // lines below and the replay command name them.
  const std::string shown = arch + (edition == emu::Edition::Classic ? "" : std::string(" edition ") + emu::EditionName(edition));
  const std::string replay_edition =
      edition == emu::Edition::Classic ? "" : std::string(" --edition ") + emu::EditionName(edition);
  std::printf("fuzz: seed %llu arch %s, %llu worlds, %llu threads\n", static_cast<unsigned long long>(seed),
              shown.c_str(), static_cast<unsigned long long>(worlds), static_cast<unsigned long long>(threads));
  std::fflush(stdout);

  std::atomic<uint64_t> next{0}, failed{0};
  std::mutex print;
  constexpr uint64_t kPrintedFailures = 25;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      auto runner = fuzz::MakeHarnessRunner(arch, edition);
      for (uint64_t i; (i = next.fetch_add(1)) < worlds;) {
        fuzz::WorldResult r = fuzz::RunWorld(*runner, seed, i);
        if (r.mismatch.empty()) continue;
        uint64_t n = failed.fetch_add(1);
        if (n >= kPrintedFailures) continue;
        std::lock_guard<std::mutex> lock(print);
        std::printf("FAIL seed %llu world %llu: %s\n  %s\n  replay: bootreport_fuzz --arch %s%s --seed %llu --world %llu\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(i),
                    r.scenario.Describe().c_str(), r.mismatch.c_str(), arch.c_str(), replay_edition.c_str(),
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(i));
        std::fflush(stdout);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t bad = failed.load();
  if (bad > kPrintedFailures) std::printf("(%llu more failures not shown)\n", static_cast<unsigned long long>(bad - kPrintedFailures));
  std::printf("fuzz: seed %llu arch %s, %llu worlds in %.1f s, %.0f worlds/s\n", static_cast<unsigned long long>(seed),
              shown.c_str(), static_cast<unsigned long long>(worlds), seconds, seconds > 0 ? worlds / seconds : 0.0);
  std::printf("fuzz: %llu passed, %llu failed\n", static_cast<unsigned long long>(worlds - bad),
              static_cast<unsigned long long>(bad));
  if (!summary.empty() && !WriteSummary(summary, arch, edition, seed, worlds, seconds)) {
    std::printf("fuzz: cannot write %s\n", summary.c_str());
    return 1;
  }
  return bad == 0 ? 0 : 1;
}
