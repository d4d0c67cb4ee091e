/*
 * Turns a seed and an index into a random firmware world, and that world into the model's input.
 * Generate draws from one random stream that it hands by reference to the helpers, so a draw
 * added, removed or moved changes what the same seed gives from there on. One Placer goes along
 * with the stream and remembers the ranges already given out, which keeps the image, the
 * firmware's regions and the handles apart. After the run, ToModelWorld joins the scenario with
 * the addresses the run reported, and Describe prints the scenario for a failure message.
 */
#include "world.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace fuzz {

// Mixes in two steps, so that any world can be made alone, without the ones before it. The
// multiplier is odd, so different indices give different products modulo 2^64, and under one seed
// no two indices start the second generator from the same value.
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
  // Reached only by a value outside the cases above. The switch has no default label, so a
  // compiler can warn when a new enumerator lacks a case.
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

// Packs the major number into the high 16 bits and the minor into the low 16: major 2 with minor
// 100 gives 0x00020064. A quarter of the worlds take any 32 bits; the others favour small numbers.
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
    // Neighbours of the points where a decimal number gains a digit or its tens change, such as 99
    // and 100 or 109 and 110, plus the top of the 16-bit range.
    static const uint32_t kEdges[] = {9, 10, 11, 19, 20, 99, 100, 101, 109, 110, 999, 1000, 1001, 9999, 10000, 65530, 65535};
    // Range is used with both ends included, here and below, hence the minus one.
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

