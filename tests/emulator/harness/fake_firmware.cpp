#include "fake_firmware.h"

#include <cstdio>
#include <stdexcept>

#include "memory_map.h"

namespace emu {

namespace {

// Served stubs, one word apart at the start of the firmware code page; these
// are their offsets in it.
constexpr uint32_t kOutputStringStub = 0x00;
constexpr uint32_t kHandleProtocolStub = 0x04;
constexpr uint32_t kLocateProtocolStub = 0x08;
constexpr uint32_t kFreePoolStub = 0x0C;
constexpr uint32_t kExitStub = 0x10;
constexpr uint32_t kConvertStub = 0x14;
constexpr uint32_t kFirstTrap = 0x100;
constexpr uint32_t kTrapsEnd = 0x800;  // the return traps follow

// EFI_SYSTEM_TABLE, 32-bit: the 24-byte header, then one word per member.
constexpr uint32_t kStHdrRevision = 8;
constexpr uint32_t kStConOut = 44;
constexpr uint32_t kStBootServices = 60;
constexpr uint32_t kStNumberOfTableEntries = 64;
constexpr uint32_t kStConfigurationTable = 68;
constexpr uint32_t kStSize = 72;
// EFI_BOOT_SERVICES: header, then 44 function pointers from offset 24.
constexpr uint32_t kBsFreePool = 48;
constexpr uint32_t kBsHandleProtocol = 88;
constexpr uint32_t kBsExit = 120;
constexpr uint32_t kBsLocateProtocol = 172;
constexpr uint32_t kBsSize = 24 + 44 * 4;
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: nine functions, then Mode.
constexpr uint32_t kConOutOutputString = 4;
constexpr uint32_t kConOutMode = 36;
// EFI_LOADED_IMAGE_PROTOCOL.
constexpr uint32_t kLiDeviceHandle = 12;
constexpr uint32_t kLiFilePath = 16;
constexpr uint32_t kLiLoadOptionsSize = 24;
constexpr uint32_t kLiLoadOptions = 28;
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL.
constexpr uint32_t kDpConvertDevicePathToText = 4;

constexpr uint32_t kPage = 0x1000;
uint32_t RoundUp(uint32_t v) { return (v + kPage - 1) & ~(kPage - 1); }

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

FakeFirmware::FakeFirmware(uc_engine* uc, const FirmwareConfig& config, uint32_t image_base, uint32_t image_size)
    : uc_(uc), config_(config), layout_(config_.layout), image_base_(image_base), image_size_(image_size),
      next_trap_(layout_.firmware_code + kFirstTrap), pool_next_(layout_.pool) {}

bool FakeFirmware::Owns(uint64_t address) const {
  for (const auto& [begin, end] : owned_)
    if (address >= begin && address < end) return true;
  return false;
}

void FakeFirmware::MapOwn(uint32_t at, uint32_t size) {
  if (uc_mem_map(uc_, at, size, UC_PROT_ALL) != UC_ERR_OK) throw std::runtime_error("cannot map " + Hex(at));
  owned_.push_back({at, uint64_t{at} + size});
}

// An object of the firmware's: inside a region already mapped, or on pages
// of its own, which must overlap nothing else.
void FakeFirmware::MapObject(uint32_t at, uint32_t size) {
  for (uint64_t page = at & ~(kPage - 1); page < uint64_t{at} + size; page += kPage)
    if (!Owns(page)) MapOwn(static_cast<uint32_t>(page), kPage);
}

void FakeFirmware::Put32(uint32_t address, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)};
  if (uc_mem_write(uc_, address, b, 4) != UC_ERR_OK) throw std::runtime_error("fake firmware write at " + Hex(address));
}

void FakeFirmware::PutBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty() && uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw std::runtime_error("fake firmware write at " + Hex(address));
  }
}

uint32_t FakeFirmware::Trap(const std::string& name) {
  const uint32_t at = next_trap_;
  next_trap_ += 4;
  if (next_trap_ >= layout_.firmware_code + kTrapsEnd) throw std::logic_error("too many trap stubs");
  traps_[at] = name;
  return at;
}

