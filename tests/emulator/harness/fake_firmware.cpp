#include "fake_firmware.h"

#include <cstdio>
#include <stdexcept>

#include "text.h"

namespace emu {

namespace {

// Served stubs, one instruction apart at the start of the firmware code page.
constexpr uint32_t kOutputStringStub = 0x00;
constexpr uint32_t kHandleProtocolStub = 0x04;
constexpr uint32_t kLocateProtocolStub = 0x08;
constexpr uint32_t kFreePoolStub = 0x0C;
constexpr uint32_t kExitStub = 0x10;
constexpr uint32_t kConvertStub = 0x14;
constexpr uint32_t kFirstTrap = 0x100;
constexpr uint32_t kTrapsEnd = 0x800;  // the return traps follow

// The UEFI layouts for a word of W bytes (pointers and UINTN). Every table
// begins with the 24-byte EFI_TABLE_HEADER.
constexpr uint32_t kHeaderRevision = 8, kHeaderSize = 12, kHeaderReserved = 20;
// EFI_SYSTEM_TABLE: after the header, one word per member; the UINT32
// FirmwareRevision takes a whole word, padded on 64-bit.
enum SystemTableMember : uint32_t {
  kFirmwareVendor, kFirmwareRevision, kConsoleInHandle, kConIn, kConsoleOutHandle, kConOut, kStandardErrorHandle,
  kStdErr, kRuntimeServices, kBootServices, kNumberOfTableEntries, kConfigurationTable, kSystemTableMembers
};
constexpr uint32_t SystemTableOffset(uint32_t w, uint32_t member) { return 24 + w * member; }
// EFI_BOOT_SERVICES: 44 function pointers after the header.
constexpr uint32_t kBsFreePool = 6, kBsHandleProtocol = 16, kBsExit = 24, kBsLocateProtocol = 37, kBsFunctions = 44;
constexpr uint32_t BootServicesOffset(uint32_t w, uint32_t index) { return 24 + w * index; }
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: nine functions, then Mode.
constexpr uint32_t kConOutOutputString = 1, kConOutMode = 9;
// EFI_LOADED_IMAGE_PROTOCOL: UINT32 Revision padded to a word, then words up
// to ImageBase; UINT64 ImageSize at 8-byte alignment; two UINT32 memory
// types; Unload.
enum LoadedImageMember : uint32_t {
  kLiRevision, kLiParentHandle, kLiSystemTable, kLiDeviceHandle, kLiFilePath, kLiReserved, kLiLoadOptionsSize,
  kLiLoadOptions, kLiImageBase, kLiWords
};
constexpr uint32_t LoadedImageImageSize(uint32_t w) { return (kLiWords * w + 7) & ~7u; }
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: ConvertDeviceNodeToText, ConvertDevicePathToText.
constexpr uint32_t kDpConvertDevicePathToText = 1;
// EFI_CONFIGURATION_TABLE: the GUID, then VendorTable at word alignment.
constexpr uint32_t ConfigEntrySize(uint32_t w) { return 16 + w; }

static_assert(SystemTableOffset(4, kConOut) == 44 && SystemTableOffset(4, kBootServices) == 60 &&
              SystemTableOffset(4, kSystemTableMembers) == 72);
static_assert(SystemTableOffset(8, kConOut) == 64 && SystemTableOffset(8, kBootServices) == 96 &&
              SystemTableOffset(8, kNumberOfTableEntries) == 104 && SystemTableOffset(8, kSystemTableMembers) == 120);
static_assert(BootServicesOffset(4, kBsFreePool) == 48 && BootServicesOffset(4, kBsHandleProtocol) == 88 &&
              BootServicesOffset(4, kBsExit) == 120 && BootServicesOffset(4, kBsLocateProtocol) == 172);
static_assert(BootServicesOffset(8, kBsFreePool) == 72 && BootServicesOffset(8, kBsHandleProtocol) == 152 &&
              BootServicesOffset(8, kBsExit) == 216 && BootServicesOffset(8, kBsLocateProtocol) == 320);
static_assert(LoadedImageImageSize(4) == 40 && LoadedImageImageSize(8) == 72);
static_assert(ConfigEntrySize(4) == 20 && ConfigEntrySize(8) == 24);

// Other objects in the firmware data area, by offset from its base.
constexpr uint32_t kVendorText = 0xA00, kConInTable = 0xB00, kStdErrTable = 0xB80, kRuntimeTable = 0xC00;
constexpr uint32_t kConsoleInHandleAt = 0x720, kConsoleOutHandleAt = 0x730, kStdErrHandleAt = 0x740,
                   kParentHandleAt = 0x750;

constexpr uint64_t kPage = 0x1000;
uint64_t RoundUp(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out = Units(text);
  out.insert(out.end(), {0, 0});
  return out;
}

}  // namespace

FakeFirmware::FakeFirmware(Emulator& emulator, const Arch& arch, const FirmwareConfig& config, const Image& image,
                           uint64_t image_base)
    : emulator_(emulator), uc_(emulator.uc()), arch_(arch), config_(config), image_(image), image_base_(image_base),
      image_size_(image.size_of_image),
      next_trap_(config.layout.firmware_code + kFirstTrap), pool_next_(config.layout.pool) {}

bool FakeFirmware::Owns(uint64_t address) const {
  for (const auto& [begin, end] : owned_)
    if (address >= begin && address < end) return true;
  return false;
}

// Every byte mapped is written here, so that a range the emulator kept from
// an earlier machine holds what a fresh one would; the fields go over it.
void FakeFirmware::MapOwn(uint64_t at, uint64_t size) {
  emulator_.Map(at, size);
  PutBytes(at, config_.zero_padding ? std::vector<uint8_t>(size, 0) : Junk(at, size, config_.junk_seed));
  owned_.push_back({at, at + size});
}

// An object of the firmware's: inside a region already mapped, or on pages
// of its own, which must overlap nothing else.
void FakeFirmware::MapObject(uint64_t at, uint32_t size) {
  for (uint64_t page = at & ~(kPage - 1); page < at + size; page += kPage)
    if (!Owns(page)) MapOwn(page, kPage);
}

void FakeFirmware::PutBytes(uint64_t address, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty() && uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw std::runtime_error("fake firmware write at " + Hex(address));
  }
}

