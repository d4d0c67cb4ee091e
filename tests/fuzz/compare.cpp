/*
 * Checks a recorded run against the calls expected of it and yields an empty string when they
 * agree, otherwise a description of the first mismatch. Compare looks at broken invariants first,
 * then walks both call lists in order, handing pairs to Match, and last checks how the run ended.
 * One expected text may arrive in several pieces, which are joined before comparing. The address
 * of the latest converted text is carried along the walk, because it is known only from the run
 * itself.
 */
#include "compare.h"

#include <cstdio>

#include "text.h"

namespace fuzz {

namespace {

using emu::Hex;

// The events of a wait, the trigger time of a timer.
std::string HoldDetails(CallKind kind, uint64_t trigger_time, const std::vector<uint64_t>& events) {
  // Kinds without such details give an empty string, so both describers can append the result
  // unconditionally.
  if (kind == CallKind::SetTimer) return " trigger time " + std::to_string(trigger_time);
  if (kind != CallKind::WaitForEvent) return "";
  std::string s = " events";
  for (const uint64_t e : events) s += " " + Hex(e);
  return s;
}

std::string DescribeActual(const ActualCall& c) {
  std::string s = CallKindName(c.kind);
  if (c.kind == CallKind::OutputString) return s + "(\"" + Narrow(c.text) + "\" at " + Hex(c.arg[1]) + ")";
  s += "(";
  // CreateEvent shows a fifth argument because Match also checks arg[4], the address that receives
  // the event.
  for (int i = 0; i < (c.kind == CallKind::CreateEvent ? 5 : 4); ++i) s += (i ? ", " : "") + Hex(c.arg[i]);
  return s + ")" + HoldDetails(c.kind, c.trigger_time, c.events);
}

std::string DescribeExpected(const ExpectedCall& c) {
  std::string s = CallKindName(c.kind);
  if (c.kind == CallKind::OutputString)
    return s + (c.split_allowed ? "+(\"" : "(\"") + Narrow(c.text) + "\")";
  // The interface pointer's address is left out: the image chooses it, so there is no expected
  // value to print.
  if (c.kind == CallKind::HandleProtocol || c.kind == CallKind::LocateProtocol)
    return s + "(" + (c.kind == CallKind::HandleProtocol ? Hex(c.arg[0]) + ", " : "") + GuidToText(c.guid) + ")";
  if (c.kind == CallKind::FreePool) return s + "(converted text)";
  s += "(";
  for (int i = 0; i < 4; ++i) s += (i ? ", " : "") + Hex(c.arg[i]);
  return s + ")" + HoldDetails(c.kind, c.trigger_time, c.events);
}

// The image's own interface-pointer local: any naturally aligned address.
bool PlausibleOut(uint64_t p, uint32_t word) { return p != 0 && p % word == 0; }

// Checks one call against one expected call; `conversion` is the pointer the
// latest ConvertDevicePathToText returned.
std::string Match(const ExpectedCall& e, const ActualCall& a, uint64_t conversion, uint32_t word) {
  // The kind is settled first because the meaning of each argument depends on it.
  if (a.kind != e.kind) return "expected " + DescribeExpected(e) + ", got " + DescribeActual(a);
  auto wrong = [&](const char* what) {
    return std::string(what) + ": expected " + DescribeExpected(e) + ", got " + DescribeActual(a);
  };
  switch (e.kind) {
    case CallKind::OutputString:
      if (a.arg[0] != e.arg[0]) return wrong("console instance");
      if (a.text != e.text) return wrong("text");
      // Equal characters are not enough when text_at is set: a copy of the options at another
      // address fails here.
      if (e.text_at && a.arg[1] != *e.text_at) return wrong(("options not passed in the firmware's own buffer " + Hex(*e.text_at)).c_str());
      if (e.text_from_last_conversion && a.arg[1] != conversion) return wrong("converted text not passed unchanged");
      return "";
    case CallKind::HandleProtocol:
      if (a.arg[0] != e.arg[0]) return wrong("handle");
      if (a.guid != e.guid) return wrong("protocol GUID");
      // With a word of 8, 0x1008 passes while 0x1004 (remainder 4) and null fail.
      if (!PlausibleOut(a.arg[2], word)) return wrong("interface pointer address");
      return "";
    case CallKind::LocateProtocol:
      if (a.guid != e.guid) return wrong("protocol GUID");
      if (a.arg[1] != 0) return wrong("Registration");
      if (!PlausibleOut(a.arg[2], word)) return wrong("interface pointer address");
      return "";
    case CallKind::ConvertDevicePathToText:
      // Only the bits set in `defined` count. With defined 0xFF and an expected 0x01, an actual
      // 0xABCD01 masks to 0x01 and matches. The expected value is not masked, so it must have no
      // bits outside `defined`, or nothing can match it.
      for (int i = 0; i < 3; ++i)
        if ((a.arg[i] & e.defined[i]) != e.arg[i]) return wrong("arguments");
      return "";
    case CallKind::FreePool:
      if (a.arg[0] != conversion) return wrong(("pointer freed is not the converted text " + Hex(conversion)).c_str());
      return "";
    case CallKind::Exit:
      for (int i = 0; i < 4; ++i)
        if (a.arg[i] != e.arg[i]) return wrong("arguments");
      return "";
    case CallKind::InputReset:
      if (a.arg[0] != e.arg[0]) return wrong("keyboard instance");
      if ((a.arg[1] & e.defined[1]) != e.arg[1]) return wrong("ExtendedVerification");
      return "";
    case CallKind::ReadKeyStroke:
      if (a.arg[0] != e.arg[0]) return wrong("keyboard instance");
      // A key is a pair of 16-bit fields, so alignment to 2 is enough whatever the image's word
      // size.
      if (!PlausibleOut(a.arg[1], 2)) return wrong("key address");
      return "";
    case CallKind::CreateEvent:
      for (int i = 0; i < 4; ++i)
        if ((a.arg[i] & e.defined[i]) != e.arg[i]) return wrong("arguments");
      if (!PlausibleOut(a.arg[4], word)) return wrong("event pointer address");
      return "";
    case CallKind::SetTimer:
      if (a.arg[0] != e.arg[0]) return wrong("event");
      if ((a.arg[1] & e.defined[1]) != e.arg[1]) return wrong("timer type");
      if (a.trigger_time != e.trigger_time)
        return wrong(("trigger time " + std::to_string(a.trigger_time) + ", not " + std::to_string(e.trigger_time))
                         .c_str());
      return "";
    case CallKind::WaitForEvent:
      // The lists must agree in length and order, not just in which events they hold.
      if (a.arg[0] != e.arg[0] || a.events != e.events) return wrong("events");
      if (!PlausibleOut(a.arg[2], word)) return wrong("index address");
      return "";
    case CallKind::CloseEvent:
    case CallKind::CheckEvent:
      if (a.arg[0] != e.arg[0]) return wrong("event");
      return "";
  }
  return "";
}

}  // namespace

std::string Compare(const Expected& expected, const Actual& actual) {
  // A broken invariant outranks any call mismatch, and only the first one is reported.
  if (!actual.violations.empty()) return "invariant broken: " + actual.violations.front();

  const auto& ex = expected.calls;
  const auto& got = actual.calls;
  // At most one expected call is a split group; the calls before it and after
  // it match one for one, so the group takes whatever lies between.
  size_t group = ex.size();
  // Without a split group, `group` stays at ex.size() and the prefix loop below covers the whole
  // list.
  for (size_t i = 0; i < ex.size(); ++i)
    if (ex[i].split_allowed) group = i;

  uint64_t conversion = 0;
  size_t g = 0;
  // `at` indexes the actual calls and `k` the expected ones; they drift apart after a split group.
  // A missing call is reported by `k`, since it has no actual position.
  auto check_one = [&](const ExpectedCall& e, size_t at, size_t k) -> std::string {
    if (at >= got.size())
      return "call " + std::to_string(k) + ": expected " + DescribeExpected(e) + ", got no more calls" +
             (actual.stop_reason.empty() ? "" : " (" + actual.stop_reason + ")");
    std::string m = Match(e, got[at], conversion, expected.word);
    if (!m.empty()) return "call " + std::to_string(at) + ": " + m;
    // Updated only after the conversion call itself has matched, so that later OutputString and
    // FreePool calls are held to this result.
    if (got[at].kind == CallKind::ConvertDevicePathToText) conversion = got[at].result;
    return "";
  };

  size_t prefix = group < ex.size() ? group : ex.size();
  for (size_t i = 0; i < prefix; ++i, ++g) {
    std::string m = check_one(ex[i], g, i);
    if (!m.empty()) return m;
  }
  if (group < ex.size()) {
    const size_t suffix = ex.size() - group - 1;
    // The group needs at least one piece. This must come before the subtraction below, which could
    // otherwise wrap around or put `end` before `g`. Example: 6 expected calls with the group at 2
    // leave a suffix of 3; 8 actual calls give end = 5, so calls 2, 3 and 4 are the pieces.
    if (got.size() < g + 1 + suffix)
      return "no piece of the load options, or too few calls after them: " + std::to_string(got.size()) +
             " calls, the options begin at call " + std::to_string(g);
    const size_t end = got.size() - suffix;
    std::u16string joined;
    for (size_t j = g; j < end; ++j) {
      // Pieces bypass Match, so their kind and console are checked here; where the text was cut
      // and the addresses of the pieces do not matter.
      if (got[j].kind != CallKind::OutputString)
        return "call " + std::to_string(j) + ": expected a piece of the load options, got " + DescribeActual(got[j]);
      if (got[j].arg[0] != ex[group].arg[0]) return "call " + std::to_string(j) + ": console instance";
      joined += got[j].text;
    }
    if (joined != ex[group].text)
      return "load options written as \"" + Narrow(joined) + "\" in " + std::to_string(end - g) +
             " pieces, expected \"" + Narrow(ex[group].text) + "\"";
    // Exactly `suffix` actual calls remain from here, so the loop ends with g at got.size().
    g = end;
    for (size_t i = group + 1; i < ex.size(); ++i, ++g) {
      std::string m = check_one(ex[i], g, i);
      if (!m.empty()) return m;
    }
  }
  // Surplus calls show up here only when there is no split group, as a group absorbs them as
  // pieces.
  if (g != got.size()) return "call " + std::to_string(g) + ": unexpected " + DescribeActual(got[g]);

  // When a return is expected, the value is compared only once the run is known to have returned;
  // otherwise any return at all is a mismatch.
  if (expected.returns) {
    if (!actual.returned) return "Exit came back but the entry point did not return" +
                                 (actual.stop_reason.empty() ? "" : " (" + actual.stop_reason + ")");
    if (actual.return_value != expected.status)
      return "entry point returned " + Hex(actual.return_value) + ", expected " + Hex(expected.status);
  } else if (actual.returned) {
    return "entry point returned although Exit does not come back";
  }
  return "";
}

}  // namespace fuzz
