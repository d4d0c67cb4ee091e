/*
 * Plays the UEFI firmware for an image run in Unicorn. Build maps guest memory, fills in the
 * tables, protocols, device paths and load options, and points every function slot at a served
 * stub or at a named trap. Serve then takes the pc of the stub that was reached, with the call's
 * arguments, and answers from state kept on the host: live pool texts, events and keys. The
 * image's misuse is reported in the violations list, while exceptions are kept for faults in the
 * setup or the harness. Build must run before Serve, because Serve compares arguments with the
 * addresses Build laid out.
 */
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
constexpr uint32_t kInputResetStub = 0x18;
constexpr uint32_t kReadKeyStrokeStub = 0x1C;
constexpr uint32_t kCreateEventStub = 0x20;
constexpr uint32_t kSetTimerStub = 0x24;
constexpr uint32_t kWaitForEventStub = 0x28;
constexpr uint32_t kCloseEventStub = 0x2C;
constexpr uint32_t kCheckEventStub = 0x30;
// Trap addresses are handed out upwards from here, four bytes each. Any new served stub must stay
// below this offset, or its address would also be given to a trap.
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
// Each member takes one word whatever its own type, so the offset is linear in its position.
// ConOut is member 5: 24 + 4 * 5 = 44 on 32-bit and 24 + 8 * 5 = 64 on 64-bit.
constexpr uint32_t SystemTableOffset(uint32_t w, uint32_t member) { return 24 + w * member; }
// EFI_BOOT_SERVICES: 44 function pointers after the header.
constexpr uint32_t kBsFreePool = 6, kBsCreateEvent = 7, kBsSetTimer = 8, kBsWaitForEvent = 9, kBsCloseEvent = 11,
                   kBsCheckEvent = 12, kBsHandleProtocol = 16, kBsExit = 24, kBsLocateProtocol = 37, kBsFunctions = 44;
constexpr uint32_t BootServicesOffset(uint32_t w, uint32_t index) { return 24 + w * index; }
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: nine functions, then Mode.
constexpr uint32_t kConOutOutputString = 1, kConOutMode = 9;
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL: Reset, ReadKeyStroke, then the event WaitForKey.
constexpr uint32_t kConInReset = 0, kConInReadKeyStroke = 1, kConInWaitForKey = 2;
// CreateEvent's type bit for a timer; SetTimer's types.
constexpr uint32_t kEvtTimer = 0x80000000;
enum TimerDelay : uint32_t { kTimerCancel, kTimerPeriodic, kTimerRelative };
// The most events one WaitForEvent is taken to read.
constexpr uint64_t kMostEventsWaitedOn = 16;
// EFI_LOADED_IMAGE_PROTOCOL: UINT32 Revision padded to a word, then words up
// to ImageBase; UINT64 ImageSize at 8-byte alignment; two UINT32 memory
// types; Unload.
enum LoadedImageMember : uint32_t {
  kLiRevision, kLiParentHandle, kLiSystemTable, kLiDeviceHandle, kLiFilePath, kLiReserved, kLiLoadOptionsSize,
  kLiLoadOptions, kLiImageBase, kLiWords
};
// The nine words end at 36 on 32-bit, which rounds up to 40 for the UINT64. On 64-bit they end at
// 72, already aligned, so nothing is added.
constexpr uint32_t LoadedImageImageSize(uint32_t w) { return (kLiWords * w + 7) & ~7u; }
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: ConvertDeviceNodeToText, ConvertDevicePathToText.
constexpr uint32_t kDpConvertDevicePathToText = 1;
// EFI_CONFIGURATION_TABLE: the GUID, then VendorTable at word alignment.
constexpr uint32_t ConfigEntrySize(uint32_t w) { return 16 + w; }

// These asserts pin the computed offsets to literal numbers for both word sizes, so a member
// inserted or dropped in one of the enums fails the build instead of shifting every later field
// the image reads.
static_assert(SystemTableOffset(4, kConOut) == 44 && SystemTableOffset(4, kBootServices) == 60 &&
              SystemTableOffset(4, kSystemTableMembers) == 72);