// Of 100 entries about 40 carry a known table GUID, 22 one that is a single bit off, 10 each the
// older ACPI and the newer SMBIOS one, 4 a protocol GUID and 14 random bytes. Nothing prevents
// duplicates, so a list can hold the same known GUID several times.
Guid EntryGuid(Rng& r) {
  unsigned pick = static_cast<unsigned>(r.Range(0, 99));
  if (pick < 40) return KnownTableGuid(r);
  if (pick < 62) {
    Guid g = KnownTableGuid(r);
    // Flips exactly one bit: byte 5 with bit 3 is XORed with 0x08. A comparison that skips that
    // byte would still take the entry for the known table.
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

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kLowest = 0x10000;  // no firmware memory on the first pages, so none at NULL

// A half-open span: a range that begins where another ends doesn't overlap it.
struct Range {
  uint64_t begin;
  uint64_t end;  // past the last byte
};

// Both masks need kPage to be a power of two. 0x12345 goes down to 0x12000 and up to 0x13000; an
// address already on a page boundary stays where it is in both.
uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
uint64_t PageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// Both comparisons are strict because the ends are exclusive. For 0x1000-0x2000 against
// 0x2000-0x3000 the second one, 0x2000 < 0x2000, is false, so touching spans count as free.
bool Overlaps(uint64_t begin, uint64_t end, const std::vector<Range>& taken) {
  for (const Range& t : taken)
    if (begin < t.end && t.begin < end) return true;
  return false;
}

// Draws free, page-aligned places anywhere around the image, below `top`
// (or between 4 GiB and `top`), and remembers what it gave out.
class Placer {
 public:
  // Widens the image to whole pages, since it may load in the middle of one: a load address of
  // 0x5200 claims from 0x5000. Without this a region could share the image's first or last page.
  Placer(Rng& r, uint64_t image_begin, uint64_t image_end) : r_(r) {
    taken_.push_back({PageDown(image_begin), PageUp(image_end)});
  }

  // A region of `size` bytes; `guard` more bytes behind it stay unmapped.
  uint64_t Region(uint64_t size, uint64_t guard = 0, uint64_t top = k4G, bool above_4g = false) {
    // Draws again until the span is free and has no other way out, so the band must have room for
    // everything asked of it. `top` must also exceed the lower bound by at least size plus guard,
    // or the subtraction leaves Range an inverted interval.
    for (;;) {
      // Both lower bounds are page-aligned themselves, so rounding down can't take the address
      // below them.
      uint64_t a = PageDown(r_.Range(above_4g ? k4G : kLowest, top - size - guard));
      if (Overlaps(a, a + size + guard, taken_)) continue;
      // The guard is recorded as taken as well; otherwise a later region could land there and make
      // it mapped.
      taken_.push_back({a, a + size + guard});
      return a;
    }
  }

  // An object on a page of its own in the objects region, at an offset
  // aligned to `align`.
  uint64_t Object(uint64_t objects, uint64_t objects_size, uint32_t size, uint32_t align) {
    // Hands out each page once, so the region needs more pages than objects are placed in it, or
    // the loop doesn't end. An object must fit in one page: a larger size would wrap the
    // subtraction below.
    for (;;) {
      const uint64_t page = objects + kPage * r_.Range(0, objects_size / kPage - 1);
      if (std::find(object_pages_.begin(), object_pages_.end(), page) != object_pages_.end()) continue;
      object_pages_.push_back(page);
      // The largest offset still keeps the object inside its page. With size 0x60 and align 8 the
      // draw goes up to 0xFA0 / 8 = 0x1F4, which is offset 0xFA0, and the object ends exactly at
      // 0x1000.
      return page + (r_.Range(0, (kPage - size) / align) * align);
    }
  }

  // A value on no page given out, nor the image's.
  uint64_t Unmapped(uint64_t value_mask, uint64_t set_bits) {
    // Only knows the ranges given out so far, so call it after the last Region. `set_bits` may lie
    // outside `value_mask`; zero is refused, as it would read as a null handle.
    for (;;) {
      uint64_t v = (r_.Next() & value_mask) | set_bits;
      if (v != 0 && !Overlaps(PageDown(v), PageDown(v) + kPage, taken_)) return v;
    }
  }

 private:
  // A reference, so placing advances the caller's stream, and the generator must outlive the
  // placer.
  Rng& r_;
  std::vector<Range> taken_;
  std::vector<uint64_t> object_pages_;
};

// A handle: opaque, so any value a firmware might use, often high or odd.
uint64_t Handle(Rng& r, Placer& placer, uint64_t other) {
  // `other` is the handle already drawn, or 0 for the first. Two equal handles would hide a call
  // that passes one in place of the other.
  for (;;) {
    uint64_t set = (r.Chance(50) ? 0x80000000u : 0) | (r.Chance(50) ? 1u : 0);
    // A quarter are small values with the low four bits clear before `set` is added; `set` may
    // still raise them above 2 GiB or make them odd.
    uint64_t h = r.Chance(25) ? placer.Unmapped(0xFFFF0, set) : placer.Unmapped(0xFFFFFFFFu, set);
    if (h != other) return h;
  }
}

// A 64-bit handle: a small value, a 32-bit one, or one above 4 GiB up to
// all 64 bits, often odd.
uint64_t Handle64(Rng& r, Placer& placer, uint64_t other) {
  static const uint64_t kMasks[] = {0xFFFF0, 0xFFFFFFFFu, 0xFFFFFFFFFFFFull, ~uint64_t{0}};
  for (;;) {
    const uint64_t mask = kMasks[r.Range(0, 3)];
    // Bit 32 is forced on only under the two wide masks, where it guarantees a nonzero upper half;
    // under the narrow ones the handle keeps to 32 bits.
    const uint64_t set = (mask > 0xFFFFFFFFu && r.Chance(50) ? k4G : 0) | (r.Chance(50) ? 1u : 0);
    uint64_t h = placer.Unmapped(mask, set);
    if (h != other) return h;
  }
}

// The order matters: the objects region must exist before objects are placed in it, and the
// handles come last so that they avoid every region above.
Layout PlaceFirmware(Rng& r, const Footprint& f, Placer& placer) {
  // A 64-bit world keeps its firmware below 4 GiB, puts it all above, or
  // mixes the two region by region.
  const unsigned band = f.word == 8 ? static_cast<unsigned>(r.Range(0, 2)) : 0;
  auto region = [&](uint64_t size, uint64_t guard = 0) {
    if (f.word != 8) return placer.Region(size, guard);
    // The coin is tossed only in the mixed band, region by region; in the other two bands no draw
    // is spent on it.
    const bool high = band == 1 || (band == 2 && r.Chance(50));
    return placer.Region(size, guard, high ? f.address_end : k4G, high);
  };
  Layout l;
  l.firmware_data = region(f.data);
  l.firmware_code = region(f.code);
  l.pool = region(f.pool);
  l.options_region = region(f.options, kPage);  // unmapped behind the options
  l.stack = region(f.stack);
  l.scratch = region(f.scratch);
  // Claims the page in the placer, so that neither a region nor a handle falls on it.
  l.unmapped = region(kPage);
  l.objects = region(f.objects);
  l.con_out = placer.Object(l.objects, f.objects, f.con_out, 8);
  l.loaded_image = placer.Object(l.objects, f.objects, f.loaded_image, 8);
  l.device_path_to_text = placer.Object(l.objects, f.objects, f.device_path_to_text, 8);
  // Alignment 1 lets the path start at any byte, odd ones included; alignment 4 keeps it on a
  // four-byte boundary.
  l.boot_path = placer.Object(l.objects, f.objects, f.boot_path, r.Chance(50) ? 1 : 4);
  l.file_path = placer.Object(l.objects, f.objects, f.file_path, r.Chance(50) ? 1 : 4);
  l.image_handle = f.word == 8 ? Handle64(r, placer, 0) : Handle(r, placer, 0);
  l.device_handle = f.word == 8 ? Handle64(r, placer, l.image_handle) : Handle(r, placer, l.image_handle);
  return l;
}

// An address on no page of the image nor of the firmware.
uint64_t UnmappedAddress(Rng& r, const Layout& l, const Footprint& f, uint64_t load) {
  // Built from the layout and not from the placer, so the guard behind the options and the
  // `unmapped` page stay possible results: nothing is mapped there.
  const std::vector<Range> mapped = {
      {PageDown(load), PageUp(load + f.image_size)},
      {l.firmware_data, l.firmware_data + f.data},
      {l.firmware_code, l.firmware_code + f.code},
      {l.pool, l.pool + f.pool},
      {l.options_region, l.options_region + f.options},
      {l.stack, l.stack + f.stack},
      {l.scratch, l.scratch + f.scratch},
      {l.objects, l.objects + f.objects}};
  for (;;) {
    // Masking with address_end - 8 keeps the value below the end: for 0x8000000000 the mask is
    // 0x7FFFFFFFF8. The other half of the 64-bit draws may lie beyond it. Results are multiples of
    // 8, or of 4 in a 32-bit world.
    const uint64_t a = f.word == 8 ? r.Next() & (r.Chance(50) ? f.address_end - 8 : ~uint64_t{7}) : r.U32() & ~3u;
    if (a < kPage) continue;
    if (Overlaps(PageDown(a), PageDown(a) + kPage, mapped)) continue;
    return a;
  }
}

// Picks one of six bands with equal chance, rounds the address down and draws again if the image
// would pass 4 GiB.
uint32_t LoadAddress(Rng& r, uint32_t size, uint32_t alignment) {
  // Rounds the size up to 0x200, so 0x1234 becomes 0x1400. The 64-bit constant keeps the sum from
  // wrapping at 32 bits.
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
    // Half of the addresses are page-aligned, the others at least 0x200-aligned, so an image may
    // begin inside a page. Rounding only lowers the address, so one that left room for the span
    // still does.
    a &= r.Chance(50) ? ~0xFFFull : ~0x1FFull;
    // Needs a power of two: 0x10000 turns 0x80012200 into 0x80010000, and 1 changes nothing.
    a &= ~uint64_t{alignment - 1};
    if (a + span > k4G) continue;
    return static_cast<uint32_t>(a);
  }
}

// A 64-bit image: the 32-bit bands in a third of the worlds, otherwise across
// 4 GiB or anywhere above it up to `end`, the end of its memory.
uint64_t LoadAddress64(Rng& r, uint32_t size, uint64_t end, uint32_t alignment) {
  const uint64_t span = (size + 0x1FFull) & ~0x1FFull;
  for (;;) {
    uint64_t a;
    switch (r.Range(0, 5)) {
      // Returns at once, since LoadAddress has already rounded the address and checked it against
      // 4 GiB.
      case 0: case 1: return LoadAddress(r, size, alignment);
      case 2: a = r.Range(k4G - span + 1, k4G + 0x100000); break;             // straddling or just above 4 GiB
      case 3: a = r.Range(k4G, 64 * k4G); break;                              // where RAM above 4 GiB begins
      case 4: a = r.Range(k4G, end - span); break;                            // anywhere above
      // Steps of 0x200 down from the last place that fits: up to 8 steps stay within 0x1000 of it,
      // up to 0x80000 steps reach 256 MiB down.
      default: a = end - span - 0x200 * r.Range(0, r.Chance(50) ? 8 : 0x80000); break;  // near the top
    }
    a &= r.Chance(50) ? ~0xFFFull : ~0x1FFull;
    // Widened before the complement. A 32-bit complement would be extended with zeros and clear
    // the upper half of the address.
    a &= ~uint64_t{alignment - 1};
    if (a + span > end) continue;
    return a;
  }
}

// One UCS-2 unit that is not NUL.
char16_t TextUnit(Rng& r, unsigned flavour) {
  // Control characters, both ends of the two surrogate ranges without their partners, the byte
  // order mark and its swapped form, and other edge values.
  static const char16_t kSpecial[] = {u'\r', u'\n', u'\t', 0x0001, 0x007F, 0x0080, 0x00FF, 0x0100, 0xD800,
                                      0xDBFF, 0xDC00, 0xDFFF, 0xFEFF, 0xFFFE, 0xFFFF, 0x8000, 0x2028};
  static const char kPath[] = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,ABCDEF)/\\EFI\\BOOT\\bootarm.efi";
  switch (flavour) {
    // sizeof counts the closing NUL, so the last character is at sizeof - 2. One more would let a
    // NUL in and end the text early.
    case 0: return static_cast<char16_t>(kPath[r.Range(0, sizeof kPath - 2)]);
    case 1: return static_cast<char16_t>(r.Range(0x20, 0x7E));
    case 2: return kSpecial[r.Range(0, std::size(kSpecial) - 1)];
    default: return static_cast<char16_t>(r.Range(1, 0xFFFF));
  }
}

