#include "world.h"

#include <cstdio>

namespace fuzz {

uint64_t WorldState(uint64_t seed, uint64_t index) {
  Rng mix(seed ^ 0x6A09E667F3BCC908ull);
  uint64_t a = mix.Next();
  Rng mix2(a ^ (index * 0xD1B54A32D192ED03ull));
  return mix2.Next();
}

const char* OptionsShapeName(OptionsShape shape) {
  switch (shape) {
    case OptionsShape::None: return "none";
    case OptionsShape::NullWithSize: return "null-with-size";
    case OptionsShape::ZeroSizeWithPointer: return "size0-with-pointer";
    case OptionsShape::Terminated: return "terminated";
    case OptionsShape::TerminatedWithTail: return "terminated-with-tail";
    case OptionsShape::Unterminated: return "unterminated";
    case OptionsShape::FirstUnitNul: return "first-unit-nul";
    case OptionsShape::RandomBytes: return "random-bytes";
    case OptionsShape::Truncated: return "truncated";
  }
  return "?";
}

const char* FailureName(Failure failure) {
  switch (failure) {
    case Failure::None: return "none";
    case Failure::LoadedImage: return "loaded-image";
    case Failure::Locate: return "locate-text-protocol";
    case Failure::NoDeviceHandle: return "no-device-handle";
    case Failure::DevicePath: return "device-path";
    case Failure::BootConvert: return "boot-convert-null";
    case Failure::BootFree: return "boot-freepool";
    case Failure::FileConvert: return "file-convert-null";
    case Failure::FileFree: return "file-freepool";
  }
  return "?";
}

namespace {

constexpr uint64_t k4G = 0x100000000ull;

uint32_t Revision(Rng& r) {
  if (r.Chance(25)) return r.U32();
  uint32_t major, minor;
  unsigned pick = static_cast<unsigned>(r.Range(0, 99));
  if (pick < 60) major = static_cast<uint32_t>(r.Range(0, 3));
  else if (pick < 85) major = static_cast<uint32_t>(r.Range(0, 20));
  else if (pick < 95) major = static_cast<uint32_t>(r.Range(0, 65535));
  else major = r.Chance(50) ? 65535 : static_cast<uint32_t>(r.Range(9999, 10000));
  pick = static_cast<unsigned>(r.Range(0, 99));
  if (pick < 30) minor = static_cast<uint32_t>(r.Range(0, 10));
  else if (pick < 75) minor = static_cast<uint32_t>(r.Range(0, 199));
  else if (pick < 85) {
    static const uint32_t kEdges[] = {9, 10, 11, 19, 20, 99, 100, 101, 109, 110, 999, 1000, 1001, 9999, 10000, 65530, 65535};
    minor = kEdges[r.Range(0, std::size(kEdges) - 1)];
  } else {
    minor = static_cast<uint32_t>(r.Range(0, 65535));
  }
  return major << 16 | minor;
}

Guid RandomGuid(Rng& r) {
  Guid g;
  for (auto& b : g) b = static_cast<uint8_t>(r.Next());
  return g;
}

const Guid& KnownTableGuid(Rng& r) {
  switch (r.Range(0, 2)) {
    case 0: return guids::kDeviceTree;
    case 1: return guids::kAcpi20;
    default: return guids::kSmbios;
  }
}

Guid EntryGuid(Rng& r) {
  unsigned pick = static_cast<unsigned>(r.Range(0, 99));
  if (pick < 40) return KnownTableGuid(r);
  if (pick < 62) {
    Guid g = KnownTableGuid(r);
    g[r.Range(0, 15)] ^= static_cast<uint8_t>(1u << r.Range(0, 7));
    return g;
  }
  if (pick < 72) return guids::kAcpi10;
  if (pick < 82) return guids::kSmbios3;
  if (pick < 86) {
    // The protocol GUIDs are no table GUIDs either.
    static const Guid* const kOthers[] = {&guids::kLoadedImage, &guids::kDevicePathToText, &guids::kDevicePath};
    return *kOthers[r.Range(0, 2)];
  }
  return RandomGuid(r);
}

bool Overlaps(uint64_t begin, uint64_t end, const std::vector<Reserved>& reserved) {
  for (const Reserved& res : reserved)
    if (begin < res.end && res.begin < end) return true;
  return false;
}

// An address that no reserved range and no page of the image holds.
uint32_t UnmappedAddress(Rng& r, uint32_t load, uint32_t size, const std::vector<Reserved>& reserved) {
  uint64_t image_begin = load & ~0xFFFull, image_end = (uint64_t{load} + size + 0xFFF) & ~0xFFFull;
  for (;;) {
    uint32_t a = r.U32() & ~3u;
    if (a < 0x1000) continue;
    if (a >= image_begin && a < image_end) continue;
    if (Overlaps(a & ~0xFFFull, (a & ~0xFFFull) + 0x1000, reserved)) continue;
    return a;
  }
}

uint32_t LoadAddress(Rng& r, uint32_t size, const std::vector<Reserved>& reserved) {
  const uint64_t span = (size + 0x1FFull) & ~0x1FFull;
  for (;;) {
    uint64_t a;
    switch (r.Range(0, 5)) {
      case 0: a = r.Range(0, r.Chance(20) ? 0x2000 : 0x00400000); break;    // low, address 0 included
      case 1: a = r.Range(0x7FF00000, 0x80100000); break;                    // near 2 GiB
      case 2: a = r.Range(0x80000000 - span + 1, 0x7FFFFFFF); break;         // straddling 2 GiB
      case 3: a = r.Range(k4G - span - 0x100000, k4G - span); break;         // near the top
      case 4: a = k4G - span - 0x200 * r.Range(0, 8); break;                 // at the very top
      default: a = r.Range(0x1000, k4G - span); break;                       // anywhere
    }
    a &= r.Chance(50) ? ~0xFFFull : ~0x1FFull;
    if (a + span > k4G) continue;
    if (Overlaps(a & ~0xFFFull, (a + size + 0xFFF) & ~0xFFFull, reserved)) continue;
    return static_cast<uint32_t>(a);
  }
}

// One UCS-2 unit that is not NUL.
char16_t TextUnit(Rng& r, unsigned flavour) {
  static const char16_t kSpecial[] = {u'\r', u'\n', u'\t', 0x0001, 0x007F, 0x0080, 0x00FF, 0x0100, 0xD800,
                                      0xDBFF, 0xDC00, 0xDFFF, 0xFEFF, 0xFFFE, 0xFFFF, 0x8000, 0x2028};
  static const char kPath[] = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,ABCDEF)/\\EFI\\BOOT\\bootarm.efi";
  switch (flavour) {
    case 0: return static_cast<char16_t>(kPath[r.Range(0, sizeof kPath - 2)]);
    case 1: return static_cast<char16_t>(r.Range(0x20, 0x7E));
    case 2: return kSpecial[r.Range(0, std::size(kSpecial) - 1)];
    default: return static_cast<char16_t>(r.Range(1, 0xFFFF));
  }
}

std::u16string Text(Rng& r, size_t length) {
  std::u16string t;
  unsigned mix = static_cast<unsigned>(r.Range(0, 4));
  for (size_t i = 0; i < length; ++i) {
    unsigned flavour = mix < 4 ? mix : static_cast<unsigned>(r.Range(0, 3));
    t.push_back(TextUnit(r, flavour));
  }
  return t;
}

size_t TextLength(Rng& r, size_t most) {
  unsigned pick = static_cast<unsigned>(r.Range(0, 99));
  if (pick < 8) return 0;
  if (pick < 15) return 1;
  if (pick < 65) return static_cast<size_t>(r.Range(2, 64 < most ? 64 : most));
  return static_cast<size_t>(r.Range(0, most));
}

void PutUnits(std::vector<uint8_t>& bytes, const std::u16string& text) {
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
}

void RandomTail(Rng& r, std::vector<uint8_t>& bytes, size_t count) {
  bool zeros = r.Chance(30);
  for (size_t i = 0; i < count; ++i) bytes.push_back(zeros && r.Chance(30) ? 0 : static_cast<uint8_t>(r.Next()));
}

void LoadOptions(Rng& r, Scenario& s) {
  constexpr size_t kMost = 2000;
  s.options_shape = static_cast<OptionsShape>(r.Range(0, 8));
  s.options_null = false;
  s.options_bytes.clear();
  switch (s.options_shape) {
    case OptionsShape::None:
      s.options_null = true;
      s.options_size = 0;
      break;
    case OptionsShape::NullWithSize:
      s.options_null = true;
      s.options_size = r.Chance(20) ? r.U32() | 1u : static_cast<uint32_t>(r.Range(1, kMost));
      break;
    case OptionsShape::ZeroSizeWithPointer:
      s.options_size = 0;
      // Mapped bytes the image must not show; sometimes none at all.
      if (r.Chance(70)) {
        PutUnits(s.options_bytes, Text(r, TextLength(r, 200)));
        if (r.Chance(50)) PutUnits(s.options_bytes, std::u16string(1, u'\0'));
      }
      break;
    case OptionsShape::Terminated: {
      PutUnits(s.options_bytes, Text(r, TextLength(r, kMost / 2 - 2)));
      s.options_bytes.push_back(0);
      s.options_bytes.push_back(0);
      if (r.Chance(20)) s.options_bytes.push_back(static_cast<uint8_t>(r.Next()));  // odd size
      s.options_size = static_cast<uint32_t>(s.options_bytes.size());
      break;
    }
    case OptionsShape::TerminatedWithTail: {
      PutUnits(s.options_bytes, Text(r, TextLength(r, kMost / 2 - 2)));
      s.options_bytes.push_back(0);
      s.options_bytes.push_back(0);
      RandomTail(r, s.options_bytes, static_cast<size_t>(r.Range(1, kMost - s.options_bytes.size())));
      s.options_size = static_cast<uint32_t>(s.options_bytes.size());
      break;
    }
    case OptionsShape::Unterminated: {
      size_t units = TextLength(r, kMost / 2);
      PutUnits(s.options_bytes, Text(r, units));
      bool odd = (r.Chance(35) || units == 0) && 2 * units < kMost;
      if (odd) s.options_bytes.push_back(static_cast<uint8_t>(r.Chance(30) ? 0 : r.Next()));
      s.options_size = static_cast<uint32_t>(s.options_bytes.size());
      break;
    }
    case OptionsShape::FirstUnitNul:
      s.options_bytes = {0, 0};
      RandomTail(r, s.options_bytes, static_cast<size_t>(r.Range(0, r.Chance(50) ? 8 : kMost - 2)));
      s.options_size = static_cast<uint32_t>(s.options_bytes.size());
      break;
    case OptionsShape::RandomBytes:
      RandomTail(r, s.options_bytes, static_cast<size_t>(r.Range(1, kMost)));
      s.options_size = static_cast<uint32_t>(s.options_bytes.size());
      break;
    case OptionsShape::Truncated: {
      // Readable memory goes on past the size, up to a NUL: the size alone bounds the text.
      size_t units = static_cast<size_t>(r.Range(1, r.Chance(70) ? 40 : kMost / 2 - 1));
      PutUnits(s.options_bytes, Text(r, units));
      s.options_bytes.push_back(0);
      s.options_bytes.push_back(0);
      s.options_size = static_cast<uint32_t>(r.Range(1, 2 * units));
      break;
    }
  }
}

uint32_t FailureStatus(Rng& r) {
  switch (r.Range(0, 3)) {
    case 0: return static_cast<uint32_t>(r.Range(1, 6));                  // warnings
    case 1: return 0x80000000u | static_cast<uint32_t>(r.Range(1, 0x23));  // errors
    case 2: return r.Chance(50) ? 0x80000000u : 0xFFFFFFFFu;
    default: {
      uint32_t v;
      do v = r.U32(); while (v == 0);
      return v;
    }
  }
}

}  // namespace

