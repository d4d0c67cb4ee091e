// The one place where scenarios meet the emulator harness.
#include "harness.h"
#include "runner.h"

namespace fuzz {

namespace {

// Copies the sixteen bytes in their in-memory order; nothing is swapped, so both GUID types must
// hold the EFI_GUID layout.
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

// Gives the model's name for a harness service. There is no default case, so a compiler that
// checks switches over enums can point out a service added without a mapping here.
CallKind Kind(emu::Service s) {
  switch (s) {
    case emu::Service::OutputString: return CallKind::OutputString;
    case emu::Service::HandleProtocol: return CallKind::HandleProtocol;
    case emu::Service::LocateProtocol: return CallKind::LocateProtocol;
    case emu::Service::ConvertDevicePathToText: return CallKind::ConvertDevicePathToText;
    case emu::Service::FreePool: return CallKind::FreePool;
    case emu::Service::Exit: return CallKind::Exit;
    case emu::Service::InputReset: return CallKind::InputReset;
    case emu::Service::ReadKeyStroke: return CallKind::ReadKeyStroke;
    case emu::Service::CreateEvent: return CallKind::CreateEvent;
    case emu::Service::SetTimer: return CallKind::SetTimer;
    case emu::Service::WaitForEvent: return CallKind::WaitForEvent;
    case emu::Service::CloseEvent: return CallKind::CloseEvent;
    case emu::Service::CheckEvent: return CallKind::CheckEvent;
  }
  // Reached only for a value outside the cases above; the function still has to return something.
  return CallKind::OutputString;
}

// The tags SelfRelocate reads from the image's own dynamic section.
RelocationTags TagsOf(const emu::Image& image) {
  namespace elf = emu::elf;
  // An architecture uses one relocation form, with addends or without, and the table tag and entry
  // size tag must be of the same form.
  const int64_t table_tag = image.arch->rela ? elf::DT_RELA : elf::DT_REL;
  const int64_t entry_tag = image.arch->rela ? elf::DT_RELAENT : elf::DT_RELENT;
  RelocationTags tags;
  // The loop runs to the end without a break, so when a tag is repeated its last value wins.
  for (const auto& [tag, value] : image.DynamicEntries()) {
    if (tag == static_cast<uint64_t>(table_tag)) {
      // Kept apart from the value because a tag whose value is 0 still names a table: loaded at
      // 0x10000 it puts the table at 0x10000, whereas an absent tag means no table at any load
      // address.
      tags.has_table = true;
      tags.table = value;
    } else if (tag == static_cast<uint64_t>(entry_tag)) {
      tags.entry_size = value;
    }
  }
  return tags;
}

}  // namespace

// Turns a scenario into the settings of the fake firmware. It leaves zero_padding alone, since
// that belongs to the runner and not to the scenario; Run sets it afterwards.
emu::FirmwareConfig FirmwareFor(const Scenario& s) {
  emu::FirmwareConfig fw;
  fw.layout = s.layout;
  fw.revision = s.revision;
  // Drops whatever tables a new configuration starts with, so that the image sees just the
  // scenario's entries, in their order and with any duplicates.
  fw.config_tables.clear();
  for (const ScenarioEntry& e : s.config) fw.config_tables.push_back({ToEmu(e.guid), e.vendor_table});

  fw.loaded_image_status = s.StatusOf(Failure::LoadedImage);
  fw.load_options_bytes = s.options_bytes;
  fw.load_options_size = s.options_size;
  fw.load_options_null = s.options_null;
  fw.load_options_odd_start = s.options_odd_start;
  fw.device_handle_null = s.Fails(Failure::NoDeviceHandle);
  fw.file_path_null = s.file_path_null;

  fw.locate_status = s.StatusOf(Failure::Locate);
  fw.device_path_status = s.StatusOf(Failure::DevicePath);
  fw.boot_path_null = s.boot_path_null;

  // Each conversion is given as whether it fails, the text it yields, and the status FreePool
  // returns for that text.
  fw.boot_conversion = {s.Fails(Failure::BootConvert), s.boot_text, s.StatusOf(Failure::BootFree)};
  fw.file_conversion = {s.Fails(Failure::FileConvert), s.file_text, s.StatusOf(Failure::FileFree)};
  fw.conversions_share_buffer = s.conversions_share_buffer;

  fw.output_results = s.output_results;
  fw.exit_returns = s.exit_returns;
  fw.exit_result = s.exit_result;
  fw.junk_seed = s.junk_seed;

  fw.con_in_null = s.con_in_null;
  for (const ScenarioKey& key : s.keys) fw.keys.push_back({key.after_outputs, key.scan_code, key.unicode_char});
  // Without a hold the configuration keeps its own default for this status.
  if (s.holds) fw.shell_parameters_status = s.shell_parameters_status;
  fw.input_reset_status = s.input_reset_status;
  fw.create_event_status = s.create_event_status;
  fw.set_timer_status = s.set_timer_status;
  fw.wait_for_event_status = s.wait_for_event_status;
  fw.read_key_status = s.read_key_status;
  fw.close_event_status = s.close_event_status;
  return fw;
}

namespace {

class HarnessRunner : public WorldRunner {
 public:
  // Keeps a reference to the image, so the caller must keep the image alive for as long as the
  // runner. The emulator is built once here for the image's architecture and reused by each Run.
  HarnessRunner(const emu::Image& image, bool zero_padding)
      : image_(image), zero_padding_(zero_padding), emulator_(*image.arch) {}