// Four times in five the whole text has one flavour; mix 4 draws a flavour for each unit. The
// result has exactly `length` units and no NUL, so a caller that needs a terminator adds it.
std::u16string Text(Rng& r, size_t length) {
  std::u16string t;
  unsigned mix = static_cast<unsigned>(r.Range(0, 4));
  for (size_t i = 0; i < length; ++i) {
    unsigned flavour = mix < 4 ? mix : static_cast<unsigned>(r.Range(0, 3));
    t.push_back(TextUnit(r, flavour));
  }
  return t;
}

// About 8% are empty, 7% one unit, half between 2 and 64 units, and the rest anything up to
// `most`, which must be at least 2 for the third band.
size_t TextLength(Rng& r, size_t most) {
  unsigned pick = static_cast<unsigned>(r.Range(0, 99));
  if (pick < 8) return 0;
  if (pick < 15) return 1;
  if (pick < 65) return static_cast<size_t>(r.Range(2, 64 < most ? 64 : most));
  return static_cast<size_t>(r.Range(0, most));
}

// Writes the low byte first, as the image reads its text: 0x2028 becomes 28 20. No terminator is
// added.
void PutUnits(std::vector<uint8_t>& bytes, const std::u16string& text) {
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// In 30% of the tails about a third of the bytes are forced to zero, so that NUL units turn up
// inside them; plain random bytes seldom give two zeros in a row.
void RandomTail(Rng& r, std::vector<uint8_t>& bytes, size_t count) {
  bool zeros = r.Chance(30);
  for (size_t i = 0; i < count; ++i) bytes.push_back(zeros && r.Chance(30) ? 0 : static_cast<uint8_t>(r.Next()));
}

// `options_bytes` is what lies in memory and `options_size` is what the image is told. Most shapes
// keep them equal, but the null, size-zero and truncated ones set them apart on purpose, so don't
// derive one from the other.
void LoadOptions(Rng& r, Scenario& s) {
  constexpr size_t kMost = 2000;
  // The bounds must cover the enumerators: a shape added after the ninth is not drawn until the 8
  // grows with it.
  s.options_shape = static_cast<OptionsShape>(r.Range(0, 8));
  s.options_null = false;
  s.options_bytes.clear();
  s.options_odd_start = r.Chance(30);
  switch (s.options_shape) {
    case OptionsShape::None:
      s.options_null = true;
      s.options_size = 0;
      break;
    case OptionsShape::NullWithSize:
      s.options_null = true;
      // The `| 1u` keeps a random size from being 0, which would make this the same as None.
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
      // At most 998 units, or 1996 bytes; the terminator and the odd byte bring that to 1999,
      // still below kMost.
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
      // At least one byte follows the NUL. The longest text with its terminator takes 1998 bytes,
      // so the upper bound is never below 2.
      RandomTail(r, s.options_bytes, static_cast<size_t>(r.Range(1, kMost - s.options_bytes.size())));
      s.options_size = static_cast<uint32_t>(s.options_bytes.size());
      break;
    }
    case OptionsShape::Unterminated: {
      size_t units = TextLength(r, kMost / 2);
      PutUnits(s.options_bytes, Text(r, units));
      // An empty text has to get the odd byte, or the size would be 0 and the shape another one. A
      // text of 1000 units already fills kMost and gets none.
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
      // Stops at or before the last text byte, so the terminator is never counted. With 3 units
      // there are 8 bytes in memory and a size from 1 to 6; a size of 5 cuts the third unit in
      // half.
      s.options_size = static_cast<uint32_t>(r.Range(1, 2 * units));
      break;
    }
  }
}