Scenario Generate(uint64_t seed, uint64_t index, uint32_t image_size, const std::vector<Reserved>& reserved) {
  Rng r(WorldState(seed, index));
  Scenario s;
  s.seed = seed;
  s.index = index;
  s.load_address = LoadAddress(r, image_size, reserved);
  s.revision = Revision(r);

  size_t entries = r.Chance(15) ? 0 : r.Chance(60) ? static_cast<size_t>(r.Range(1, 6)) : static_cast<size_t>(r.Range(0, 40));
  for (size_t i = 0; i < entries; ++i) {
    ScenarioEntry e;
    e.guid = EntryGuid(r);
    e.kind = static_cast<VendorTableKind>(r.Range(0, 2));
    if (e.kind == VendorTableKind::Random) e.vendor_table = r.U32();
    if (e.kind == VendorTableKind::Unmapped) e.vendor_table = UnmappedAddress(r, s.load_address, image_size, reserved);
    s.config.push_back(e);
  }

  LoadOptions(r, s);

  s.failure = r.Chance(45) ? Failure::None : static_cast<Failure>(r.Range(1, 8));
  switch (s.failure) {
    case Failure::LoadedImage:
    case Failure::Locate:
    case Failure::DevicePath:
    case Failure::BootFree:
    case Failure::FileFree:
      s.failure_status = FailureStatus(r);
      break;
    default:
      break;
  }
  bool boot_needed = s.failure == Failure::BootConvert || s.failure == Failure::BootFree;
  bool file_needed = s.failure == Failure::FileConvert || s.failure == Failure::FileFree;
  s.boot_path_null = !boot_needed && !file_needed && r.Chance(12);
  s.file_path_null = !file_needed && r.Chance(12);
  s.boot_text = Text(r, TextLength(r, r.Chance(90) ? 200 : 2000));
  s.file_text = Text(r, TextLength(r, r.Chance(90) ? 200 : 2000));

  s.output_fails = r.Chance(25);
  if (s.output_fails) s.output_status = FailureStatus(r);
  s.exit_returns = r.Chance(30);
  if (s.exit_returns) s.exit_result = r.Chance(50) ? 0 : FailureStatus(r);
  return s;
}