  // Reports the sizes, alignments and machine traits that a scenario has to respect for this
  // image. They are read from the harness's own constants and the loaded image, so the two cannot
  // drift apart.
  Footprint Memory() const override {
    namespace map = emu::map;
    Footprint f;
    f.word = image_.arch->word;
    f.address_end = image_.arch->address_end;
    f.image_size = image_.size_of_image;
    f.load_alignment = image_.LoadAlignment();
    f.data = map::kFirmwareDataSize;
    f.code = map::kFirmwareCodeSize;
    f.pool = map::kPoolSize;
    f.options = 0x1000;  // options of up to a page and a byte
    f.stack = map::kStackSize;
    f.scratch = map::kScratchSize;
    f.objects = map::kObjectsSize;
    const map::InterfaceBytes& interfaces = map::InterfaceBytesFor(f.word);
    f.con_out = interfaces.con_out;
    f.loaded_image = interfaces.loaded_image;
    f.device_path_to_text = interfaces.device_path_to_text;
    f.con_in = interfaces.con_in;
    f.boot_path = map::kBootPathBytes;
    f.file_path = map::kFilePathBytes;
    // Every skew the CPU's firmware may enter with: none but on IA32.
    const emu::Arch& arch = *image_.arch;
    f.entry_sp_skews.clear();
    // Steps through the offsets below the call alignment: alignments of 16 for calls and 4 for
    // entry give 0, 4, 8 and 12, while equal alignments give just 0. The entry alignment must not
    // be 0, or the loop would never end.
    for (uint32_t skew = 0; skew < arch.call_sp_alignment; skew += arch.entry_sp_alignment) f.entry_sp_skews.push_back(skew);
    f.boolean_bits = arch.boolean_mask;
    f.relocation = TagsOf(image_);
    f.holds = image_.edition == emu::Edition::Nx;
    return f;
  }

  // Runs one scenario on a new machine over the shared emulator, and fills `a` with the addresses
  // that world uses. Because the emulator is shared between runs, a runner must not be used by two
  // threads at once.
  Actual Run(const Scenario& s, Addresses* a) override {
    emu::FirmwareConfig fw = FirmwareFor(s);
    // Has to be set before the machine is built from this configuration.
    fw.zero_padding = zero_padding_;
    emu::Machine machine(emulator_, image_, s.load_address, fw);
    a->image_handle = fw.layout.image_handle;
    a->system_table = fw.layout.system_table();
    a->con_out = fw.layout.con_out;
    // This pointer is asked of the machine and not of the layout, so it can only be read once the
    // machine exists.
    a->load_options = machine.LoadOptionsPointer();
    a->device_handle = fw.layout.device_handle;
    a->boot_path = fw.layout.boot_path;
    a->file_path = fw.layout.file_path;
    a->con_in = fw.layout.con_in;
    a->key_event = fw.layout.key_event();
    a->first_event = fw.layout.created_event(0);

    emu::RunResult r = machine.RunImage();
    Actual actual;
    for (const emu::Call& c : r.calls) {
      ActualCall x;
      x.kind = Kind(c.service);
      // Copies all five recorded arguments, one more than the model's ExpectedCall predicts.
      for (int i = 0; i < 5; ++i) x.arg[i] = c.args[i];
      x.guid = FromEmu(c.guid);
      x.text = c.text;
      x.result = c.result;
      x.trigger_time = c.trigger_time;
      x.events = c.events;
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
  const bool zero_padding_;
  emu::Emulator emulator_;  // one engine for every world of this runner's thread
};

}  // namespace

// Returns null for an unknown key, which the command line turns into its usage message. The key is
// checked before the image is looked up.
std::unique_ptr<WorldRunner> MakeHarnessRunner(std::string_view key, emu::Edition edition) {
  if (!emu::IsKey(key)) return nullptr;
  return std::make_unique<HarnessRunner>(emu::ImageFor(key, edition), false);
}

// For a caller that already holds an image and wants to choose the padding setting itself; the
// image must outlive the runner.
std::unique_ptr<WorldRunner> MakeHarnessRunner(const emu::Image& image, bool zero_padding) {
  return std::make_unique<HarnessRunner>(image, zero_padding);
}

}  // namespace fuzz