// Never returns 0, which would mean success; each branch either starts at 1, sets the top bit or
// draws again.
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

// A 64-bit status: the error bit is bit 63. Some have their low 32 bits
// clear, or look like 32-bit errors, so that a status cut to 32 bits shows.
uint64_t FailureStatus64(Rng& r) {
  constexpr uint64_t kError = uint64_t{1} << 63;
  switch (r.Range(0, 5)) {
    case 0: return r.Range(1, 6);                                        // warnings
    case 1: return kError | r.Range(1, 0x23);                            // errors
    case 2: return r.Chance(50) ? kError : ~uint64_t{0};
    // For example 0x12 becomes 0x1200000000; cut to 32 bits it is 0 and looks like success.
    case 3: return r.Range(1, 0xFFFFFFFFu) << 32;                        // nothing in the low half
    // Bit 63 stays clear, so a 64-bit image must treat this as a warning, although its low half
    // has the 32-bit error bit set.
    case 4: return 0x80000000u | r.Range(1, 0x23);                       // a 32-bit error: a warning here
    default: {
      uint64_t v;
      do v = r.Next(); while (v == 0);
      return v;
    }
  }
}

uint64_t FailureStatus(Rng& r, uint32_t word) { return word == 8 ? FailureStatus64(r) : FailureStatus(r); }

