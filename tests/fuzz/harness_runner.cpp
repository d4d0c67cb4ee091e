// The one place where scenarios meet the emulator harness.
#include "harness.h"
#include "runner.h"

namespace fuzz {

namespace {

emu::Guid ToEmu(const Guid& g) {
  emu::Guid e;
  for (size_t i = 0; i < 16; ++i) e[i] = g[i];
  return e;
}

Guid FromEmu(const emu::Guid& e) {
  Guid g;
  for (size_t i = 0; i < 16; ++i) g[i] = e[i];
  return g;
}

CallKind Kind(emu::Service s) {
  switch (s) {
    case emu::Service::OutputString: return CallKind::OutputString;
    case emu::Service::HandleProtocol: return CallKind::HandleProtocol;
    case emu::Service::LocateProtocol: return CallKind::LocateProtocol;
    case emu::Service::ConvertDevicePathToText: return CallKind::ConvertDevicePathToText;
    case emu::Service::FreePool: return CallKind::FreePool;
    case emu::Service::Exit: return CallKind::Exit;
  }
  return CallKind::OutputString;
}

emu::FirmwareConfig ToFirmware(const Scenario& s) {
  emu::FirmwareConfig fw;
  fw.revision = s.revision;
  fw.config_tables.clear();
  for (const ScenarioEntry& e : s.config) fw.config_tables.push_back({ToEmu(e.guid), e.vendor_table});

  fw.loaded_image_status = s.failure == Failure::LoadedImage ? s.failure_status : 0;
  fw.load_options_bytes = s.options_bytes;
  fw.load_options_size = s.options_size;
  fw.load_options_null = s.options_null;
  fw.device_handle_null = s.failure == Failure::NoDeviceHandle;
  fw.file_path_null = s.file_path_null;

  fw.locate_status = s.failure == Failure::Locate ? s.failure_status : 0;
  fw.device_path_status = s.failure == Failure::DevicePath ? s.failure_status : 0;
  fw.boot_path_null = s.boot_path_null;

  fw.boot_conversion = {s.failure == Failure::BootConvert, s.boot_text,
                        s.failure == Failure::BootFree ? s.failure_status : 0};
  fw.file_conversion = {s.failure == Failure::FileConvert, s.file_text,
                        s.failure == Failure::FileFree ? s.failure_status : 0};

  fw.output_status = s.output_fails ? s.output_status : 0;
  fw.exit_returns = s.exit_returns;
  fw.exit_result = s.exit_result;
  return fw;
}

class HarnessRunner : public WorldRunner {
 public:
  explicit HarnessRunner(const emu::Image& image) : image_(image) {}

  uint32_t ImageSize() const override { return image_.size_of_image; }

  std::vector<Reserved> ReservedRanges() const override {
    // Firmware data, code, pool, options and the never-mapped probe address
    // all lie in 0x20000000..0x30000000; then the stack and the scratch area.
    return {{emu::map::kFirmwareData, emu::map::kStack},
            {emu::map::kStack, uint64_t{emu::map::kStack} + emu::map::kStackSize},
            {emu::map::kScratch, uint64_t{emu::map::kScratch} + emu::map::kScratchSize}};
  }

  Actual Run(const Scenario& s, Addresses* a) override {
    emu::Machine machine(image_, s.load_address, ToFirmware(s));
    a->image_handle = emu::map::kImageHandle;
    a->system_table = emu::map::kSystemTable;
    a->con_out = emu::map::kConOut;
    a->load_options = machine.LoadOptionsPointer();
    a->device_handle = emu::map::kDeviceHandle;
    a->boot_path = emu::map::kBootPath;
    a->file_path = emu::map::kFilePath;

    emu::RunResult r = machine.RunImage();
    Actual actual;
    for (const emu::Call& c : r.calls) {
      ActualCall x;
      x.kind = Kind(c.service);
      for (int i = 0; i < 4; ++i) x.arg[i] = c.args[i];
      x.guid = FromEmu(c.guid);
      x.text = c.text;
      x.result = c.result;
      actual.calls.push_back(std::move(x));
    }
    actual.returned = r.returned;
    actual.return_value = r.return_value;
    actual.violations = r.violations;
    actual.stop_reason = r.stop_reason;
    // A fault or trap leaves the call list short of Exit, or the entry point
    // not returned: Compare reports it there, with the reason.
    return actual;
  }

 private:
  const emu::Image& image_;
};

}  // namespace

std::unique_ptr<WorldRunner> MakeHarnessRunner() { return std::make_unique<HarnessRunner>(emu::ShippingImage()); }

std::unique_ptr<WorldRunner> MakeHarnessRunner(const emu::Image& image) {
  return std::make_unique<HarnessRunner>(image);
}

}  // namespace fuzz