static_assert(SystemTableOffset(8, kConOut) == 64 && SystemTableOffset(8, kBootServices) == 96 &&
              SystemTableOffset(8, kNumberOfTableEntries) == 104 && SystemTableOffset(8, kSystemTableMembers) == 120);
static_assert(BootServicesOffset(4, kBsFreePool) == 48 && BootServicesOffset(4, kBsHandleProtocol) == 88 &&
              BootServicesOffset(4, kBsExit) == 120 && BootServicesOffset(4, kBsLocateProtocol) == 172);
static_assert(BootServicesOffset(8, kBsFreePool) == 72 && BootServicesOffset(8, kBsHandleProtocol) == 152 &&
              BootServicesOffset(8, kBsExit) == 216 && BootServicesOffset(8, kBsLocateProtocol) == 320);
static_assert(BootServicesOffset(4, kBsCreateEvent) == 52 && BootServicesOffset(4, kBsSetTimer) == 56 &&
              BootServicesOffset(4, kBsWaitForEvent) == 60 && BootServicesOffset(4, kBsCloseEvent) == 68 &&
              BootServicesOffset(4, kBsCheckEvent) == 72);
static_assert(BootServicesOffset(8, kBsCreateEvent) == 80 && BootServicesOffset(8, kBsSetTimer) == 88 &&
              BootServicesOffset(8, kBsWaitForEvent) == 96 && BootServicesOffset(8, kBsCloseEvent) == 112 &&
              BootServicesOffset(8, kBsCheckEvent) == 120);
static_assert(SystemTableOffset(4, kConIn) == 36 && SystemTableOffset(8, kConIn) == 48);
static_assert(LoadedImageImageSize(4) == 40 && LoadedImageImageSize(8) == 72);
static_assert(ConfigEntrySize(4) == 20 && ConfigEntrySize(8) == 24);

// Other objects in the firmware data area, by offset from its base (ConIn,
// at 0xB00 by default, is placed like the other interfaces).
constexpr uint32_t kVendorText = 0xA00, kStdErrTable = 0xB80, kRuntimeTable = 0xC00;
// Handles are only addresses to compare. They must differ from each other, and they lie between
// the tables so that no real object shares their address.
constexpr uint32_t kConsoleInHandleAt = 0x720, kConsoleOutHandleAt = 0x730, kStdErrHandleAt = 0x740,
                   kParentHandleAt = 0x750;

constexpr uint64_t kPage = 0x1000;
uint64_t RoundUp(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

// The terminating NUL is part of the bytes, so callers can use the vector's size as the full space
// the text needs: two characters give 6 bytes.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out = Units(text);
  out.insert(out.end(), {0, 0});
  return out;
}

}  // namespace

// Sets up host state only; no guest memory is touched until Build. The trap and pool cursors start
// at the bottom of their areas and only move up, except when conversions share one buffer.
FakeFirmware::FakeFirmware(Emulator& emulator, const Arch& arch, const FirmwareConfig& config, const Image& image,
                           uint64_t image_base)
    : emulator_(emulator), uc_(emulator.uc()), arch_(arch), config_(config), image_(image), image_base_(image_base),
      image_size_(image.size_of_image),
      next_trap_(config.layout.firmware_code + kFirstTrap), pool_next_(config.layout.pool),
      keys_to_come_(config.keys) {}

// Ranges are half open: the address just past a range is not owned. Only what MapOwn mapped
// counts, so the image and its stack are not owned here.
bool FakeFirmware::Owns(uint64_t address) const {
  for (const auto& [begin, end] : owned_)
    if (address >= begin && address < end) return true;
  return false;
}

// Every byte mapped is written here, so that a range the emulator kept from
// an earlier machine holds what a fresh one would; the fields go over it.
void FakeFirmware::MapOwn(uint64_t at, uint64_t size) {
  // The mapping has to come first, as PutBytes fails on unmapped memory. These calls belong to the
  // emulator's setup, between its Attach and FinishMapping.
  emulator_.Map(at, size);
  // Junk in the padding shows up an image that relies on bytes the firmware never set;
  // zero_padding gives the opposite case. Either way, a field that Build leaves out holds this
  // filler.
  PutBytes(at, config_.zero_padding ? std::vector<uint8_t>(size, 0) : Junk(at, size, config_.junk_seed));
  owned_.push_back({at, at + size});
}

