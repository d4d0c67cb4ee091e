// Page rights as a strict firmware sets them: the NX images' headers and
// .sbat read-only, .text read and execute, .data read and write; the
// classic images one part of every right, as firmware leaves a layout whose
// sections share pages. Every store, load and jump lands in one part.
#include <gtest/gtest.h>

#include <regex>

#include "faults.h"
#include "harness.h"
#include "report_steps.h"
#include "targets.h"

namespace {

using emu::Machine;
namespace map = emu::map;

bool Mentions(const std::vector<std::string>& violations, const std::string& what) {
  for (const std::string& v : violations) {
    if (v.find(what) != std::string::npos) return true;
  }
  return false;
}

enum class Access { Store, Load, Jump };

struct RightsCase {
  const char* name;
  Access access;
  const char* part;         // the section, or "headers": where it lands, its last 8 bytes
  const char* nx_reported;  // what the NX image meets; nullptr: it runs clean
};

const RightsCase kRights[] = {
    {"StoreIntoHeaders", Access::Store, "headers", "write to read-only memory"},
    {"StoreIntoCode", Access::Store, ".text", "write to read-only memory"},
    {"StoreIntoData", Access::Store, ".data", nullptr},
    {"StoreIntoSbat", Access::Store, ".sbat", "write to read-only memory"},
    {"LoadFromCode", Access::Load, ".text", nullptr},
    {"LoadFromSbat", Access::Load, ".sbat", nullptr},
    {"JumpIntoHeaders", Access::Jump, "headers", "instruction fetch from non-executable memory"},
    {"JumpIntoCode", Access::Jump, ".text", nullptr},
    {"JumpIntoData", Access::Jump, ".data", "instruction fetch from non-executable memory"},
    {"JumpIntoSbat", Access::Jump, ".sbat", "instruction fetch from non-executable memory"},
};

struct RightsTarget {
  Target target;
  RightsCase c;
  uint32_t rva;  // where it lands
};
void PrintTo(const RightsTarget& c, std::ostream* os) { *os << c.target.name << "_" << c.c.name; }

// The last 8 bytes of the part's pages (past the section's own bytes in the
// NX images); the headers' last 8 bytes. A classic image has only headers
// and .text, in one part.
std::vector<RightsTarget> RightsCases() {
  std::vector<RightsTarget> out;
  for (const Target& t : Targets()) {
    const emu::Image& image = t.image();
    for (const RightsCase& c : kRights) {
      if (std::string(c.part) == "headers") {
        out.push_back({t, c, image.size_of_headers - 8});
        continue;
      }
      const emu::PeSection* section = image.SectionNamed(c.part);
      if (section == nullptr) continue;
      out.push_back({t, c, image.RegionAt(section->rva).end - 8});
    }
  }
  return out;
}

class PagePermissions : public ::testing::TestWithParam<RightsTarget> {};

TEST_P(PagePermissions, AsAStrictFirmwareSetsThem) {
  const auto& [t, c, rva] = GetParam();
  const faults::MachineFaults& planted = faults::For(t.key);
  const uint64_t at = t.load_addresses[0] + rva;
  const char* reported = t.edition == emu::Edition::Nx ? c.nx_reported : nullptr;
  emu::CallResult r;
  std::vector<uint8_t> before, after;
  switch (c.access) {
    case Access::Store:
    case Access::Load: {
      Machine m(t.image(), t.load_addresses[0], t.Firmware(0));
      before = m.Read(at, 8);
      r = c.access == Access::Store ? m.Call(m.Symbol("memset"), {at, 0x5A, 1}) : m.Call(m.Symbol("memcmp"), {at, at, 8});
      after = m.Read(at, 8);
      break;
    }
    case Access::Jump: {
      // The image's own code branches there, to one return instruction.
      emu::Image image = t.image();
      std::copy(planted.ret.begin(), planted.ret.end(), image.memory.begin() + rva);
      r = faults::RunOverMemset(image, 0, planted.jump_to_argument, {at});
      break;
    }
  }
  if (reported == nullptr) {
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_TRUE(r.returned) << r.Describe();
    if (c.access == Access::Store) {
      EXPECT_EQ(after[0], 0x5A);
    }
    return;
  }
  // The violation names the address, and the access did not happen: no
  // byte changed, and the code jumped to never ran to its return.
  EXPECT_TRUE(Mentions(r.violations, std::string(reported) + " at " + emu::Hex(at))) << r.Describe();
  EXPECT_TRUE(Mentions(r.violations, "the image's " + std::string(c.part))) << r.Describe();
  EXPECT_FALSE(r.returned) << r.Describe();
  EXPECT_NE(r.stop_reason, "");
  if (c.access == Access::Store) {
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, PagePermissions, ::testing::ValuesIn(RightsCases()),
                         [](const auto& info) { return info.param.target.name + "_" + info.param.c.name; });

// The NX write probe stores a byte of its own code back in place before its
// report: the store is refused at its address inside .text, before any
// firmware call. With its .text given write, as by a firmware that maps the
// section so, the same probe runs its whole report clean.
class NxWriteProbe : public ::testing::TestWithParam<Target> {};

TEST_P(NxWriteProbe, FaultsInsideText) {
  const Target& t = GetParam();
  const emu::Image& probe = emu::WriteProbeFor(t.key);
  const emu::PeSection* text = probe.SectionNamed(".text");
  ASSERT_NE(text, nullptr);
  for (size_t index = 0; index < t.load_addresses.size(); ++index) {
    Machine m(probe, t.load_addresses[index], t.Firmware(index));
    const emu::RunResult r = m.RunImage();
    ASSERT_EQ(r.violations.size(), 1u) << r.Describe();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(r.violations[0], found, std::regex("^write to read-only memory at (0x[0-9a-f]+)")))
        << r.violations[0];
    const uint64_t address = std::stoull(found[1].str(), nullptr, 16);
    EXPECT_GE(address, m.load_address() + text->rva) << r.violations[0];
    EXPECT_LT(address, m.load_address() + text->rva + text->virtual_size) << r.violations[0];
    EXPECT_EQ(address, m.Symbol("__wrap_AppMain")) << "the byte it stores is its own first";
    EXPECT_TRUE(Mentions(r.violations, "the image's .text (R-X)")) << r.Describe();
    EXPECT_TRUE(r.calls.empty()) << r.Describe();
  }

  emu::Image writable = probe;
  for (emu::PeSection& s : writable.sections)
    if (s.name == ".text") s.characteristics |= 0x80000000;  // IMAGE_SCN_MEM_WRITE
  writable.Rights();
  Machine m(writable, t.load_addresses[0], t.Firmware(0));
  const emu::RunResult r = m.RunImage();
  EXPECT_TRUE(r.Clean()) << r.Describe();
  EXPECT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(steps::Render(r), steps::Render(Machine(t.image(), t.load_addresses[0], t.Firmware(0)).RunImage()));
}

INSTANTIATE_TEST_SUITE_P(Targets, NxWriteProbe, ::testing::ValuesIn(TargetsOf(emu::Edition::Nx)),
                         [](const auto& info) { return info.param.name; });

// The harness's own writes are the loader's and are never refused, but they
// leave the rights as they were: after a write into .text and reads of every
// part, the image's store into .text is still refused.
TEST(Rights, HoldAfterTheHarnessWritesAndReads) {
  for (const Target& t : TargetsOf(emu::Edition::Nx)) {
    Machine m(t.image(), t.load_addresses[0], t.Firmware(0));
    const uint64_t at = m.load_address() + t.image().SectionNamed(".text")->rva + 0x10;
    m.Write(at, {0xA5});
    for (const emu::ImageRegion& r : t.image().regions) m.Read(m.load_address() + r.begin, r.end - r.begin);
    EXPECT_EQ(m.Read(at, 1)[0], 0xA5) << t.name;
    const emu::CallResult r = m.Call(m.Symbol("memset"), {at, 0x5A, 1});
    EXPECT_TRUE(Mentions(r.violations, "write to read-only memory at " + emu::Hex(at))) << t.name << ": " << r.Describe();
    EXPECT_EQ(m.Read(at, 1)[0], 0xA5) << t.name;
  }
}

// The firmware's stores for the image are bound by its rights too: asked to
// store an interface into .text, HandleProtocol would fault on a strict
// firmware, and the fake refuses it; into .data it stores it. Called at the
// stub directly, on the machines whose own routines take their arguments as
// the firmware does.
TEST(Rights, BindTheFirmwaresStoresForTheImage) {
  int checked = 0;
  for (const Target& t : Targets()) {
    const emu::Arch& arch = t.arch();
    if (arch.routine_args != arch.args) continue;
    ++checked;
    Machine m(t.image(), t.load_addresses[0], t.Firmware(0));
    const emu::MemoryLayout& l = m.layout();
    // BootServices->HandleProtocol: the 17th function after the 24-byte header.
    const uint64_t handle_protocol = m.ReadWord(l.boot_services() + 24 + 16 * arch.word);
    const uint64_t guid = map::kScratch + 0x200;
    m.Write(guid, std::vector<uint8_t>(emu::guids::kLoadedImage.begin(), emu::guids::kLoadedImage.end()));
    const emu::Image& image = t.image();
    for (const char* part : {".text", ".data"}) {
      const emu::PeSection* section = image.SectionNamed(part);
      if (section == nullptr) continue;
      const uint64_t out = m.load_address() + image.RegionAt(section->rva).end - 2 * arch.word;
      const uint64_t before = m.ReadWord(out);
      const emu::CallResult r = m.Call(handle_protocol, {l.image_handle, guid, out});
      const bool writable = t.edition == emu::Edition::Classic || std::string(part) == ".data";
      EXPECT_EQ(r.Clean(), writable) << t.name << " " << part << ": " << r.Describe();
      EXPECT_EQ(m.ReadWord(out), writable ? l.loaded_image : before) << t.name << " " << part;
      if (!writable) {
        EXPECT_TRUE(Mentions(r.violations, "asked to store its interface at " + emu::Hex(out) + ", the image's .text"))
            << t.name << ": " << r.Describe();
      }
    }
  }
  EXPECT_GT(checked, 0);
}

// A block translated while a page was executable, on an engine reused from
// machine to machine, must not let a later machine run there once the page
// is not: a copy of the NX image whose .data executes runs the jump, then
// the NX image at the same place on the same engine has it refused.
TEST(Rights, HoldOnAReusedEngine) {
  for (const Target& t : TargetsOf(emu::Edition::Nx)) {
    const faults::MachineFaults& planted = faults::For(t.key);
    emu::Image image = t.image();
    const uint32_t rva = image.RegionAt(image.SectionNamed(".data")->rva).end - 8;
    std::copy(planted.ret.begin(), planted.ret.end(), image.memory.begin() + rva);
    emu::Image executable = image;
    for (emu::PeSection& s : executable.sections)
      if (s.name == ".data") s.characteristics |= 0x20000000;  // IMAGE_SCN_MEM_EXECUTE
    executable.Rights();
    const uint64_t at = t.load_addresses[0] + rva;
    // Both on this thread's engine, one after the other.
    const emu::CallResult ran = faults::RunOverMemset(executable, 0, planted.jump_to_argument, {at});
    EXPECT_TRUE(ran.Clean()) << t.name << ": " << ran.Describe();
    const emu::CallResult refused = faults::RunOverMemset(image, 0, planted.jump_to_argument, {at});
    EXPECT_TRUE(Mentions(refused.violations, "instruction fetch from non-executable memory at " + emu::Hex(at)))
        << t.name << ": " << refused.Describe();
  }
}

// A firmware loads an image at a multiple of its SectionAlignment: the NX
// images on pages, as many places as the classic ones and as high (above
// 4 GiB on the 64-bit machines, above 2 GiB on IA32), and never off a page.
// Their sections lie at the RVAs their ELF links them at.
TEST(Rights, NxImagesLoadOnPages) {
  for (const std::string& key : emu::Keys()) {
    const Target& classic = TargetFor(key);
    const Target& nx = TargetFor(key, emu::Edition::Nx);
    ASSERT_EQ(nx.load_addresses.size(), classic.load_addresses.size()) << key;
    uint64_t highest_classic = 0, highest_nx = 0;
    for (size_t index = 0; index < nx.load_addresses.size(); ++index) {
      EXPECT_EQ(nx.load_addresses[index] % 0x1000, 0u) << key << " place " << index;
      EXPECT_LE(nx.load_addresses[index] + nx.image().size_of_image, nx.arch().address_end) << key;
      highest_classic = std::max(highest_classic, classic.load_addresses[index]);
      highest_nx = std::max(highest_nx, nx.load_addresses[index]);
    }
    EXPECT_EQ(highest_nx >> 31, highest_classic >> 31) << key;
    EXPECT_THROW(Machine(nx.image(), nx.load_addresses[0] + 0x200), std::invalid_argument) << key;
    for (const emu::Image* image : {&nx.image(), &nx.probe(), &emu::WriteProbeFor(key)}) {
      for (const char* name : {".text", ".data"}) {
        const emu::PeSection* section = image->SectionNamed(name);
        ASSERT_NE(section, nullptr) << key << " " << name;
        const std::optional<emu::ElfSection> linked = image->symbols.Section(name);
        ASSERT_TRUE(linked.has_value()) << key << " " << name;
        // .data's ELF section follows the dynamic section in the same page.
        EXPECT_EQ(std::string(name) == ".text" ? linked->address : linked->address & ~0xFFFu, section->rva) << key << name;
      }
    }
  }
}

}  // namespace