// A console that fails now and then: a pattern of results, some failing
// with any status (warnings too), cycled over the calls.
std::vector<uint64_t> SomeOutputResults(Rng& r, uint32_t word) {
  // Two results at least: with a single one there would be no second index for the failing call
  // below.
  std::vector<uint64_t> results(static_cast<size_t>(r.Range(2, 24)));
  for (uint64_t& v : results) v = r.Chance(50) ? 0 : FailureStatus(r, word);
  // At least one call works and at least one fails.
  const size_t working = static_cast<size_t>(r.Range(0, results.size() - 1));
  // Adding 1 to size - 1 modulo the size can't come back to `working`: with 5 results, working 3
  // and a draw of 4, failing is 7 % 5 = 2.
  const size_t failing = (working + r.Range(1, results.size() - 1)) % results.size();
  results[working] = 0;
  if (results[failing] == 0) results[failing] = FailureStatus(r, word);
  return results;
}

// Four worlds in ten have no failure; the others have one, or two to four at different points.
// Several may be injected although an early one can keep the image from reaching the rest.
std::vector<InjectedFailure> Failures(Rng& r, uint32_t word) {
  std::vector<InjectedFailure> failures;
  if (r.Chance(40)) return failures;
  const size_t count = r.Chance(60) ? 1 : static_cast<size_t>(r.Range(2, 4));
  // Indexed by the enumerator itself; slot 0 belongs to Failure::None and is not drawn.
  bool used[kFailurePoints + 1] = {};
  while (failures.size() < count) {
    const int at = static_cast<int>(r.Range(1, kFailurePoints));
    if (used[at]) continue;
    used[at] = true;
    InjectedFailure f{static_cast<Failure>(at), 0};
    switch (f.at) {
      case Failure::LoadedImage:
      case Failure::Locate:
      case Failure::DevicePath:
      case Failure::BootFree:
      case Failure::FileFree:
        f.status = FailureStatus(r, word);
        break;
      default:
        // The remaining points are told by their presence alone, such as a conversion that returns
        // null, so their status stays 0.
        break;
    }
    failures.push_back(f);
  }
  return failures;
}