void FakeFirmware::Build() {
  const uint32_t data = layout_.firmware_data, code = layout_.firmware_code;
  MapOwn(data, map::kFirmwareDataSize);
  MapOwn(code, map::kFirmwareCodeSize);
  MapOwn(layout_.pool, map::kPoolSize);
  if (layout_.objects != 0) MapOwn(layout_.objects, map::kObjectsSize);  // one mapping is cheaper than five
  MapObject(layout_.con_out, map::kConOutBytes);
  MapObject(layout_.loaded_image, map::kLoadedImageBytes);
  MapObject(layout_.device_path_to_text, map::kDevicePathToTextBytes);
  MapObject(layout_.boot_path, map::kBootPathBytes);
  MapObject(layout_.file_path, map::kFilePathBytes);
  // The stubs are never executed (the code hook serves them first); should
  // one be, UDF faults.
  std::vector<uint8_t> udf;
  for (uint32_t i = 0; i < map::kFirmwareCodeSize / 4; ++i) udf.insert(udf.end(), {0xF0, 0x00, 0xF0, 0xE7});
  PutBytes(code, udf);

  // System table.
  const uint32_t st = layout_.system_table();
  Put32(st + 0, 0x20494249);  // "IBI SYST"
  Put32(st + 4, 0x54535953);
  Put32(st + kStHdrRevision, config_.revision);
  Put32(st + 12, kStSize);
  Put32(st + 24, data + 0x800);  // FirmwareVendor
  PutBytes(data + 0x800, Utf16Bytes(u"Fake firmware"));
  Put32(st + 28, 0x00010000);
  Put32(st + 32, data + 0x520);            // ConsoleInHandle
  Put32(st + 36, data + 0x900);            // ConIn
  Put32(st + 40, data + 0x530);            // ConsoleOutHandle
  Put32(st + kStConOut, layout_.con_out);
  Put32(st + 48, data + 0x540);            // StandardErrorHandle
  Put32(st + 52, data + 0x980);            // StdErr
  Put32(st + 56, data + 0xA00);            // RuntimeServices
  Put32(st + kStBootServices, layout_.boot_services());
  if (config_.config_tables.size() > map::kMaxConfigEntries) throw std::invalid_argument("too many config entries");
  Put32(st + kStNumberOfTableEntries, static_cast<uint32_t>(config_.config_tables.size()));
  const uint32_t config_table = data + (map::kConfigTable - map::kFirmwareData);
  uint32_t config_pointer = config_.config_tables.empty() ? layout_.unmapped : config_table;
  if (config_.config_table_pointer) config_pointer = *config_.config_table_pointer;
  Put32(st + kStConfigurationTable, config_pointer);
  for (size_t i = 0; i < config_.config_tables.size(); ++i) {
    const uint32_t entry = config_table + static_cast<uint32_t>(i) * 20;
    PutBytes(entry, std::vector<uint8_t>(config_.config_tables[i].guid.begin(), config_.config_tables[i].guid.end()));
    Put32(entry + 16, config_.config_tables[i].vendor_table);
  }

  // ConIn, StdErr, runtime services: nothing of them may be called.
  for (uint32_t off = 0; off < 8; off += 4) Put32(data + 0x900 + off, Trap("ConIn+" + std::to_string(off)));
  for (uint32_t off = 0; off < 36; off += 4) Put32(data + 0x980 + off, Trap("StdErr+" + std::to_string(off)));
  for (uint32_t off = 24; off < 24 + 14 * 4; off += 4) Put32(data + 0xA00 + off, Trap("RuntimeServices+" + std::to_string(off)));

  // Boot services: four served slots, a trap in every other.
  const uint32_t bs = layout_.boot_services();
  Put32(bs + 0, 0x56524553);  // "BOOTSERV"
  Put32(bs + 4, 0x544f4f42);
  Put32(bs + 8, config_.revision);
  Put32(bs + 12, kBsSize);
  for (uint32_t off = 24; off < kBsSize; off += 4) {
    uint32_t target;
    switch (off) {
      case kBsFreePool: target = code + kFreePoolStub; break;
      case kBsHandleProtocol: target = code + kHandleProtocolStub; break;
      case kBsExit: target = code + kExitStub; break;
      case kBsLocateProtocol: target = code + kLocateProtocolStub; break;
      default: target = Trap("BootServices+" + std::to_string(off));
    }
    Put32(bs + off, target);
  }

  // Console output.
  for (uint32_t off = 0; off < kConOutMode; off += 4) {
    Put32(layout_.con_out + off, off == kConOutOutputString ? code + kOutputStringStub : Trap("ConOut+" + std::to_string(off)));
  }
  Put32(layout_.con_out + kConOutMode, layout_.con_out + 0x40);
  Put32(layout_.con_out + 0x40, 1);  // MaxMode; the rest of the mode stays zero

  // Device path to text.
  Put32(layout_.device_path_to_text + 0, Trap("DevicePathToText+0"));
  Put32(layout_.device_path_to_text + kDpConvertDevicePathToText, code + kConvertStub);
  Put32(layout_.device_path_to_text + 8, Trap("DevicePathToText+8"));

  // Opaque objects: handles (marked where they lie in the firmware's data),
  // and two device paths ending in an end node.
  for (const auto& [handle, mark] : {std::pair{layout_.image_handle, 0x494D4748u}, {layout_.device_handle, 0x44455648u}})
    if (handle >= data && handle - data + 4 <= map::kFirmwareDataSize) Put32(handle, mark);
  PutBytes(layout_.boot_path, {0x01, 0x04, 0x14, 0x00, 0x7e, 0x4c, 0xe3, 0x93, 0x0e, 0xb5, 0xdf, 0x11, 0x92, 0x23, 0x24,
                                0x43, 0xdf, 0xd7, 0x20, 0x85, 0x7f, 0xff, 0x04, 0x00});
  PutBytes(layout_.file_path, {0x04, 0x04, 0x0a, 0x00, 'A', 0, '.', 0, 0, 0, 0x7f, 0xff, 0x04, 0x00});

  // Load options: their last byte is the last mapped byte of their region,
  // or the one before it when they must start at an odd address.
  const uint32_t options_size = static_cast<uint32_t>(config_.load_options_bytes.size());
  const uint32_t odd_pad = config_.load_options_odd_start && options_size % 2 == 0 ? 1 : 0;
  options_region_begin_ = layout_.options_region;
  options_region_end_ = layout_.options_region + RoundUp(options_size + odd_pad == 0 ? 1 : options_size + odd_pad);
  MapOwn(options_region_begin_, options_region_end_ - options_region_begin_);
  std::vector<uint8_t> junk(options_region_end_ - options_region_begin_, 0xEE);
  PutBytes(options_region_begin_, junk);
  options_pointer_ = options_region_end_ - options_size - odd_pad;
  PutBytes(options_pointer_, config_.load_options_bytes);

  // Loaded image protocol of the image handle.
  const uint32_t li = layout_.loaded_image;
  Put32(li + 0, 0x1000);        // Revision
  Put32(li + 4, data + 0x550);  // ParentHandle
  Put32(li + 8, layout_.system_table());
  Put32(li + kLiDeviceHandle, config_.device_handle_null ? 0 : layout_.device_handle);
  Put32(li + kLiFilePath, config_.file_path_null ? 0 : layout_.file_path);
  Put32(li + kLiLoadOptionsSize, config_.load_options_size);
  Put32(li + kLiLoadOptions, config_.load_options_null ? 0 : options_pointer_);
  Put32(li + 32, image_base_);  // ImageBase
  Put32(li + 40, image_size_);  // ImageSize, a UINT64 at 8-byte alignment
  Put32(li + 48, 1);            // EfiLoaderCode
  Put32(li + 52, 2);            // EfiLoaderData
  Put32(li + 56, Trap("LoadedImage.Unload"));
}

