// Every way the boot-image stage can end, as exact ordered firmware calls;
// then the same ways with a failing console and with Exit coming back.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

using emu::FirmwareConfig;
using steps::Out;
namespace status = emu::status;

// No row of kWays sets this text or the next, yet rows that print paths expect them, so both must
// equal what an untouched FirmwareConfig converts to.
const std::u16string kBootText = u"VenHw(93E34C7E-B50E-11DF-9223-2443DFD72085,00)";
const std::u16string kFileText = u"\\EFI\\BOOT\\BOOTARM.EFI";

// One row of the table: a change to a default firmware, and the calls and status it must lead to.
// The test adds the opening calls, the target's hold and Exit around the stage.
struct Way {
  // Becomes part of the generated test name, so it must be unique in kWays and hold only letters,
  // digits and underscores.
  const char* name;
  // Runs before the console and Exit settings are applied, so a row that set those fields could
  // have its values overwritten.
  std::function<void(FirmwareConfig&)> firmware;
  std::vector<std::string> stage;  // calls from the loaded image request on, Exit excluded
  // Passed through the target's Status before comparison, so rows hold plain status constants
  // whatever the target.
  uint64_t status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Way's namespace; without
// it a failing parameter would be printed as raw bytes.
void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

const std::vector<std::string> kLoaded = {"HandleProtocol(image, loaded-image)"};
const std::vector<std::string> kLocated = {"LocateProtocol(dp-to-text, 0x0)"};
const std::vector<std::string> kDevicePath = {"HandleProtocol(device, device-path)"};
const std::vector<std::string> kBootLabel = {Out(u"Boot device: ")};
const std::vector<std::string> kFileLabel = {Out(u"File path: ")};
// The number in text#1 follows the order of conversions, not which path was converted: when the
// boot path is null, the file's text becomes text#1, so that row spells its calls out instead of
// using kFilePrinted.
const std::vector<std::string> kBootPrinted = {"Convert(boot, 0x1, 0x0)", Out(kBootText), Out(u"\r\n"), "FreePool(text#1)"};
const std::vector<std::string> kFilePrinted = {"Convert(file, 0x1, 0x0)", Out(kFileText), Out(u"\r\n"), "FreePool(text#2)"};
// Built during static initialization, which runs top to bottom within a file: it must stay below
// the lists it joins and above kWays, which copies it.
const std::vector<std::string> kUpToBootLabel =
    steps::Join({kLoaded, steps::NoOptionsLine(), kLocated, kDevicePath, kBootLabel});

// The rows follow the stage from its first request to the whole report. A failing row ends with
// its message, so any later call makes it fail: after BootTextNotFreeable, for instance, no file
// label may appear.
const Way kWays[] = {
    {"LoadedImageNotObtained", [](FirmwareConfig& f) { f.loaded_image_status = status::kUnsupported; },
     steps::Join({kLoaded, {Out(u"Cannot open loaded image protocol\r\n")}}), status::kUnsupported},
    {"DevicePathToTextNotFound", [](FirmwareConfig& f) { f.locate_status = status::kNotFound; },
     steps::Join({kLoaded, steps::NoOptionsLine(), kLocated, {Out(u"Cannot open device path to text protocol\r\n")}}),
     status::kNotFound},
    {"DevicePathToTextNotFoundNoDeviceHandle",
     [](FirmwareConfig& f) {
       // Two faults at once show which is met first: the expected message and status are those of
       // the failed locate. Access denied differs from the not-found status that a missing handle
       // gives, so the two cannot be confused.
       f.locate_status = status::kAccessDenied;
       f.device_handle_null = true;
     },
     steps::Join({kLoaded, steps::NoOptionsLine(), kLocated, {Out(u"Cannot open device path to text protocol\r\n")}}),
     status::kAccessDenied},
    // A deliberate choice: without a device handle the run fails with EFI_NOT_FOUND.
    {"NoDeviceHandle", [](FirmwareConfig& f) { f.device_handle_null = true; },
     steps::Join({kLoaded, steps::NoOptionsLine(), kLocated, {Out(u"Missing device handle\r\n")}}), status::kNotFound},
    {"DeviceHandleWithoutDevicePath", [](FirmwareConfig& f) { f.device_path_status = status::kUnsupported; },
     steps::Join({kLoaded, steps::NoOptionsLine(), kLocated, kDevicePath, {Out(u"Missing device path for device handle\r\n")}}),
     status::kUnsupported},
    {"BootConversionNull", [](FirmwareConfig& f) { f.boot_conversion.returns_null = true; },
     steps::Join({kUpToBootLabel, {"Convert(boot, 0x1, 0x0)", Out(u"Cannot convert device path to text\r\n")}}),
     status::kOutOfResources},
    {"BootTextNotFreeable", [](FirmwareConfig& f) { f.boot_conversion.free_status = status::kInvalidParameter; },
     steps::Join({kUpToBootLabel, kBootPrinted, {Out(u"Cannot free pool memory\r\n")}}), status::kInvalidParameter},
    {"BootPathNull", [](FirmwareConfig& f) { f.boot_path_null = true; },
     steps::Join({kUpToBootLabel, {Out(u"<none>\r\n")}, kFileLabel,
                  {"Convert(file, 0x1, 0x0)", Out(kFileText), Out(u"\r\n"), "FreePool(text#1)"}}),
     status::kSuccess},
    {"FilePathNull", [](FirmwareConfig& f) { f.file_path_null = true; },
     steps::Join({kUpToBootLabel, kBootPrinted, kFileLabel, {Out(u"<none>\r\n")}}), status::kSuccess},
    {"BothPathsNull",
     [](FirmwareConfig& f) {
       f.boot_path_null = true;
       f.file_path_null = true;
     },
     steps::Join({kUpToBootLabel, {Out(u"<none>\r\n")}, kFileLabel, {Out(u"<none>\r\n")}}), status::kSuccess},
    {"FileConversionNull", [](FirmwareConfig& f) { f.file_conversion.returns_null = true; },
     steps::Join({kUpToBootLabel, kBootPrinted, kFileLabel,
                  {"Convert(file, 0x1, 0x0)", Out(u"Cannot convert device path to text\r\n")}}),
     status::kOutOfResources},
    {"FileTextNotFreeable", [](FirmwareConfig& f) { f.file_conversion.free_status = status::kAccessDenied; },
     steps::Join({kUpToBootLabel, kBootPrinted, kFileLabel, kFilePrinted, {Out(u"Cannot free pool memory\r\n")}}),
     status::kAccessDenied},
    {"EmptyTexts",
     [](FirmwareConfig& f) {
       // An empty text is not treated as a null path: it is still output, followed by the line
       // end, and its pool memory is still freed.
       f.boot_conversion.text = u"";
       f.file_conversion.text = u"";
     },
     steps::Join({kUpToBootLabel, {"Convert(boot, 0x1, 0x0)", Out(u""), Out(u"\r\n"), "FreePool(text#1)"}, kFileLabel,
                  {"Convert(file, 0x1, 0x0)", Out(u""), Out(u"\r\n"), "FreePool(text#2)"}}),
     status::kSuccess},
    {"WholeReport", [](FirmwareConfig&) {}, steps::Join({kUpToBootLabel, kBootPrinted, kFileLabel, kFilePrinted}),
     status::kSuccess},
};

enum class Console { Working, Failing };
enum class ExitBehaviour { Ends, ComesBack };

// The tuple's order is relied on by the structured binding in the test, by Combine and by the
// std::get calls that build the name; change them together.
class BootImage : public ::testing::TestWithParam<std::tuple<Target, Way, Console, ExitBehaviour>> {};

TEST_P(BootImage, EndsWithExactCallsAndStatus) {
  const auto& [t, way, console, exit] = GetParam();
  FirmwareConfig fw;
  way.firmware(fw);
  // The expected calls and status below do not depend on this, so output errors must neither cut
  // the report short nor replace its status.
  if (console == Console::Failing) fw.output_status = status::kDeviceError;
  if (exit == ExitBehaviour::ComesBack) {
    fw.exit_returns = true;
    // Differs from the success status of a whole report, so returning Exit's own result there
    // would be noticed by the return value check.
    fw.exit_result = status::kInvalidParameter;
  }
  emu::Machine m = t.Machine(1, fw);
  emu::RunResult r = m.RunImage();
  ASSERT_TRUE(r.Clean()) << r.Describe();
  // The NX image holds whatever the report's end: a failure's message too.
  const std::vector<std::string> expected = steps::Join(
      {steps::DefaultPrefix(), way.stage, t.Hold(),
       {"Exit(image, " + steps::Hex(t.Status(way.status)) + ", 0x0, 0x0)"}});
  // Compares the whole ordered list, so an extra, missing or moved call fails as surely as a wrong
  // argument.
  EXPECT_EQ(steps::Render(r), expected);
  EXPECT_EQ(r.exit_status, t.Status(way.status));
  EXPECT_EQ(r.returned, exit == ExitBehaviour::ComesBack);
  // A return value exists to check only when Exit came back; it must then be the same status that
  // was handed to Exit.
  if (r.returned) {
    EXPECT_EQ(r.return_value, t.Status(way.status));
  }
}

// Each target runs the 14 ways under two consoles and two Exit behaviours, 56 tests in all.
INSTANTIATE_TEST_SUITE_P(Ways, BootImage,
                         ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(kWays),
                                            ::testing::Values(Console::Working, Console::Failing),
                                            ::testing::Values(ExitBehaviour::Ends, ExitBehaviour::ComesBack)),
                         [](const auto& info) {
                           // The suffixes keep the four variants of a way distinct, as GoogleTest
                           // needs: BothPathsNull with both switches set ends in
                           // BothPathsNull_FailingConsole_ExitReturns.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
                                  (std::get<2>(info.param) == Console::Failing ? "_FailingConsole" : "") +
                                  (std::get<3>(info.param) == ExitBehaviour::ComesBack ? "_ExitReturns" : "");
                         });

}  // namespace