// The hold's world: the keyboard in its own page of the objects region (or
// missing), keys typed early or while the image waits, a shell now and
// then, and any of the hold's calls failing, warnings too.
void Hold(Rng& r, Scenario& s, Placer& placer, const Footprint& f) {
  // Uses the placer that placed the other objects, so the keyboard can't get a page already in
  // use. It is placed even when the world then reports it as missing.
  s.layout.con_in = placer.Object(s.layout.objects, f.objects, f.con_in, 8);
  s.con_in_null = r.Chance(5);
  const size_t keys = r.Chance(30) ? 0 : static_cast<size_t>(r.Range(1, 4));
  for (size_t i = 0; i < keys; ++i) {
    ScenarioKey key;
    // Left unset, the key arrives while the image waits; set, it arrives after that many outputs.
    if (r.Chance(50)) key.after_outputs = static_cast<uint32_t>(r.Range(0, 4));
    key.scan_code = r.Chance(70) ? 0 : static_cast<uint16_t>(r.Range(1, 0x17));
    // A key has either a scan code or a character, never both and never neither, as TextUnit
    // doesn't return NUL.
    key.unicode_char = key.scan_code != 0 ? 0 : TextUnit(r, static_cast<unsigned>(r.Range(0, 3)));
    s.keys.push_back(key);
  }
  const unsigned shell = static_cast<unsigned>(r.Range(0, 99));
  // 20% success, which stands for a shell, 10% any failure, and error 3 in the other 70%.
  s.shell_parameters_status = shell < 20 ? 0 : shell < 30 ? FailureStatus(r, s.word) : EfiError(s.word, 3);
  for (uint64_t* status : {&s.input_reset_status, &s.create_event_status, &s.set_timer_status,
                           &s.wait_for_event_status, &s.read_key_status, &s.close_event_status})
    *status = r.Chance(8) ? FailureStatus(r, s.word) : 0;
}

}  // namespace

bool Scenario::KeyAtWait() const {
  for (const ScenarioKey& key : keys)
    if (!key.after_outputs) return true;
  return false;
}

bool Scenario::Fails(Failure point) const {
  for (const InjectedFailure& f : failures)
    if (f.at == point) return true;
  return false;
}

// Returns 0 both for a point that isn't injected and for one that has no status, so use Fails to
// tell whether such a point fails.
uint64_t Scenario::StatusOf(Failure point) const {
  for (const InjectedFailure& f : failures)
    if (f.at == point) return f.status;
  return 0;
}

bool Scenario::OutputFails() const {
  for (uint64_t v : output_results)
    if (v != 0) return true;
  return false;
}

