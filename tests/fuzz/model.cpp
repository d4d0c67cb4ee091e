/*
 * Predicts, from a description of one firmware world, the ordered list of firmware calls the image
 * should make and the status it should end with. Predict first decides whether self-relocation
 * fails, in which case no call is expected; otherwise a Builder walks through the report, the
 * optional hold and the final Exit, appending each expected call to one list. Where a call needs
 * more than plain arguments, such as a text, a GUID or a mask of defined bits, it is appended
 * first and then amended through the list's last element. The remaining functions convert GUIDs,
 * revisions and load options between their binary and text forms.
 */
#include "model.h"

#include <cstdio>
#include <stdexcept>

namespace fuzz {

namespace {

// Throws on anything but a hex digit, the closing NUL included, so a GUID text that is too short
// stops the parse before it reads past the end.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad GUID digit");
}

// Reads exactly `digits` digits, highest first, and leaves p just after them for the caller's next
// check. More than 16 digits would push the first ones out of the value.
uint64_t ParseHex(const char*& p, int digits) {
  uint64_t value = 0;
  for (int i = 0; i < digits; ++i) value = value << 4 | HexDigit(*p++);
  return value;
}

// Widens each char by itself without decoding, so the input must be plain ASCII.
std::u16string U(const char* ascii) {
  std::u16string text;
  while (*ascii) text.push_back(static_cast<char16_t>(*ascii++));
  return text;
}

}  // namespace

// Data1, Data2 and Data3 are little-endian integers in memory; the last eight
// bytes stand in the order in which they are written.
Guid GuidFromText(const char* text) {
  Guid g{};
  const char* p = text;
  uint32_t d1 = static_cast<uint32_t>(ParseHex(p, 8));
  if (*p++ != '-') throw std::invalid_argument("bad GUID");
  uint16_t d2 = static_cast<uint16_t>(ParseHex(p, 4));
  if (*p++ != '-') throw std::invalid_argument("bad GUID");
  uint16_t d3 = static_cast<uint16_t>(ParseHex(p, 4));
  if (*p++ != '-') throw std::invalid_argument("bad GUID");
  // The lowest byte goes first: b1b621d5 is stored as d5 21 b6 b1.
  g[0] = d1 & 0xFF; g[1] = d1 >> 8 & 0xFF; g[2] = d1 >> 16 & 0xFF; g[3] = d1 >> 24;
  g[4] = d2 & 0xFF; g[5] = d2 >> 8;
  g[6] = d3 & 0xFF; g[7] = d3 >> 8;
  for (int i = 8; i < 16; ++i) {
    // The last dash stands between bytes 9 and 10. The && moves p past it only when i is 10; at
    // other indexes p stays on the next digit.
    if (i == 10 && *p++ != '-') throw std::invalid_argument("bad GUID");
    g[i] = static_cast<uint8_t>(ParseHex(p, 2));
  }
  if (*p != '\0') throw std::invalid_argument("bad GUID");
  return g;
}

// Undoes GuidFromText: the first three fields are printed from their highest byte down, the rest
// in memory order. The text takes 36 characters and a NUL, which fit in the buffer.
std::string GuidToText(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return buf;
}