std::string Scenario::Describe() const {
  unsigned known = 0;
  for (const ScenarioEntry& e : config)
    known += e.guid == guids::kDeviceTree || e.guid == guids::kAcpi20 || e.guid == guids::kSmbios;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "load=0x%08x rev=0x%08x tables=%zu(known %u) options=%s%s size=%u bytes=%zu failure=%s status=0x%08x "
                "boot=%s(%zu) file=%s(%zu)%s%s",
                load_address, revision, config.size(), known, OptionsShapeName(options_shape),
                options_null ? "/NULL" : "", options_size, options_bytes.size(), FailureName(failure), failure_status,
                boot_path_null ? "NULL" : "path", boot_text.size(), file_path_null ? "NULL" : "path", file_text.size(),
                output_fails ? " output-fails" : "", exit_returns ? " exit-returns" : "");
  return buf;
}

World ToModelWorld(const Scenario& s, const Addresses& a) {
  World w;
  w.image_handle = a.image_handle;
  w.system_table = a.system_table;
  w.con_out = a.con_out;
  w.revision = s.revision;
  for (const ScenarioEntry& e : s.config) w.config.push_back({e.guid, e.vendor_table});
  w.loaded_image_status = s.failure == Failure::LoadedImage ? s.failure_status : kEfiSuccess;
  w.load_options_size = s.options_size;
  w.load_options = s.options_null ? 0 : a.load_options;
  w.load_options_bytes = s.options_bytes;
  w.locate_status = s.failure == Failure::Locate ? s.failure_status : kEfiSuccess;
  w.device_handle = s.failure == Failure::NoDeviceHandle ? 0 : a.device_handle;
  w.device_path_status = s.failure == Failure::DevicePath ? s.failure_status : kEfiSuccess;
  w.boot_path = s.boot_path_null ? 0 : a.boot_path;
  w.file_path = s.file_path_null ? 0 : a.file_path;
  w.boot_conversion.returns_null = s.failure == Failure::BootConvert;
  w.boot_conversion.text = s.boot_text;
  w.boot_conversion.free_status = s.failure == Failure::BootFree ? s.failure_status : kEfiSuccess;
  w.file_conversion.returns_null = s.failure == Failure::FileConvert;
  w.file_conversion.text = s.file_text;
  w.file_conversion.free_status = s.failure == Failure::FileFree ? s.failure_status : kEfiSuccess;
  w.output_fails = s.output_fails;
  w.exit_returns = s.exit_returns;
  return w;
}

}  // namespace fuzz
