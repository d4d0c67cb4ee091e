// AppendDecimal, compiled from the image's own source, against a decimal
// counter for every one of the 2^32 inputs. Each chunk of inputs starts from
// its first value formatted by snprintf; after that the counter's digit
// string is stepped by hand, so no division or library call sits in the loop.
// A wrong AppendDecimal is shown by its first few mismatches: the check
// stops there rather than formatting billions of them.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/append_decimal.h"

namespace {

constexpr std::uint64_t kValueCount = std::uint64_t{1} << 32;
constexpr std::uint64_t kChunkSize = std::uint64_t{1} << 22;
constexpr std::uint64_t kChunkCount = kValueCount / kChunkSize;
constexpr std::uint64_t kMismatchesShown = 20;
// How often a chunk looks whether another thread has stopped the check.
constexpr std::uint64_t kStopPoll = std::uint64_t{1} << 16;
static_assert(kChunkCount * kChunkSize == kValueCount);

// Units before the cursor, which must stay untouched, and the buffer's length:
// room for ten digits and the NUL, then units that must not be written either.
constexpr int kPrefix = 2;
constexpr int kUnits = kPrefix + 11 + 5;
using Buffer = CHAR16[kUnits];

// Junk that is neither a digit nor NUL, and differs from unit to unit.
void FillJunk(Buffer &Units) {
  for (int Index = 0; Index < kUnits; ++Index) {
    Units[Index] = static_cast<CHAR16>(0xA5A0 + Index);
  }
}

// Digits as themselves, NUL as '|', untouched junk as '.', anything else in hex.
std::string Show(const CHAR16 *Units, int Count) {
  Buffer Junk;
  FillJunk(Junk);
  std::string Text;
  for (int Index = 0; Index < Count; ++Index) {
    unsigned Unit = Units[Index];
    if (Unit >= '0' && Unit <= '9') {
      Text += static_cast<char>(Unit);
    } else if (Unit == 0) {
      Text += '|';
    } else if (Unit == Junk[Index]) {
      Text += '.';
    } else {
      char Escaped[16];
      std::snprintf(Escaped, sizeof Escaped, "{%04X}", Unit);
      Text += Escaped;
    }
  }
  return Text;
}

struct Outcome {
  std::atomic<std::uint64_t> Checked{0};
  std::atomic<std::uint64_t> Mismatches{0};
  std::atomic<std::uint64_t> CounterDrifts{0};
  std::atomic<bool> Stopped{false};
  std::mutex ReportLock;
  std::vector<std::string> FirstReports;

  void Report(std::string Line) {
    std::lock_guard<std::mutex> Guard(ReportLock);
    if (FirstReports.size() < kMismatchesShown) {
      FirstReports.push_back(std::move(Line));
    }
  }

  // Counts one mismatch, shown while few; enough of them stop every thread.
  void Mismatch(const std::function<std::string()> &Line) {
    if (Mismatches.fetch_add(1) < kMismatchesShown) {
      Report(Line());
    } else {
      Stopped.store(true, std::memory_order_relaxed);
    }
  }
};

// The expected buffer: junk, then the counter's digits and NUL after the prefix.
struct DecimalCounter {
  Buffer Expected;
  int Length = 0;

  explicit DecimalCounter(std::uint64_t Value) {
    FillJunk(Expected);
    char Digits[24];
    Length = std::snprintf(Digits, sizeof Digits, "%llu", static_cast<unsigned long long>(Value));
    for (int Index = 0; Index < Length; ++Index) {
      Expected[kPrefix + Index] = static_cast<CHAR16>(Digits[Index]);
    }
    Expected[kPrefix + Length] = 0;
  }

  void Increment() {
    CHAR16 *Digits = Expected + kPrefix;
    int Index = Length - 1;
    while (Index >= 0 && Digits[Index] == u'9') {
      Digits[Index--] = u'0';
    }
    if (Index >= 0) {
      ++Digits[Index];
      return;
    }
    // 99...9 became 00...0: one more digit, a leading 1.
    Digits[0] = u'1';
    Digits[Length++] = u'0';
    Digits[Length] = 0;
  }

  bool Matches(const DecimalCounter &Other) const {
    return Length == Other.Length && std::memcmp(Expected, Other.Expected, sizeof Expected) == 0;
  }
};

void CheckChunk(std::uint64_t First, Outcome &Result) {
  DecimalCounter Counter(First);
  Buffer Junk;
  FillJunk(Junk);
  Buffer Units;
  const std::uint64_t End = First + kChunkSize;
  for (std::uint64_t Value = First; Value < End; ++Value) {
    if ((Value & (kStopPoll - 1)) == 0 && Result.Stopped.load(std::memory_order_relaxed)) {
      Result.Checked.fetch_add(Value - First);
      return;
    }
    std::memcpy(Units, Junk, sizeof Units);
    CHAR16 *Cursor = Units + kPrefix;
    AppendDecimal(static_cast<UINT32>(Value), &Cursor);
    // One compare covers the prefix, the digits, the NUL and every unit after it.
    bool Good = std::memcmp(Units, Counter.Expected, sizeof Units) == 0 &&
                Cursor == Units + kPrefix + Counter.Length;
    if (!Good) {
      Result.Mismatch([&] {
        return "value " + std::to_string(Value) + ": expected " + Show(Counter.Expected, kUnits) + " cursor +" +
               std::to_string(Counter.Length) + ", got " + Show(Units, kUnits) + " cursor +" +
               std::to_string(Cursor - (Units + kPrefix));
      });
    }
    Counter.Increment();
  }
  // The hand-stepped counter must land where snprintf puts the next chunk.
  if (!Counter.Matches(DecimalCounter(End))) {
    Result.CounterDrifts.fetch_add(1);
    Result.Report("decimal counter drifted over the chunk starting at " + std::to_string(First));
  }
  Result.Checked.fetch_add(End - First);
}

unsigned UsableCores() {
  cpu_set_t Set;
  if (sched_getaffinity(0, sizeof Set, &Set) == 0 && CPU_COUNT(&Set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&Set));
  }
  unsigned Cores = std::thread::hardware_concurrency();
  return Cores ? Cores : 1;
}

TEST(AppendDecimalExhaustive, EveryUint32MatchesItsDecimalText) {
  Outcome Result;
  std::atomic<std::uint64_t> NextChunk{0};
  const unsigned ThreadCount = UsableCores();
  const auto Start = std::chrono::steady_clock::now();
  std::vector<std::thread> Threads;
  for (unsigned Index = 0; Index < ThreadCount; ++Index) {
    Threads.emplace_back([&] {
      for (std::uint64_t Chunk; (Chunk = NextChunk.fetch_add(1)) < kChunkCount;) {
        CheckChunk(Chunk * kChunkSize, Result);
      }
    });
  }
  for (std::thread &Thread : Threads) {
    Thread.join();
  }
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

  for (const std::string &Line : Result.FirstReports) {
    std::printf("  %s\n", Line.c_str());
  }
  std::printf("AppendDecimal: %llu values checked, %llu mismatches%s, %.1f s on %u threads\n",
              static_cast<unsigned long long>(Result.Checked.load()),
              static_cast<unsigned long long>(Result.Mismatches.load()),
              Result.Stopped.load() ? " (stopped after the first ones)" : "", Seconds, ThreadCount);

  EXPECT_EQ(Result.Checked.load(), kValueCount);
  EXPECT_EQ(Result.Mismatches.load(), 0u);
  EXPECT_EQ(Result.CounterDrifts.load(), 0u);
}

}  // namespace