// Depends on nothing but its three arguments, so a failing world can be made again from its seed
// and index with the same footprint. The load address comes first because the placer must keep
// everything else off the image.
Scenario Generate(uint64_t seed, uint64_t index, const Footprint& footprint) {
  Rng r(WorldState(seed, index));
  Scenario s;
  s.seed = seed;
  s.index = index;
  s.word = footprint.word;
  s.boolean_bits = footprint.boolean_bits;
  s.relocation = footprint.relocation;
  s.load_address = footprint.word == 8
                       ? LoadAddress64(r, footprint.image_size, footprint.address_end, footprint.load_alignment)
                       : LoadAddress(r, footprint.image_size, footprint.load_alignment);
  Placer placer(r, s.load_address, s.load_address + footprint.image_size);
  s.layout = PlaceFirmware(r, footprint, placer);
  s.revision = Revision(r);

  // 15% have no entries, about half have 1 to 6, and the rest 0 to 40, so an empty table can come
  // from the last band too.
  size_t entries = r.Chance(15) ? 0 : r.Chance(60) ? static_cast<size_t>(r.Range(1, 6)) : static_cast<size_t>(r.Range(0, 40));
  for (size_t i = 0; i < entries; ++i) {
    ScenarioEntry e;
    e.guid = EntryGuid(r);
    e.kind = static_cast<VendorTableKind>(r.Range(0, 2));
    // The value is as wide as the world's word. The third kind draws nothing and leaves the field
    // at its default.
    if (e.kind == VendorTableKind::Random) e.vendor_table = s.word == 8 ? r.Next() : r.U32();
    if (e.kind == VendorTableKind::Unmapped) e.vendor_table = UnmappedAddress(r, s.layout, footprint, s.load_address);
    s.config.push_back(e);
  }

  LoadOptions(r, s);

  s.failures = Failures(r, s.word);
  bool boot_needed = s.Fails(Failure::BootConvert) || s.Fails(Failure::BootFree);
  bool file_needed = s.Fails(Failure::FileConvert) || s.Fails(Failure::FileFree);
  // A failure in a conversion or its release can only show if the path is there, so an injected
  // one rules out the null. A failure on the file path keeps the boot path as well.
  s.boot_path_null = !boot_needed && !file_needed && r.Chance(12);
  s.file_path_null = !file_needed && r.Chance(12);
  s.boot_text = Text(r, TextLength(r, r.Chance(90) ? 200 : 2000));
  s.file_text = Text(r, TextLength(r, r.Chance(90) ? 200 : 2000));
  s.conversions_share_buffer = r.Chance(25);

  // An empty list means that no output fails. The list is cycled over the calls, so the one with a
  // single status makes every output fail.
  if (r.Chance(30))
    s.output_results = r.Chance(50) ? std::vector<uint64_t>{FailureStatus(r, s.word)} : SomeOutputResults(r, s.word);
  s.exit_returns = r.Chance(30);
  if (s.exit_returns) s.exit_result = r.Chance(50) ? 0 : FailureStatus(r, s.word);
  s.junk_seed = r.U32();  // drawn late, so that the rest of a seed's worlds stays as it was
  // Only where there is a choice, so that the other CPUs' worlds stay as they were.
  const std::vector<uint32_t>& skews = footprint.entry_sp_skews;
  if (skews.size() > 1) s.layout.entry_sp_skew = skews[r.Range(0, skews.size() - 1)];
  // Drawn last, and only for an image that holds, so that the classic
  // images' worlds stay as they were.
  s.holds = footprint.holds;
  // Carries the keyboard's offset in the fixed map over to the drawn data region. Hold replaces it
  // for an image that holds, so this line must stay before that call.
  s.layout.con_in = s.layout.firmware_data + (emu::map::kConIn - emu::map::kFirmwareData);  // as the fixed map has it
  if (s.holds) Hold(r, s, placer, footprint);
  return s;
}

std::string Scenario::Describe() const {
  unsigned known = 0;
  for (const ScenarioEntry& e : config)
    known += e.guid == guids::kDeviceTree || e.guid == guids::kAcpi20 || e.guid == guids::kSmbios;
  std::string failed;
  for (const InjectedFailure& f : failures) {
    char one[64];
    // The longest name has 20 characters; with the comma, the prefix and 16 hex digits that makes
    // 40, which fits the buffer.
    std::snprintf(one, sizeof one, "%s%s:0x%08llx", failed.empty() ? "" : ",", FailureName(f.at),
                  static_cast<unsigned long long>(f.status));
    failed += one;
  }
  unsigned failing_outputs = 0;
  for (uint64_t v : output_results) failing_outputs += v != 0;
  const Layout& l = layout;
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "%sload=0x%08llx rev=0x%08x tables=%zu(known %u) options=%s%s%s size=%u bytes=%zu failures=%s "
                "boot=%s(%zu) file=%s(%zu)%s output-fails=%u/%zu%s "
                "layout: data=0x%llx code=0x%llx pool=0x%llx options=0x%llx stack=0x%llx con-out=0x%llx "
                "loaded-image=0x%llx to-text=0x%llx boot-path=0x%llx file-path=0x%llx image-handle=0x%llx "
                "device-handle=0x%llx entry-sp-skew=%u",
                word == 8 ? "64-bit " : "", static_cast<unsigned long long>(load_address), revision, config.size(), known, OptionsShapeName(options_shape),
                options_null ? "/NULL" : "", options_odd_start ? "/odd" : "", options_size, options_bytes.size(),
                failed.empty() ? "none" : failed.c_str(), boot_path_null ? "NULL" : "path", boot_text.size(),
                file_path_null ? "NULL" : "path", file_text.size(), conversions_share_buffer ? " shared-buffer" : "",
                failing_outputs, output_results.size(), exit_returns ? " exit-returns" : "",
                static_cast<unsigned long long>(l.firmware_data), static_cast<unsigned long long>(l.firmware_code),
                static_cast<unsigned long long>(l.pool), static_cast<unsigned long long>(l.options_region),
                static_cast<unsigned long long>(l.stack), static_cast<unsigned long long>(l.con_out),
                static_cast<unsigned long long>(l.loaded_image), static_cast<unsigned long long>(l.device_path_to_text),
                static_cast<unsigned long long>(l.boot_path), static_cast<unsigned long long>(l.file_path),
                static_cast<unsigned long long>(l.image_handle), static_cast<unsigned long long>(l.device_handle),
                l.entry_sp_skew);
  // Copied out here because the hold's part below writes into the same buffer.
  std::string out = buf;
  if (!holds) return out;
  unsigned early = 0, at_wait = 0;
  for (const ScenarioKey& key : keys) (key.after_outputs ? early : at_wait) += 1;
  // The string made by Hex lives until the end of this statement, so its pointer is still valid
  // while snprintf reads it.
  std::snprintf(buf, sizeof buf,
                " hold: con-in=%s keys=%u early/%u at-wait shell-parameters=0x%llx reset=0x%llx create-event=0x%llx "
                "set-timer=0x%llx wait=0x%llx read-key=0x%llx close-event=0x%llx",
                con_in_null ? "NULL" : emu::Hex(l.con_in).c_str(), early, at_wait,
                static_cast<unsigned long long>(shell_parameters_status),
                static_cast<unsigned long long>(input_reset_status),
                static_cast<unsigned long long>(create_event_status),
                static_cast<unsigned long long>(set_timer_status),
                static_cast<unsigned long long>(wait_for_event_status),
                static_cast<unsigned long long>(read_key_status),
                static_cast<unsigned long long>(close_event_status));
  return out + buf;
}

