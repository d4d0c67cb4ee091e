// The NX image's hold: after the report it makes the classic image's calls
// and lines, then (unless a shell started it) the shell check, the hold's
// calls and its line, then the classic image's Exit, with the same status;
// every way the hold ends, as exact ordered firmware calls, each with the
// whole report and with a report that failed.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

using emu::FirmwareConfig;
using emu::KeyStroke;
using steps::Out;
namespace status = emu::status;

const std::string kShellCheck = "HandleProtocol(image, shell-parameters)";
const std::string kReset = "ConIn.Reset(con-in, 0x0)";
const std::string kCreate = "CreateEvent(0x80000000, 0x0, 0x0, 0x0)";
const std::string kSetTimer = "SetTimer(event#1, 0x2, 300000000)";
const std::string kLine = Out(u"Press any key to continue.\r\n");
const std::string kClose = "CloseEvent(event#1)";

struct HoldCase {
  const char* name;
  // Shapes the firmware; `report` is how many OutputString calls the report
  // makes: a key after that many more than it has come once the hold's line is written.
  std::function<void(FirmwareConfig&, uint32_t report)> firmware;
  std::vector<std::string> hold;  // the calls after the report, Exit excluded
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

const HoldCase kCases[] = {
    {"NobodyPressesAKey", [](FirmwareConfig&, uint32_t) {}, steps::Hold(false)},
    {"KeyWhileItWaits", [](FirmwareConfig& f, uint32_t) { f.keys = {{}}; }, steps::Hold(true)},
    {"KeyRightAfterTheLine", [](FirmwareConfig& f, uint32_t report) { f.keys = {{report + 1}}; }, steps::Hold(true)},
    // Typed during the report, even after its last line: the firmware keeps
    // them, and the hold drops them before its line.
    {"KeysBeforeTheLineDoNotCount",
     [](FirmwareConfig& f, uint32_t report) {
       f.keys = {{0u}, {4u}, {report}, {report}};
     },
     steps::Hold(false)},
    {"KeysBeforeTheLineAndOneWhileItWaits",
     [](FirmwareConfig& f, uint32_t report) {
       f.keys = {{0u}, {report}, {}};
     },
     steps::Hold(true)},
    {"StartedByTheShell",
     [](FirmwareConfig& f, uint32_t) { f.shell_parameters_status = status::kSuccess; },
     {kShellCheck}},
    // Only EFI_SUCCESS says a shell started the image: a warning does not.
    {"ShellCheckWarns", [](FirmwareConfig& f, uint32_t) { f.shell_parameters_status = 3; }, steps::Hold(false)},
    {"ShellCheckFails", [](FirmwareConfig& f, uint32_t) { f.shell_parameters_status = status::kNotFound; },
     steps::Hold(false)},
    {"NoConIn", [](FirmwareConfig& f, uint32_t) { f.con_in_null = true; }, {}},
    {"NoConInWithAShell",
     [](FirmwareConfig& f, uint32_t) {
       f.con_in_null = true;
       f.shell_parameters_status = status::kSuccess;
     },
     {}},
    {"ResetFails",
     [](FirmwareConfig& f, uint32_t) { f.input_reset_status = status::kDeviceError; },
     {kShellCheck, kReset}},
    {"ResetWarns", [](FirmwareConfig& f, uint32_t) { f.input_reset_status = 1; }, {kShellCheck, kReset}},
    {"CreateEventFails",
     [](FirmwareConfig& f, uint32_t) { f.create_event_status = status::kOutOfResources; },
     {kShellCheck, kReset, kCreate}},
    {"SetTimerFails",
     [](FirmwareConfig& f, uint32_t) { f.set_timer_status = status::kInvalidParameter; },
     {kShellCheck, kReset, kCreate, kSetTimer, kClose}},
    {"WaitFailsWithAKeyThere",
     [](FirmwareConfig& f, uint32_t) {
       f.wait_for_event_status = status::kUnsupported;
       f.keys = {{}};
     },
     {kShellCheck, kReset, kCreate, kSetTimer, kLine, "WaitForEvent(0x2, {wait-for-key, event#1}) -> no index",
      kClose}},
    {"ReadKeyStrokeFails",
     [](FirmwareConfig& f, uint32_t) {
       f.read_key_status = status::kDeviceError;
       f.keys = {{}};
     },
     steps::Hold(true)},
    {"CloseEventFails", [](FirmwareConfig& f, uint32_t) { f.close_event_status = status::kInvalidParameter; },
     steps::Hold(false)},
    {"ConsoleFails", [](FirmwareConfig& f, uint32_t) { f.output_status = status::kDeviceError; }, steps::Hold(false)},
};

// The report whole, or ended by a failure: the hold comes after either.
enum class Report { Whole, Failed };

class Hold : public ::testing::TestWithParam<std::tuple<Target, HoldCase, Report>> {};

TEST_P(Hold, AfterTheClassicCallsBeforeTheSameExit) {
  const auto& [t, c, report] = GetParam();
  auto firmware = [&](uint32_t report_outputs) {
    FirmwareConfig fw;
    if (report == Report::Failed) fw.loaded_image_status = status::kUnsupported;
    c.firmware(fw, report_outputs);
    return fw;
  };
  // The classic image on the same firmware, whose keys it never reads.
  const emu::RunResult classic = TargetFor(t.key).Machine(1, firmware(0)).RunImage();
  ASSERT_TRUE(classic.Clean()) << classic.Describe();
  std::vector<std::string> expected = steps::Render(classic);
  ASSERT_EQ(expected.back().rfind("Exit(", 0), 0u);
  expected.insert(expected.end() - 1, c.hold.begin(), c.hold.end());

  const emu::RunResult r = t.Machine(1, firmware(static_cast<uint32_t>(classic.Console().size()))).RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(steps::Render(r), expected);
  EXPECT_EQ(r.exit_status, classic.exit_status);
  EXPECT_TRUE(r.open_events.empty()) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Ways, Hold,
                         ::testing::Combine(::testing::ValuesIn(TargetsOf(emu::Edition::Nx)),
                                            ::testing::ValuesIn(kCases),
                                            ::testing::Values(Report::Whole, Report::Failed)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name +
                                  (std::get<2>(info.param) == Report::Failed ? "_AfterAFailure" : "");
                         });

class HoldKey : public ::testing::TestWithParam<Target> {};

// The key read is the one pressed while the image waits, not one typed
// earlier, and it is read into the image's own memory; the keys after it stay
// the firmware's.
TEST_P(HoldKey, TakesThePressedKeyOnly) {
  const Target& t = GetParam();
  FirmwareConfig fw;
  fw.keys = {{0u, 0, u'e'}, {{}, 0, u'q'}, {{}, 0x17, 0}};
  const emu::RunResult r = t.Machine(1, fw).RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  const std::vector<emu::Call> read = r.CallsOf(emu::Service::ReadKeyStroke);
  ASSERT_EQ(read.size(), 1u) << r.Describe();
  ASSERT_TRUE(read[0].stored.has_value()) << r.Describe();
  EXPECT_EQ(*read[0].stored, uint64_t{u'q'} << 16);
  EXPECT_TRUE(r.layout.InStack(read[0].args[1]) && r.layout.InStack(read[0].args[1] + 3)) << r.Describe();
  const std::vector<emu::Call> waits = r.CallsOf(emu::Service::WaitForEvent);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].stored, std::optional<uint64_t>{0});
}

// Exit coming back: the hold ran once, before it, and the image returns the
// report's status.
TEST_P(HoldKey, HoldsOnceWhenExitComesBack) {
  const Target& t = GetParam();
  FirmwareConfig fw;
  fw.keys = {{}};
  fw.exit_returns = true;
  fw.exit_result = status::kInvalidParameter;
  fw.device_handle_null = true;
  const emu::RunResult r = t.Machine(1, fw).RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.return_value, t.Status(status::kNotFound));
  EXPECT_EQ(r.CallsOf(emu::Service::CreateEvent).size(), 1u);
  EXPECT_EQ(r.calls.back().service, emu::Service::Exit);
}

INSTANTIATE_TEST_SUITE_P(Targets, HoldKey, ::testing::ValuesIn(TargetsOf(emu::Edition::Nx)),
                         [](const auto& info) { return info.param.name; });

}  // namespace