namespace guids {
// These constants are filled by code that runs at program start, so a static initializer in
// another source file must not rely on them being ready.
const Guid kDeviceTree = GuidFromText("b1b621d5-f19c-41a5-830b-d9152c69aae0");
const Guid kAcpi20 = GuidFromText("8868e871-e4f1-11d3-bc22-0080c73c8881");
const Guid kSmbios = GuidFromText("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
// Differs from kSmbios in a single digit. The report has no line for this table, nor for kSmbios3.
const Guid kAcpi10 = GuidFromText("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
const Guid kSmbios3 = GuidFromText("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
const Guid kLoadedImage = GuidFromText("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
const Guid kDevicePathToText = GuidFromText("8b843e20-8132-4852-90cc-551a4e4a7f1c");
const Guid kDevicePath = GuidFromText("09576e91-6d3f-11d2-8e39-00a0c969723b");
const Guid kShellParameters = GuidFromText("752f3136-4e16-4fdc-a22a-e5f46812f4ca");
}  // namespace guids

const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::OutputString: return "OutputString";
    case CallKind::HandleProtocol: return "HandleProtocol";
    case CallKind::LocateProtocol: return "LocateProtocol";
    case CallKind::ConvertDevicePathToText: return "ConvertDevicePathToText";
    case CallKind::FreePool: return "FreePool";
    case CallKind::Exit: return "Exit";
    case CallKind::InputReset: return "ConIn.Reset";
    case CallKind::ReadKeyStroke: return "ReadKeyStroke";
    case CallKind::CreateEvent: return "CreateEvent";
    case CallKind::SetTimer: return "SetTimer";
    case CallKind::WaitForEvent: return "WaitForEvent";
    case CallKind::CloseEvent: return "CloseEvent";
    case CallKind::CheckEvent: return "CheckEvent";
  }
  return "?";
}

// As the rule reads, not as the image computes it: major, ".", minor / 10,
// then "." and minor % 10 when that is not 0.
std::u16string RevisionText(uint32_t revision) {
  // For 0x00020046 the major is 2 and the minor 70, which gives "2.7"; a minor of 100 gives
  // "2.10".
  const uint32_t major = revision >> 16, minor = revision & 0xFFFF;
  std::string text = std::to_string(major) + "." + std::to_string(minor / 10);
  if (minor % 10 != 0) text += "." + std::to_string(minor % 10);
  return U(text.c_str());
}

std::u16string OptionsText(const std::vector<uint8_t>& bytes, uint32_t size, bool* terminated) {
  std::u16string text;
  *terminated = false;
  // Takes whole 16-bit units only: a size of 5 reads units at 0 and 2 and ignores the last byte.
  // If size exceeds the bytes supplied and no NUL comes first, at() throws.
  for (uint32_t at = 0; at + 2 <= size; at += 2) {
    char16_t unit = static_cast<char16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
    if (unit == 0) {
      *terminated = true;
      break;
    }
    text.push_back(unit);
  }
  return text;
}

namespace {

// Collects the expected calls in the order the image should make them. It refers to the world
// without copying it, and serves for one Run, which moves the list out.
class Builder {
 public:
  explicit Builder(const World& w) : w_(w) {}

  void Out(const char* ascii) { Out(U(ascii)); }
  void Out(std::u16string text) {
    ExpectedCall c;
    c.kind = CallKind::OutputString;
    c.arg[0] = w_.con_out;
    c.text = std::move(text);
    calls_.push_back(std::move(c));
  }
  // The reference is good only until the next call is appended, and the list must not be empty.
  ExpectedCall& Last() { return calls_.back(); }
  void Call(CallKind kind, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
    ExpectedCall c;
    c.kind = kind;
    c.arg[0] = a0; c.arg[1] = a1; c.arg[2] = a2; c.arg[3] = a3;
    calls_.push_back(std::move(c));
  }
  void Protocol(CallKind kind, uint64_t handle_or_guid_slot, const Guid& guid) {
    Call(kind, handle_or_guid_slot, 0, 0, 0);
    calls_.back().guid = guid;
  }

  // The device path line after its label; returns its status.
  uint64_t PrintDevicePath(uint64_t path, const Conversion& conv) {
    // A null path is not an error: the report goes on, with neither a conversion nor a FreePool.
    if (path == 0) {
      Out("<none>\r\n");
      return kEfiSuccess;
    }
    Call(CallKind::ConvertDevicePathToText, path, 1, 0, 0);
    // DisplayOnly and AllowShortcuts, in the bits the convention defines.
    Last().defined[1] = Last().defined[2] = w_.boolean_bits;
    if (conv.returns_null) {
      Out("Cannot convert device path to text\r\n");
      // There is no text to free here. For a 4-byte word the status is 0x80000009.
      return EfiError(w_.word, kEfiOutOfResources);
    }
    Out(conv.text);
    // The model does not know the address of the converted text, so it marks the call instead of
    // giving a pointer; the FreePool below does the same, and its 0 argument is just a
    // placeholder.
    Last().text_from_last_conversion = true;
    Out("\r\n");
    Call(CallKind::FreePool, 0, 0, 0, 0);
    Last().free_last_conversion = true;
    // The text has already been written by now, but the failure still ends the report: after a
    // failed free of the boot path, no file path line follows.
    if (conv.free_status != kEfiSuccess) {
      Out("Cannot free pool memory\r\n");
      return conv.free_status;
    }
    return kEfiSuccess;
  }

  // Each failure writes its own line and returns at once; the status returned here is the one
  // later given to Exit.
  uint64_t BootImage() {
    Protocol(CallKind::HandleProtocol, w_.image_handle, guids::kLoadedImage);
    if (w_.loaded_image_status != kEfiSuccess) {
      Out("Cannot open loaded image protocol\r\n");
      return w_.loaded_image_status;
    }
    Out("Load options: ");
    if (w_.load_options_size != 0 && w_.load_options != 0) {
      bool terminated = false;
      Out(OptionsText(w_.load_options_bytes, w_.load_options_size, &terminated));
      // With a NUL inside the size, the text is expected straight from the firmware's own buffer;
      // without one, only the joined text counts, however it is split.
      if (terminated)
        Last().text_at = w_.load_options;
      else
        Last().split_allowed = true;
    } else {
      Out("<none>");
    }
    Out("\r\n");
    // Comes before the device handle check, so when both would fail, this failure is the one
    // reported.
    Call(CallKind::LocateProtocol, 0, 0, 0, 0);
    Last().guid = guids::kDevicePathToText;
    if (w_.locate_status != kEfiSuccess) {
      Out("Cannot open device path to text protocol\r\n");
      return w_.locate_status;
    }
    if (w_.device_handle == 0) {
      Out("Missing device handle\r\n");
      // No firmware call failed here, so the status is made up: 0x800000000000000E for an 8-byte
      // word.
      return EfiError(w_.word, kEfiNotFound);
    }
    Protocol(CallKind::HandleProtocol, w_.device_handle, guids::kDevicePath);
    if (w_.device_path_status != kEfiSuccess) {
      Out("Missing device path for device handle\r\n");
      return w_.device_path_status;
    }
    Out("Boot device: ");
    uint64_t status = PrintDevicePath(w_.boot_path, w_.boot_conversion);
    if (status != kEfiSuccess) return status;
    Out("File path: ");
    return PrintDevicePath(w_.file_path, w_.file_conversion);
  }

  // After the report: no hold without a keyboard, under a shell, or once a
  // call before the wait fails; the line only when nothing before the wait
  // can fail; the key read only when it ended the wait; the timer closed
  // whenever it was made.
  void Hold() {
    if (!w_.holds || w_.con_in == 0) return;
    Protocol(CallKind::HandleProtocol, w_.image_handle, guids::kShellParameters);
    if (w_.shell_parameters_status == kEfiSuccess) return;
    Call(CallKind::InputReset, w_.con_in, 0, 0, 0);  // ExtendedVerification FALSE
    Last().defined[1] = w_.boolean_bits;
    if (w_.input_reset_status != kEfiSuccess) return;
    Call(CallKind::CreateEvent, kEvtTimer, 0, 0, 0);  // TPL 0, no notify function, no context
    Last().defined[0] = 0xFFFFFFFF;  // a UINT32
    if (w_.create_event_status != kEfiSuccess) return;
    // A failure here skips the prompt and the wait but still reaches CloseEvent, since the event
    // already exists.
    Call(CallKind::SetTimer, w_.timer_event, kTimerRelative, 0, 0);
    Last().defined[1] = 0xFFFFFFFF;  // an enum: 32 bits
    Last().trigger_time = kHoldTriggerTime;
    if (w_.set_timer_status == kEfiSuccess) {
      Out(kPressAnyKey);
      Call(CallKind::WaitForEvent, 2, 0, 0, 0);
      Last().events = {w_.key_event, w_.timer_event};
      if (w_.wait_for_event_status == kEfiSuccess && w_.key_at_wait) Call(CallKind::ReadKeyStroke, w_.con_in, 0, 0, 0);
    }
    Call(CallKind::CloseEvent, w_.timer_event, 0, 0, 0);
  }

  Expected Run() {
    Out("Hello, world!\r\n");
    Out("Running on UEFI ");
    Out(RevisionText(w_.revision));
    Out("\r\n");
    // Lines follow the order of the table, and an entry that occurs twice is reported twice.
    for (const ConfigEntry& e : w_.config) {
      if (e.guid == guids::kDeviceTree) Out("Have device tree\r\n");
      if (e.guid == guids::kAcpi20) Out("Have ACPI 2.0 table\r\n");
      if (e.guid == guids::kSmbios) Out("Have SMBIOS table\r\n");
    }
    Expected ex;
    ex.word = w_.word;
    ex.status = BootImage();
    // Nothing that fails in the hold changes the status, which BootImage has already settled.
    Hold();
    Call(CallKind::Exit, w_.image_handle, ex.status, 0, 0);
    ex.returns = w_.exit_returns;
    ex.calls = std::move(calls_);
    return ex;
  }

 private:
  const World& w_;
  std::vector<ExpectedCall> calls_;
};

}  // namespace

namespace {

// SelfRelocate's rule: a table address without an entry size, or the
// reverse, is a load error before anything is written.
bool RelocationFails(const World& w) {
  // The sum wraps at the word size: with 4-byte words, 0xFFFFF000 plus 0x1000 becomes 0, which
  // counts as no table.
  const uint64_t mask = w.word == 8 ? ~uint64_t{0} : 0xFFFFFFFFu;
  const uint64_t table = w.relocation.has_table ? (w.load_address + w.relocation.table) & mask : 0;
  // Fails when just one of the two is zero. A table value of 0 with an entry size of 24 fails when
  // loaded at 0 but passes at 0x10000; with both absent there is nothing to relocate and it
  // passes.
  return (table == 0) != (w.relocation.entry_size == 0);
}

}  // namespace

Expected Predict(const World& world) {
  if (RelocationFails(world)) {
    Expected ex;
    ex.word = world.word;
    ex.status = EfiError(world.word, kEfiLoadError);
    ex.returns = true;  // the entry point returns it; Exit is never called
    return ex;
  }
  return Builder(world).Run();
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

}  // namespace fuzz