// Takes addresses and handles from what the run reported and not from the layout, and statuses,
// texts and sizes from the scenario. Things the scenario calls missing become 0 here, whatever
// address was reported.
World ToModelWorld(const Scenario& s, const Addresses& a) {
  World w;
  w.word = s.word;
  w.boolean_bits = s.boolean_bits;
  w.load_address = s.load_address;
  w.relocation = s.relocation;
  w.image_handle = a.image_handle;
  w.system_table = a.system_table;
  w.con_out = a.con_out;
  w.revision = s.revision;
  for (const ScenarioEntry& e : s.config) w.config.push_back({e.guid, e.vendor_table});
  w.loaded_image_status = s.StatusOf(Failure::LoadedImage);
  w.load_options_size = s.options_size;
  w.load_options = s.options_null ? 0 : a.load_options;
  // The bytes in memory can be more than the size above says, as in the truncated shape; the size
  // is passed separately and not recomputed from them.
  w.load_options_bytes = s.options_bytes;
  w.locate_status = s.StatusOf(Failure::Locate);
  // This failure has no status of its own: the model sees it as a null device handle next to a
  // locate status that is set independently.
  w.device_handle = s.Fails(Failure::NoDeviceHandle) ? 0 : a.device_handle;
  w.device_path_status = s.StatusOf(Failure::DevicePath);
  w.boot_path = s.boot_path_null ? 0 : a.boot_path;
  w.file_path = s.file_path_null ? 0 : a.file_path;
  w.boot_conversion.returns_null = s.Fails(Failure::BootConvert);
  w.boot_conversion.text = s.boot_text;
  w.boot_conversion.free_status = s.StatusOf(Failure::BootFree);
  w.file_conversion.returns_null = s.Fails(Failure::FileConvert);
  w.file_conversion.text = s.file_text;
  w.file_conversion.free_status = s.StatusOf(Failure::FileFree);
  // The model learns only whether some output fails, not which one.
  w.output_fails = s.OutputFails();
  w.exit_returns = s.exit_returns;
  w.holds = s.holds;
  w.con_in = s.con_in_null ? 0 : a.con_in;
  w.key_event = a.key_event;
  w.shell_parameters_status = s.shell_parameters_status;
  w.input_reset_status = s.input_reset_status;
  w.create_event_status = s.create_event_status;
  w.timer_event = a.first_event;
  w.set_timer_status = s.set_timer_status;
  w.wait_for_event_status = s.wait_for_event_status;
  w.key_at_wait = s.KeyAtWait();
  return w;
}

}  // namespace fuzz