bool FakeFirmware::ReadGuid(uint32_t address, Guid& guid) const {
  return uc_mem_read(uc_, address, guid.data(), guid.size()) == UC_ERR_OK;
}

bool FakeFirmware::ReadText(uint32_t address, std::u16string& text) const {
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

uint32_t FakeFirmware::Allocate(const std::u16string& text, uint32_t free_status) {
  const std::vector<uint8_t> bytes = Utf16Bytes(text);
  const uint32_t at = config_.conversions_share_buffer ? layout_.pool : pool_next_;
  if (at + bytes.size() > uint64_t{layout_.pool} + map::kPoolSize) throw std::runtime_error("fake pool exhausted");
  PutBytes(at, bytes);
  pool_next_ = (at + static_cast<uint32_t>(bytes.size()) + 15) & ~15u;
  live_pool_[at] = free_status;
  return at;
}

std::string FakeFirmware::StubName(uint32_t pc) const {
  auto it = traps_.find(pc);
  return it == traps_.end() ? "firmware code at " + Hex(pc) : it->second;
}

FakeFirmware::Outcome FakeFirmware::Serve(uint32_t pc, const uint32_t args[4], Call& call, uint32_t& r0,
                                          std::vector<std::string>& violations) {
  for (int i = 0; i < 4; ++i) call.args[i] = args[i];
  auto give_interface = [&](uint32_t where, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    const bool in_image = where >= image_base_ && uint64_t{where} + 4 <= uint64_t{image_base_} + image_size_;
    const bool in_stack = where >= layout_.stack && uint64_t{where} + 4 <= uint64_t{layout_.stack} + map::kStackSize;
    if (!in_image && !in_stack) {
      violations.push_back(std::string(ServiceName(call.service)) + " asked to store its interface at " + Hex(where));
      return;
    }
    uc_mem_write(uc_, where, b, 4);
  };

  switch (pc - layout_.firmware_code) {
    case kOutputStringStub: {
      call.service = Service::OutputString;
      if (args[0] != layout_.con_out) violations.push_back("OutputString on " + Hex(args[0]) + ", not on ConOut");
      if (!ReadText(args[1], call.text)) violations.push_back("OutputString text at " + Hex(args[1]) + " is unreadable or unterminated");
      // Options handed on as they are must hold their NUL within the size.
      if (!config_.load_options_null && args[1] >= options_region_begin_ && args[1] < options_region_end_) {
        const uint64_t end = uint64_t{args[1]} + 2 * call.text.size() + 2;
        if (args[1] < options_pointer_ || end > options_readable_end()) {
          violations.push_back("OutputString given load options at " + Hex(args[1]) + " whose text runs past LoadOptionsSize");
        }
      }
      const std::vector<uint32_t>& results = config_.output_results;
      r0 = results.empty() ? config_.output_status : results[output_calls_ % results.size()];
      ++output_calls_;
      break;
    }
    case kHandleProtocolStub: {
      call.service = Service::HandleProtocol;
      if (!ReadGuid(args[1], call.guid)) violations.push_back("HandleProtocol GUID at " + Hex(args[1]) + " unreadable");
      if (args[0] == layout_.image_handle && call.guid == guids::kLoadedImage) {
        r0 = config_.loaded_image_status;
        if (r0 == status::kSuccess) give_interface(args[2], layout_.loaded_image);
      } else if (args[0] == layout_.device_handle && call.guid == guids::kDevicePath) {
        r0 = config_.device_path_status;
        if (r0 == status::kSuccess) give_interface(args[2], config_.boot_path_null ? 0 : layout_.boot_path);
      } else {
        r0 = status::kUnsupported;
      }
      break;
    }
    case kLocateProtocolStub: {
      call.service = Service::LocateProtocol;
      if (!ReadGuid(args[0], call.guid)) violations.push_back("LocateProtocol GUID at " + Hex(args[0]) + " unreadable");
      if (call.guid == guids::kDevicePathToText) {
        r0 = config_.locate_status;
        if (r0 == status::kSuccess) give_interface(args[2], layout_.device_path_to_text);
      } else {
        r0 = status::kNotFound;
      }
      break;
    }
    case kConvertStub: {
      call.service = Service::ConvertDevicePathToText;
      const Conversion* conversion = nullptr;
      if (args[0] == layout_.boot_path) conversion = &config_.boot_conversion;
      if (args[0] == layout_.file_path) conversion = &config_.file_conversion;
      if (conversion == nullptr) {
        violations.push_back("ConvertDevicePathToText of " + Hex(args[0]) + ", which is no device path the firmware gave");
        r0 = 0;
      } else {
        r0 = conversion->returns_null ? 0 : Allocate(conversion->text, conversion->free_status);
      }
      break;
    }
    case kFreePoolStub: {
      call.service = Service::FreePool;
      auto it = live_pool_.find(args[0]);
      if (it == live_pool_.end()) {
        violations.push_back("FreePool of " + Hex(args[0]) + ", which is no live converted text");
        r0 = status::kInvalidParameter;
      } else {
        r0 = it->second;
        if (r0 == status::kSuccess) live_pool_.erase(it);
      }
      break;
    }
    case kExitStub: {
      call.service = Service::Exit;
      r0 = config_.exit_result;
      call.result = r0;
      return config_.exit_returns ? Outcome::Return : Outcome::EndRun;
    }
    default:
      violations.push_back("called " + StubName(pc) + ", which the image must not use");
      return Outcome::Trap;
  }
  call.result = r0;
  return Outcome::Return;
}

}  // namespace emu