void FakeFirmware::Put32(uint64_t address, uint32_t value) {
  PutBytes(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 24)});
}

void FakeFirmware::Put64(uint64_t address, uint64_t value) {
  Put32(address, static_cast<uint32_t>(value));
  Put32(address + 4, static_cast<uint32_t>(value >> 32));
}

void FakeFirmware::PutWord(uint64_t address, uint64_t value) {
  std::vector<uint8_t> b(arch_.word);
  for (uint32_t i = 0; i < arch_.word; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  PutBytes(address, b);
}

uint64_t FakeFirmware::Trap(const std::string& name) {
  const uint64_t at = next_trap_;
  next_trap_ += 4;
  if (next_trap_ >= layout().firmware_code + kTrapsEnd) throw std::logic_error("too many trap stubs");
  traps_[at] = name;
  return at;
}

void FakeFirmware::Build() {
  const MemoryLayout& p = layout();
  const uint64_t data = p.firmware_data;
  const uint32_t w = arch_.word;
  MapOwn(data, map::kFirmwareDataSize);
  MapOwn(p.firmware_code, map::kFirmwareCodeSize);
  MapOwn(p.pool, map::kPoolSize);
  if (p.objects != 0) MapOwn(p.objects, map::kObjectsSize);  // one mapping is cheaper than five
  const map::InterfaceBytes& interface_bytes = map::InterfaceBytesFor(w);
  MapObject(p.con_out, interface_bytes.con_out);
  MapObject(p.loaded_image, interface_bytes.loaded_image);
  MapObject(p.device_path_to_text, interface_bytes.device_path_to_text);
  MapObject(p.boot_path, map::kBootPathBytes);
  MapObject(p.file_path, map::kFilePathBytes);
  std::vector<uint8_t> stubs;
  for (uint32_t i = 0; i < map::kFirmwareCodeSize / 4; ++i) {
    for (int b = 0; b < 4; ++b) stubs.push_back(static_cast<uint8_t>(arch_.stub_instruction >> (8 * b)));
  }
  PutBytes(p.firmware_code, stubs);

  // System table.
  const uint64_t st = p.system_table();
  auto st_member = [&](uint32_t member) { return st + SystemTableOffset(w, member); };
  Put32(st + 0, 0x20494249);  // "IBI SYST"
  Put32(st + 4, 0x54535953);
  Put32(st + kHeaderRevision, config_.revision);
  Put32(st + kHeaderSize, SystemTableOffset(w, kSystemTableMembers));
  Put32(st + kHeaderReserved, 0);  // CRC32 is not computed: junk
  PutWord(st_member(kFirmwareVendor), data + kVendorText);
  PutBytes(data + kVendorText, Utf16Bytes(u"Fake firmware"));
  Put32(st_member(kFirmwareRevision), 0x00010000);
  PutWord(st_member(kConsoleInHandle), data + kConsoleInHandleAt);
  PutWord(st_member(kConIn), data + kConInTable);
  PutWord(st_member(kConsoleOutHandle), data + kConsoleOutHandleAt);
  PutWord(st_member(kConOut), p.con_out);
  PutWord(st_member(kStandardErrorHandle), data + kStdErrHandleAt);
  PutWord(st_member(kStdErr), data + kStdErrTable);
  PutWord(st_member(kRuntimeServices), data + kRuntimeTable);
  PutWord(st_member(kBootServices), p.boot_services());
  const uint32_t entry_size = ConfigEntrySize(w);
  if (config_.config_tables.size() > (map::kFirmwareDataSize - map::kConfigTableOffset) / entry_size) {
    throw std::invalid_argument("too many config entries");
  }
  PutWord(st_member(kNumberOfTableEntries), config_.config_tables.size());
  uint64_t config_pointer = config_.config_tables.empty() ? p.unmapped : p.config_table();
  if (config_.config_table_pointer) config_pointer = *config_.config_table_pointer;
  PutWord(st_member(kConfigurationTable), config_pointer);
  for (size_t i = 0; i < config_.config_tables.size(); ++i) {
    const uint64_t entry = p.config_table() + i * entry_size;
    PutBytes(entry, std::vector<uint8_t>(config_.config_tables[i].guid.begin(), config_.config_tables[i].guid.end()));
    PutWord(entry + 16, config_.config_tables[i].vendor_table);
  }

  // ConIn, StdErr, runtime services: nothing of them may be called.
  for (uint32_t i = 0; i < 2; ++i) PutWord(data + kConInTable + i * w, Trap("ConIn#" + std::to_string(i)));
  for (uint32_t i = 0; i < 9; ++i) PutWord(data + kStdErrTable + i * w, Trap("StdErr#" + std::to_string(i)));
  for (uint32_t i = 0; i < 14; ++i) {
    PutWord(data + kRuntimeTable + 24 + i * w, Trap("RuntimeServices#" + std::to_string(i)));
  }

  // Boot services: four served slots, a trap in every other.
  const uint64_t bs = p.boot_services();
  Put32(bs + 0, 0x56524553);  // "BOOTSERV"
  Put32(bs + 4, 0x544f4f42);
  Put32(bs + kHeaderRevision, config_.revision);
  Put32(bs + kHeaderSize, BootServicesOffset(w, kBsFunctions));
  Put32(bs + kHeaderReserved, 0);
  for (uint32_t i = 0; i < kBsFunctions; ++i) {
    uint64_t target;
    switch (i) {
      case kBsFreePool: target = p.firmware_code + kFreePoolStub; break;
      case kBsHandleProtocol: target = p.firmware_code + kHandleProtocolStub; break;
      case kBsExit: target = p.firmware_code + kExitStub; break;
      case kBsLocateProtocol: target = p.firmware_code + kLocateProtocolStub; break;
      default: target = Trap("BootServices#" + std::to_string(i));
    }
    PutWord(bs + BootServicesOffset(w, i), target);
  }

  // Console output.
  for (uint32_t i = 0; i < kConOutMode; ++i) {
    PutWord(p.con_out + i * w,
            i == kConOutOutputString ? p.firmware_code + kOutputStringStub : Trap("ConOut#" + std::to_string(i)));
  }
  PutWord(p.con_out + kConOutMode * w, p.con_out + interface_bytes.con_out_mode);
  // SIMPLE_TEXT_OUTPUT_MODE: MaxMode 1, then Mode, Attribute, CursorColumn,
  // CursorRow 0, and CursorVisible FALSE; its last three bytes are padding.
  const uint64_t mode = p.con_out + interface_bytes.con_out_mode;
  Put32(mode, 1);
  for (uint32_t field = 1; field < 5; ++field) Put32(mode + 4 * field, 0);
  PutBytes(mode + 20, {0});

  // Device path to text.
  PutWord(p.device_path_to_text, Trap("DevicePathToText#0"));
  PutWord(p.device_path_to_text + kDpConvertDevicePathToText * w, p.firmware_code + kConvertStub);
  PutWord(p.device_path_to_text + 2 * w, Trap("DevicePathToText#2"));

  // Opaque objects: handles (marked where they lie in the firmware's data),
  // and two device paths ending in an end node.
  for (const auto& [handle, mark] : {std::pair{p.image_handle, 0x494D4748u}, {p.device_handle, 0x44455648u}})
    if (handle >= data && handle - data + 4 <= map::kFirmwareDataSize) Put32(handle, mark);
  PutBytes(p.boot_path, {0x01, 0x04, 0x14, 0x00, 0x7e, 0x4c, 0xe3, 0x93, 0x0e, 0xb5, 0xdf, 0x11, 0x92, 0x23, 0x24,
                         0x43, 0xdf, 0xd7, 0x20, 0x85, 0x7f, 0xff, 0x04, 0x00});
  PutBytes(p.file_path, {0x04, 0x04, 0x0a, 0x00, 'A', 0, '.', 0, 0, 0, 0x7f, 0xff, 0x04, 0x00});

  // Load options: their last byte is the last mapped byte of their region,
  // or the one before it when they must start at an odd address.
  const uint64_t options_size = config_.load_options_bytes.size();
  const uint64_t odd_pad = config_.load_options_odd_start && options_size % 2 == 0 ? 1 : 0;
  options_region_begin_ = p.options_region;
  options_region_end_ = p.options_region + RoundUp(options_size + odd_pad == 0 ? 1 : options_size + odd_pad);
  MapOwn(options_region_begin_, options_region_end_ - options_region_begin_);
  if (config_.zero_padding) PutBytes(options_region_begin_, std::vector<uint8_t>(options_region_end_ - options_region_begin_, 0xEE));
  options_pointer_ = options_region_end_ - options_size - odd_pad;
  PutBytes(options_pointer_, config_.load_options_bytes);

  // Loaded image protocol of the image handle.
  const uint64_t li = p.loaded_image;
  Put32(li + kLiRevision * w, 0x1000);
  PutWord(li + kLiParentHandle * w, data + kParentHandleAt);
  PutWord(li + kLiSystemTable * w, p.system_table());
  PutWord(li + kLiDeviceHandle * w, config_.device_handle_null ? 0 : p.device_handle);
  PutWord(li + kLiFilePath * w, config_.file_path_null ? 0 : p.file_path);
  Put32(li + kLiLoadOptionsSize * w, config_.load_options_size);
  PutWord(li + kLiLoadOptions * w, config_.load_options_null ? 0 : options_pointer_);
  PutWord(li + kLiImageBase * w, image_base_);
  const uint64_t image_size = li + LoadedImageImageSize(w);
  Put64(image_size, image_size_);
  Put32(image_size + 8, 1);        // EfiLoaderCode
  Put32(image_size + 12, 2);       // EfiLoaderData
  PutWord(image_size + 16, Trap("LoadedImage.Unload"));
}

bool FakeFirmware::ReadGuid(uint64_t address, Guid& guid) const {
  return uc_mem_read(uc_, address, guid.data(), guid.size()) == UC_ERR_OK;
}

bool FakeFirmware::ReadText(uint64_t address, std::u16string& text) const {
  text.clear();
  for (uint32_t i = 0; i < 0x10000; ++i) {
    uint8_t b[2];
    if (uc_mem_read(uc_, address + 2 * i, b, 2) != UC_ERR_OK) return false;
    const char16_t unit = static_cast<char16_t>(b[0] | b[1] << 8);
    if (unit == 0) return true;
    text += unit;
  }
  return false;
}

uint64_t FakeFirmware::Allocate(const std::u16string& text, uint64_t free_status) {
  const std::vector<uint8_t> bytes = Utf16Bytes(text);
  const uint64_t at = config_.conversions_share_buffer ? layout().pool : pool_next_;
  if (at + bytes.size() > layout().pool + map::kPoolSize) throw std::runtime_error("fake pool exhausted");
  PutBytes(at, bytes);
  pool_next_ = (at + bytes.size() + 15) & ~uint64_t{15};
  live_pool_[at] = free_status;
  return at;
}

std::string FakeFirmware::StubName(uint64_t pc) const {
  auto it = traps_.find(pc);
  return it == traps_.end() ? "firmware code at " + Hex(pc) : it->second;
}

FakeFirmware::Outcome FakeFirmware::Serve(uint64_t pc, const uint64_t args[4], Call& call, uint64_t& result,
                                          std::vector<std::string>& violations) {
  const MemoryLayout& p = layout();
  for (int i = 0; i < 4; ++i) call.args[i] = args[i];
  auto give_interface = [&](uint64_t where, uint64_t value) {
    const bool in_image = where >= image_base_ && where + arch_.word <= image_base_ + image_size_;
    const bool in_stack = where >= p.stack && where + arch_.word <= p.stack + map::kStackSize;
    if (!in_image && !in_stack) {
      violations.push_back(std::string(ServiceName(call.service)) + " asked to store its interface at " + Hex(where));
      return;
    }
    // The firmware's store is as bound by the image's rights as the image's
    // own: on a page it mapped read-only it faults.
    for (const uint64_t byte : {where, where + arch_.word - 1}) {
      if (!in_image) break;
      const ImageRegion& r = image_.RegionAt(static_cast<uint32_t>(byte - image_base_));
      if (r.rights & UC_PROT_WRITE) continue;
      violations.push_back(std::string(ServiceName(call.service)) + " asked to store its interface at " + Hex(where) +
                           ", the image's " + r.name + " (" + RightsText(r.rights) + ")");
      return;
    }
    PutWord(where, value);
  };

  switch (pc - p.firmware_code) {
    case kOutputStringStub: {
      call.service = Service::OutputString;
      if (args[0] != p.con_out) violations.push_back("OutputString on " + Hex(args[0]) + ", not on ConOut");
      if (!ReadText(args[1], call.text)) violations.push_back("OutputString text at " + Hex(args[1]) + " is unreadable or unterminated");
      // Options handed on as they are must hold their NUL within the size.
      if (!config_.load_options_null && args[1] >= options_region_begin_ && args[1] < options_region_end_) {
        const uint64_t end = args[1] + 2 * call.text.size() + 2;
        if (args[1] < options_pointer_ || end > options_readable_end()) {
          violations.push_back("OutputString given load options at " + Hex(args[1]) + " whose text runs past LoadOptionsSize");
        }
      }
      const std::vector<uint64_t>& results = config_.output_results;
      result = arch_.Status(results.empty() ? config_.output_status : results[output_calls_ % results.size()]);
      ++output_calls_;
      break;
    }
    case kHandleProtocolStub: {
      call.service = Service::HandleProtocol;
      if (!ReadGuid(args[1], call.guid)) violations.push_back("HandleProtocol GUID at " + Hex(args[1]) + " unreadable");
      uint64_t status = status::kUnsupported;
      if (args[0] == p.image_handle && call.guid == guids::kLoadedImage) {
        status = config_.loaded_image_status;
        if (arch_.Status(status) == status::kSuccess) give_interface(args[2], p.loaded_image);
      } else if (args[0] == p.device_handle && call.guid == guids::kDevicePath) {
        status = config_.device_path_status;
        if (arch_.Status(status) == status::kSuccess) give_interface(args[2], config_.boot_path_null ? 0 : p.boot_path);
      }
      result = arch_.Status(status);
      break;
    }
    case kLocateProtocolStub: {
      call.service = Service::LocateProtocol;
      if (!ReadGuid(args[0], call.guid)) violations.push_back("LocateProtocol GUID at " + Hex(args[0]) + " unreadable");
      uint64_t status = status::kNotFound;
      if (call.guid == guids::kDevicePathToText) {
        status = config_.locate_status;
        if (arch_.Status(status) == status::kSuccess) give_interface(args[2], p.device_path_to_text);
      }
      result = arch_.Status(status);
      break;
    }
    case kConvertStub: {
      call.service = Service::ConvertDevicePathToText;
      const Conversion* conversion = nullptr;
      if (args[0] == p.boot_path) conversion = &config_.boot_conversion;
      if (args[0] == p.file_path) conversion = &config_.file_conversion;
      if (conversion == nullptr) {
        violations.push_back("ConvertDevicePathToText of " + Hex(args[0]) + ", which is no device path the firmware gave");
        result = 0;
      } else {
        result = conversion->returns_null ? 0 : Allocate(conversion->text, conversion->free_status);
      }
      break;
    }
    case kFreePoolStub: {
      call.service = Service::FreePool;
      auto it = live_pool_.find(args[0]);
      if (it == live_pool_.end()) {
        violations.push_back("FreePool of " + Hex(args[0]) + ", which is no live converted text");
        result = arch_.Status(status::kInvalidParameter);
      } else {
        result = arch_.Status(it->second);
        if (result == status::kSuccess) live_pool_.erase(it);
      }
      break;
    }
    case kExitStub: {
      call.service = Service::Exit;
      result = arch_.Status(config_.exit_result);
      call.result = result;
      return config_.exit_returns ? Outcome::Return : Outcome::EndRun;
    }
    default:
      violations.push_back("called " + StubName(pc) + ", which the image must not use");
      return Outcome::Trap;
  }
  call.result = result;
  return Outcome::Return;
}

}  // namespace emu