// An object of the firmware's: inside a region already mapped, or on pages
// of its own, which must overlap nothing else.
void FakeFirmware::MapObject(uint64_t at, uint32_t size) {
  // Steps through every page the object touches, not just its first. An object of 0x10 bytes at
  // 0x2FF8 needs pages 0x2000 and 0x3000, and each is mapped only if no earlier object or region
  // has it.
  for (uint64_t page = at & ~(kPage - 1); page < at + size; page += kPage)
    if (!Owns(page)) MapOwn(page, kPage);
}

void FakeFirmware::PutBytes(uint64_t address, const std::vector<uint8_t>& bytes) {
  // An empty vector is accepted and writes nothing, which is what empty load options come to. A
  // failed write means the layout is wrong, not the image, so it throws.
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

// Writes as many low bytes as the architecture's word has, least significant first. On 32-bit the
// upper half of the value is dropped without notice, so addresses in the layout must fit in 32
// bits there.
void FakeFirmware::PutWord(uint64_t address, uint64_t value) {
  std::vector<uint8_t> b(arch_.word);
  for (uint32_t i = 0; i < arch_.word; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  PutBytes(address, b);
}

// Hands out a fresh address per name, so that a call through the slot can be reported by that name
// in StubName. The limit keeps traps clear of the return traps above them; reaching it is an error
// in the harness.
uint64_t FakeFirmware::Trap(const std::string& name) {
  const uint64_t at = next_trap_;
  next_trap_ += 4;
  if (next_trap_ >= layout().firmware_code + kTrapsEnd) throw std::logic_error("too many trap stubs");
  traps_[at] = name;
  return at;
}

// Order matters: each region is mapped and filled with junk or zeros first, and the fields are
// then written over the filler. Mapping a region after its fields were written would wipe them.
void FakeFirmware::Build() {
  const MemoryLayout& p = layout();
  const uint64_t data = p.firmware_data;
  const uint32_t w = arch_.word;
  MapOwn(data, map::kFirmwareDataSize);
  MapOwn(p.firmware_code, map::kFirmwareCodeSize);
  MapOwn(p.pool, map::kPoolSize);
  if (p.objects != 0) MapOwn(p.objects, map::kObjectsSize);  // one mapping is cheaper than five
  const map::InterfaceBytes& interface_bytes = map::InterfaceBytesFor(w);
  // With an objects region mapped above, the objects inside it find their pages owned and map
  // nothing. An object that the layout places elsewhere gets pages of its own here.
  MapObject(p.con_out, interface_bytes.con_out);
  MapObject(p.loaded_image, interface_bytes.loaded_image);
  MapObject(p.device_path_to_text, interface_bytes.device_path_to_text);
  MapObject(p.con_in, interface_bytes.con_in);
  MapObject(p.boot_path, map::kBootPathBytes);
  MapObject(p.file_path, map::kFilePathBytes);
  std::vector<uint8_t> stubs;
  // Every four-byte slot of the page gets the same instruction, so served stubs, traps and return
  // traps all behave alike when executed, and only the pc tells them apart.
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
  // Only four bytes are written. On 64-bit the other half of the word keeps its filler, so an
  // image that reads a whole word here gets a different number when the padding is junk.
  Put32(st_member(kFirmwareRevision), 0x00010000);
  PutWord(st_member(kConsoleInHandle), data + kConsoleInHandleAt);
  PutWord(st_member(kConIn), config_.con_in_null ? 0 : p.con_in);
  PutWord(st_member(kConsoleOutHandle), data + kConsoleOutHandleAt);
  PutWord(st_member(kConOut), p.con_out);
  PutWord(st_member(kStandardErrorHandle), data + kStdErrHandleAt);
  PutWord(st_member(kStdErr), data + kStdErrTable);
  PutWord(st_member(kRuntimeServices), data + kRuntimeTable);
  PutWord(st_member(kBootServices), p.boot_services());
  const uint32_t entry_size = ConfigEntrySize(w);
  // Checked before any entry is written, since the table runs from its offset to the end of the
  // firmware's data and one entry too many would spill past it.
  if (config_.config_tables.size() > (map::kFirmwareDataSize - map::kConfigTableOffset) / entry_size) {
    throw std::invalid_argument("too many config entries");
  }
  PutWord(st_member(kNumberOfTableEntries), config_.config_tables.size());
  // With no entries the pointer leads to the layout's unmapped address, so an image that reads an
  // entry without looking at the count faults. An explicit pointer in the configuration overrides
  // both choices, but the entries are still written at the usual place.
  uint64_t config_pointer = config_.config_tables.empty() ? p.unmapped : p.config_table();
  if (config_.config_table_pointer) config_pointer = *config_.config_table_pointer;
  PutWord(st_member(kConfigurationTable), config_pointer);
  for (size_t i = 0; i < config_.config_tables.size(); ++i) {
    const uint64_t entry = p.config_table() + i * entry_size;
    PutBytes(entry, std::vector<uint8_t>(config_.config_tables[i].guid.begin(), config_.config_tables[i].guid.end()));
    PutWord(entry + 16, config_.config_tables[i].vendor_table);
  }

  // The console's keyboard, and its keys there before the greeting.
  PutWord(p.con_in + kConInReset * w, p.firmware_code + kInputResetStub);
  PutWord(p.con_in + kConInReadKeyStroke * w, p.firmware_code + kReadKeyStrokeStub);
  PutWord(p.con_in + kConInWaitForKey * w, p.key_event());
  // Not waiting yet, so only keys tied to an output count of 0 arrive here. Keys without a count
  // stay back until the image's first WaitForEvent.
  KeysArrive(false);

  // StdErr, runtime services: nothing of them may be called.
  for (uint32_t i = 0; i < 9; ++i) PutWord(data + kStdErrTable + i * w, Trap("StdErr#" + std::to_string(i)));
  for (uint32_t i = 0; i < 14; ++i) {
    PutWord(data + kRuntimeTable + 24 + i * w, Trap("RuntimeServices#" + std::to_string(i)));
  }

  // Boot services: the served slots, a trap in every other.
  const uint64_t bs = p.boot_services();
  Put32(bs + 0, 0x56524553);  // "BOOTSERV"
  Put32(bs + 4, 0x544f4f42);
  Put32(bs + kHeaderRevision, config_.revision);
  Put32(bs + kHeaderSize, BootServicesOffset(w, kBsFunctions));
  Put32(bs + kHeaderReserved, 0);
  // Every slot gets an address, because a slot left with filler would send a call to an arbitrary
  // place instead of to a trap with a name. To serve another function, add its stub, its case here
  // and its case in Serve.
  for (uint32_t i = 0; i < kBsFunctions; ++i) {
    uint64_t target;
    switch (i) {
      case kBsFreePool: target = p.firmware_code + kFreePoolStub; break;
      case kBsHandleProtocol: target = p.firmware_code + kHandleProtocolStub; break;
      case kBsExit: target = p.firmware_code + kExitStub; break;
      case kBsLocateProtocol: target = p.firmware_code + kLocateProtocolStub; break;
      case kBsCreateEvent: target = p.firmware_code + kCreateEventStub; break;
      case kBsSetTimer: target = p.firmware_code + kSetTimerStub; break;
      case kBsWaitForEvent: target = p.firmware_code + kWaitForEventStub; break;
      case kBsCloseEvent: target = p.firmware_code + kCloseEventStub; break;
      case kBsCheckEvent: target = p.firmware_code + kCheckEventStub; break;
      default: target = Trap("BootServices#" + std::to_string(i));
    }
    PutWord(bs + BootServicesOffset(w, i), target);
  }

  // Console output.
  for (uint32_t i = 0; i < kConOutMode; ++i) {
    PutWord(p.con_out + i * w,
            i == kConOutOutputString ? p.firmware_code + kOutputStringStub : Trap("ConOut#" + std::to_string(i)));
  }
  // Mode is a pointer, not an embedded structure: it leads to the mode block placed further on
  // within the same object.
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
  // The region's end is even, so options of odd size already start at an odd address and need no
  // pad. Ten bytes with an odd start get one: they begin 11 bytes before the end and leave the
  // last byte unused.
  const uint64_t odd_pad = config_.load_options_odd_start && options_size % 2 == 0 ? 1 : 0;
  options_region_begin_ = p.options_region;
  // An empty region cannot be mapped, so empty options still get one page. Their pointer is then
  // the region's end, or one byte before it with an odd start.
  options_region_end_ = p.options_region + RoundUp(options_size + odd_pad == 0 ? 1 : options_size + odd_pad);
  MapOwn(options_region_begin_, options_region_end_ - options_region_begin_);
  // Zeros around the options would end an overlong read by chance. 0xEE keeps the bytes before
  // them, and the pad byte after them, from passing for a NUL.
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
  // A 32-bit size in a word-sized slot: on 64-bit the upper four bytes keep their filler. The size
  // comes from the configuration on its own, so it need not match the number of bytes written
  // above.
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

// Reads one unit at a time, so a text whose NUL is the last mapped unit is still readable; a
// larger read would fail on the page after it. On failure, or after 0x10000 units without a NUL,
// it returns false and leaves in `text` what was read so far.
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

// Places the text and records the status its FreePool will return. Starts are 16-byte aligned: a
// 6-byte text at the pool's base moves the next one to base + 16. Space is not reused after a
// free, so a long run can exhaust the pool. With a shared buffer each text overwrites the last,
// and both have a single live entry.
uint64_t FakeFirmware::Allocate(const std::u16string& text, uint64_t free_status) {
  const std::vector<uint8_t> bytes = Utf16Bytes(text);
  const uint64_t at = config_.conversions_share_buffer ? layout().pool : pool_next_;
  if (at + bytes.size() > layout().pool + map::kPoolSize) throw std::runtime_error("fake pool exhausted");
  PutBytes(at, bytes);
  pool_next_ = (at + bytes.size() + 15) & ~uint64_t{15};
  live_pool_[at] = free_status;
  return at;
}

// The keys whose time has come: after so many OutputString calls, or
// while the image waits.
void FakeFirmware::KeysArrive(bool waiting) {
  for (auto it = keys_to_come_.begin(); it != keys_to_come_.end();) {
    // A key with an output count ignores `waiting`: it arrives once that many calls were made. One
    // without a count arrives only in a wait. A key that is not due does not hold back those
    // behind it in the list.
    const bool now = it->after_outputs ? *it->after_outputs <= output_calls_ : waiting;
    if (!now) {
      ++it;
      continue;
    }
    keys_kept_.push_back(*it);
    it = keys_to_come_.erase(it);
  }
}

// Closed events stay in the map, marked, so that a second close can be told from a made-up address
// and the event count never falls.
std::vector<uint64_t> FakeFirmware::OpenEvents() const {
  std::vector<uint64_t> open;
  for (const auto& [event, state] : events_)
    if (!state.closed) open.push_back(event);
  return open;
}

std::string FakeFirmware::StubName(uint64_t pc) const {
  auto it = traps_.find(pc);
  return it == traps_.end() ? "firmware code at " + Hex(pc) : it->second;
}

// Returns how the run goes on: Return hands `result` to the image, Trap and EndRun do not. A
// violation alone does not stop the call; most services record it and still answer. On Trap,
// neither `result` nor call.result is set.
FakeFirmware::Outcome FakeFirmware::Serve(uint64_t pc, const uint64_t args[kCallArgs], Call& call, uint64_t& result,
                                          std::vector<std::string>& violations) {
  const MemoryLayout& p = layout();
  const uint32_t w = arch_.word;
  for (int i = 0; i < kCallArgs; ++i) call.args[i] = args[i];
  // What the firmware writes for the image (`what`: its interface, its
  // event...), `size` bytes of `value` at `where`: only into the image or
  // its stack, as bound by the image's rights as the image's own stores
  // (on a page it mapped read-only it faults).
  auto store = [&](const char* what, uint64_t where, uint64_t value, uint32_t size) {
    const bool in_image = where >= image_base_ && where + size <= image_base_ + image_size_;
    const bool in_stack = where >= p.stack && where + size <= p.stack + map::kStackSize;
    const std::string asked =
        std::string(ServiceName(call.service)) + " asked to store its " + what + " at " + Hex(where);
    // A refused store changes no guest memory and leaves call.stored as it was, but the service's
    // status is not altered, so the image may still see success.
    if (!in_image && !in_stack) {
      violations.push_back(asked);
      return;
    }
    // Both ends are checked because a store can straddle two regions: 8 bytes that begin 4 bytes
    // before a read-only region are refused for their last byte. The check is needed because
    // PutBytes writes from the host, where the page's rights do not stop it.
    for (const uint64_t byte : {where, where + size - 1}) {
      if (!in_image) break;
      const ImageRegion& r = image_.RegionAt(static_cast<uint32_t>(byte - image_base_));
      if (r.rights & UC_PROT_WRITE) continue;
      violations.push_back(asked + ", the image's " + r.name + " (" + RightsText(r.rights) + ")");
      return;
    }
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    PutBytes(where, bytes);
    call.stored = value;
  };
  auto give_interface = [&](uint64_t where, uint64_t value) { store("interface", where, value, w); };
  auto on_con_in = [&](uint64_t self) {
    if (self != p.con_in) {
      violations.push_back(std::string(ServiceName(call.service)) + " on " + Hex(self) + ", not on ConIn");
    }
  };
  // An event the image may use: ConIn's WaitForKey, or one of its own still open.
  auto usable_event = [&](uint64_t event) {
    // ConIn's event is not in events_, so callers that go on to look there must still handle a
    // miss after this returns true.
    if (event == p.key_event()) return true;
    auto it = events_.find(event);
    const bool open = it != events_.end() && !it->second.closed;
    if (!open) {
      violations.push_back(std::string(ServiceName(call.service)) + " of " + Hex(event) + ", " +
                           (it == events_.end() ? "which is no event the firmware gave" : "an event already closed"));
    }
    return open;
  };

  switch (pc - p.firmware_code) {
    case kOutputStringStub: {
      call.service = Service::OutputString;
      if (args[0] != p.con_out) violations.push_back("OutputString on " + Hex(args[0]) + ", not on ConOut");
      if (!ReadText(args[1], call.text)) violations.push_back("OutputString text at " + Hex(args[1]) + " is unreadable or unterminated");
      // Options handed on as they are must hold their NUL within the size.
      if (!config_.load_options_null && args[1] >= options_region_begin_ && args[1] < options_region_end_) {
        // The end counts the NUL: three characters take 2 * 3 + 2 = 8 bytes. A start before the
        // options' own first byte is reported too, since it would print the filler.
        const uint64_t end = args[1] + 2 * call.text.size() + 2;
        if (args[1] < options_pointer_ || end > options_readable_end()) {
          violations.push_back("OutputString given load options at " + Hex(args[1]) + " whose text runs past LoadOptionsSize");
        }
      }
      const std::vector<uint64_t>& results = config_.output_results;
      // Configured results are used in turn and start over: with two of them, the third call gets
      // the first again. Without any, every call gets output_status.
      result = arch_.Status(results.empty() ? config_.output_status : results[output_calls_ % results.size()]);
      ++output_calls_;
      // Comes after the count is raised, so a key set for one output is there as soon as the first
      // OutputString returns.
      KeysArrive(false);
      break;
    }
    case kHandleProtocolStub: {
      call.service = Service::HandleProtocol;
      if (!ReadGuid(args[1], call.guid)) violations.push_back("HandleProtocol GUID at " + Hex(args[1]) + " unreadable");
      // The answer for any pair of handle and GUID not matched below, including a known GUID asked
      // of the wrong handle.
      uint64_t status = status::kUnsupported;
      if (args[0] == p.image_handle && call.guid == guids::kLoadedImage) {
        status = config_.loaded_image_status;
        // The interface is stored only on success, so on a failure the image's variable keeps its
        // old value, and using it anyway shows.
        if (arch_.Status(status) == status::kSuccess) give_interface(args[2], p.loaded_image);
      } else if (args[0] == p.image_handle && call.guid == guids::kShellParameters) {
        status = config_.shell_parameters_status;
        if (arch_.Status(status) == status::kSuccess) give_interface(args[2], p.shell_parameters());
      } else if (args[0] == p.device_handle && call.guid == guids::kDevicePath) {
        status = config_.device_path_status;
        // Success with a null interface is a case of its own, chosen by boot_path_null: the image
        // has to check the pointer as well as the status.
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
        // This service returns a pointer, not a status, so failure is a null result and does not
        // go through arch_.Status.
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
        // A text leaves the live list only when the free succeeds. After a failing status it is
        // still live, so freeing it again is no violation, whereas a second free after a success
        // is.
        if (result == status::kSuccess) live_pool_.erase(it);
      }
      break;
    }
    case kInputResetStub: {
      call.service = Service::InputReset;
      on_con_in(args[0]);
      result = arch_.Status(config_.input_reset_status);
      // Drops only the keys that have already arrived. Those still to come are untouched and turn
      // up later as configured.
      if (result == status::kSuccess) keys_kept_.clear();
      break;
    }
    case kReadKeyStrokeStub: {
      call.service = Service::ReadKeyStroke;
      on_con_in(args[0]);
      result = arch_.Status(config_.read_key_status);
      // A configured failure leaves the key in the queue, so no key is lost to it. An empty queue
      // gives NotReady instead, and nothing is stored.
      if (result != status::kSuccess) break;
      if (keys_kept_.empty()) {
        result = arch_.Status(status::kNotReady);
        break;
      }
      const KeyStroke key = keys_kept_.front();
      keys_kept_.pop_front();
      // The scan code takes the low 16 bits and the character the high ones: scan code 0 with
      // character 0x0D is stored as 0x000D0000.
      store("key", args[1], key.scan_code | uint32_t{key.unicode_char} << 16, 4);  // EFI_INPUT_KEY
      break;
    }
    case kCreateEventStub: {
      call.service = Service::CreateEvent;
      result = arch_.Status(config_.create_event_status);
      if (result != status::kSuccess) break;
      // The address is derived from the number of events made so far, closed ones included, so no
      // two events of a run share a number. The event exists even if the store below is refused,
      // and then Exit reports it as open.
      const uint64_t event = p.created_event(static_cast<uint32_t>(events_.size()));
      events_[event] = {.timer = (args[0] & kEvtTimer) != 0};
      store("event", args[4], event, w);
      break;
    }
    case kSetTimerStub: {
      call.service = Service::SetTimer;
      // The time is a UINT64, which fills two argument slots on 32-bit, low half first: 0x10 and 1
      // make 0x100000010. On 64-bit it is a single argument.
      call.trigger_time = w == 4 ? args[2] | args[3] << 32 : args[2];
      result = arch_.Status(config_.set_timer_status);
      if (!usable_event(args[0])) break;
      auto it = events_.find(args[0]);
      // ConIn's WaitForKey passes the check above but has no entry in the map, so the test for the
      // end has to come before the timer flag is read.
      if (it == events_.end() || !it->second.timer) {
        violations.push_back("SetTimer of " + Hex(args[0]) + ", which is no timer event");
        break;
      }
      // The type is a 32-bit enum, so the upper half of a 64-bit argument is ignored. Values above
      // 2 are refused and leave the timer as it was.
      const uint32_t type = static_cast<uint32_t>(args[1]);
      if (type > kTimerRelative) {
        result = arch_.Status(status::kInvalidParameter);
        break;
      }
      if (result == status::kSuccess) it->second.armed = type != kTimerCancel;
      break;
    }
    case kWaitForEventStub: {
      call.service = Service::WaitForEvent;
      // The limit keeps a wild count from turning into a long loop of guest reads.
      if (args[0] == 0 || args[0] > kMostEventsWaitedOn) {
        violations.push_back("WaitForEvent of " + std::to_string(args[0]) + " events");
        result = arch_.Status(status::kInvalidParameter);
        break;
      }
      for (uint64_t i = 0; i < args[0]; ++i) {
        // Cleared first because only four bytes are read on 32-bit; the upper half must be zero
        // for the comparisons with event addresses to work.
        uint64_t event = 0;
        if (uc_mem_read(uc_, args[1] + i * w, &event, w) != UC_ERR_OK) {
          violations.push_back("WaitForEvent's events at " + Hex(args[1]) + " unreadable");
          break;
        }
        call.events.push_back(event);
        usable_event(event);
      }
      // Keys pressed while it waits come before any timer fires; with none
      // kept, time passes until a set timer fires, or for ever.
      KeysArrive(true);
      std::optional<uint64_t> signalled;
      // Keys are looked for over the whole list before any timer, so a key wins even if its event
      // is listed after an armed timer. The wait does not take the key; ReadKeyStroke does.
      for (size_t i = 0; i < call.events.size() && !signalled; ++i)
        if (call.events[i] == p.key_event() && !keys_kept_.empty()) signalled = i;
      for (size_t i = 0; i < call.events.size() && !signalled; ++i) {
        auto it = events_.find(call.events[i]);
        // The first armed timer in list order wins. Trigger times are recorded in the call but not
        // compared here.
        if (it != events_.end() && !it->second.closed && it->second.armed) {
          it->second.armed = false;  // a relative timer fires once; a periodic one would again
          signalled = i;
        }
      }
      if (!signalled) {
        violations.push_back("WaitForEvent on events none of which is ever signalled");
        // The wait would never end, so the run stops here rather than give the image an answer
        // that no firmware could.
        return Outcome::Trap;
      }
      result = arch_.Status(config_.wait_for_event_status);
      if (result == status::kSuccess) store("index", args[2], *signalled, w);
      break;
    }
    case kCloseEventStub: {
      call.service = Service::CloseEvent;
      result = arch_.Status(config_.close_event_status);
      if (args[0] == p.key_event()) {
        violations.push_back("CloseEvent of ConIn's WaitForKey, which is the firmware's");
        break;
      }
      // Closed whatever the status says: the image can do no more.
      if (usable_event(args[0])) events_[args[0]].closed = true;
      break;
    }
    case kCheckEventStub: {
      call.service = Service::CheckEvent;
      // Stands for an event that is unknown or already closed, which usable_event has then
      // reported; any other event gets its answer below.
      result = arch_.Status(status::kInvalidParameter);
      if (!usable_event(args[0])) break;
      // Time only passes in a wait: a timer never fires under a poll.
      const bool key = args[0] == p.key_event() && !keys_kept_.empty();
      result = arch_.Status(key ? status::kSuccess : status::kNotReady);
      break;
    }
    case kExitStub: {
      call.service = Service::Exit;
      // Each event still open gets a violation of its own, so the report shows how many were left
      // and which.
      for (const uint64_t event : OpenEvents()) {
        violations.push_back("Exit with the event " + Hex(event) + " open: the image made it and never closed it");
      }
      result = arch_.Status(config_.exit_result);
      call.result = result;
      // Firmware's Exit normally does not come back. With exit_returns the image gets the status
      // instead, which tests what it does after a failed Exit.
      return config_.exit_returns ? Outcome::Return : Outcome::EndRun;
    }
    default:
      // Reached by traps and by any other address without a case above. StubName gives the slot's
      // name for a trap and the bare address otherwise.
      violations.push_back("called " + StubName(pc) + ", which the image must not use");
      return Outcome::Trap;
  }
  call.result = result;
  return Outcome::Return;
}

}  // namespace emu
