#include "machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "fake_firmware.h"
#include "memory_map.h"

namespace emu {

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kCpsrThumb = 1u << 5;
// Distinct values in the callee-saved registers, to see them come back.
constexpr uint32_t kCalleeSaved[8] = {0x44440004, 0x55550005, 0x66660006, 0x77770007,
                                      0x88880008, 0x99990009, 0xAAAA000A, 0xBBBB000B};
constexpr int kCalleeSavedRegs[8] = {UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,
                                     UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11};

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

struct Range {
  uint32_t begin;
  uint64_t end;
  bool Holds(uint64_t address, uint32_t size) const { return address >= begin && address + size <= end; }
};

enum class Mode { Idle, Image, Direct };

}  // namespace

struct Machine::State {
  const Image& image;
  const MemoryLayout layout;
  uint32_t load;
  uint64_t image_end;  // 2^32 for an image that ends at the top of the address space
  uc_engine* uc = nullptr;
  FakeFirmware* firmware = nullptr;
  std::vector<uc_hook> hooks;

  Mode mode = Mode::Idle;
  bool ran_image = false;
  bool finished = false;  // the run or call has ended; ignore further hooks
  bool trace = false;
  std::vector<Range> writable;
  std::vector<std::string> violations;
  std::vector<emu::Call> calls;
  std::vector<MemoryAccess> accesses;
  std::vector<uint64_t> counts;  // per image word
  uint64_t instructions = 0;
  uint32_t entry_sp = 0;
  uint32_t self_relocate = 0, app_main = 0;
  uint32_t saved_con_out = 0, saved_boot_services = 0, saved_system_table = 0;
  bool saw_output = false;
  bool returned = false;
  uint32_t return_value = 0;
  bool exited = false;
  uint32_t exit_status = 0;
  bool thumb_reported = false;

  // Stack profile, only when asked: the routine owning each image word, and
  // a shadow of the routines in progress with the SP at each one's entry.
  bool profile = false;
  std::vector<ElfSymbol> functions;
  std::vector<int> owner;  // per image word, an index into functions or -1
  std::vector<std::pair<int, uint32_t>> shadow;
  std::vector<int64_t> frame_bytes;  // per function, -1 while never entered
  uint32_t lowest_sp = 0;
  uint32_t previous_pc = 0;

  State(const Image& img, const MemoryLayout& memory, uint32_t load_address)
      : image(img), layout(memory), load(load_address), image_end(uint64_t{load_address} + img.size_of_image) {}

  uint32_t Reg(int reg) const {
    uint32_t v = 0;
    uc_reg_read(uc, reg, &v);
    return v;
  }
  void SetReg(int reg, uint32_t v) { uc_reg_write(uc, reg, &v); }
  void Stop() {
    finished = true;
    uc_emu_stop(uc);
  }
  void Violation(std::string what) { violations.push_back(std::move(what)); }
  bool InImage(uint64_t pc) const { return pc >= load && pc < image_end; }

  void CheckReturn() {
    for (int i = 0; i < 8; ++i) {
      const uint32_t v = Reg(kCalleeSavedRegs[i]);
      if (v != kCalleeSaved[i]) Violation("r" + std::to_string(i + 4) + " is " + Hex(v) + " on return, was " + Hex(kCalleeSaved[i]));
    }
    const uint32_t sp = Reg(UC_ARM_REG_SP);
    if (sp != entry_sp) Violation("SP is " + Hex(sp) + " on return, was " + Hex(entry_sp));
  }

  void CheckSavedReferences() {
    const struct { uint32_t at; uint32_t want; const char* name; } refs[] = {
        {saved_con_out, layout.con_out, "SavedConOut"},
        {saved_boot_services, layout.boot_services(), "SavedBootServices"},
        {saved_system_table, layout.system_table(), "SavedSystemTable"}};
    for (const auto& r : refs) {
      uint32_t v = 0;
      uc_mem_read(uc, r.at, &v, 4);
      if (v != r.want) Violation(std::string(r.name) + " holds " + Hex(v) + " at the first OutputString, not " + Hex(r.want));
    }
  }

  void StartProfile() {
    profile = true;
    functions = image.symbols.Functions();
    owner.assign(counts.size(), -1);
    for (size_t f = 0; f < functions.size(); ++f) {
      for (uint32_t a = functions[f].value; a < functions[f].value + functions[f].size && a / 4 < owner.size(); a += 4) {
        owner[a / 4] = static_cast<int>(f);
      }
    }
    frame_bytes.assign(functions.size(), -1);
    shadow.clear();
    lowest_sp = entry_sp;
    previous_pc = 0;
  }

  // A routine's first instruction reached from elsewhere, or by a BL from
  // itself, is an entry; reaching another routine's body is a return to it.
  void ProfileStack(uint32_t pc) {
    const uint32_t sp = Reg(UC_ARM_REG_SP);
    if (sp < lowest_sp) lowest_sp = sp;
    const int f = owner[(pc - load) / 4];
    const uint32_t previous = previous_pc;
    previous_pc = pc;
    if (f < 0) return;
    const bool at_start = pc == load + functions[f].value;
    const bool from_itself = !shadow.empty() && shadow.back().first == f;
    if (at_start && (!from_itself || Reg(UC_ARM_REG_LR) == previous + 4)) {
      shadow.push_back({f, sp});
    } else {
      while (!shadow.empty() && shadow.back().first != f) shadow.pop_back();
      if (shadow.empty()) return;
    }
    const int64_t below = int64_t{shadow.back().second} - sp;
    frame_bytes[f] = std::max(frame_bytes[f], std::max<int64_t>(below, 0));
  }

  void OnCode(uint64_t pc) {
    if (finished) return;
    ++instructions;
    if (InImage(pc)) {
      counts[(pc - load) / 4]++;
      if (profile) ProfileStack(static_cast<uint32_t>(pc));
      if ((Reg(UC_ARM_REG_CPSR) & kCpsrThumb) != 0 && !thumb_reported) {
        thumb_reported = true;
        Violation("Thumb state in image code at " + Hex(static_cast<uint32_t>(pc)));
      }
      if (mode == Mode::Image && (pc == self_relocate || pc == app_main)) {
        const uint32_t sp = Reg(UC_ARM_REG_SP);
        if (sp != entry_sp - 16) {
          Violation(std::string(pc == self_relocate ? "SelfRelocate" : "AppMain") + " entered with SP " + Hex(sp) +
                    ", not 16 below the entry SP " + Hex(entry_sp));
        }
      }
      return;
    }
    if (pc >= layout.firmware_code && pc < uint64_t{layout.firmware_code} + map::kFirmwareCodeSize) {
      OnFirmware(static_cast<uint32_t>(pc));
      return;
    }
    Violation("executing outside the image at " + Hex(static_cast<uint32_t>(pc)));
    Stop();
  }

  void OnFirmware(uint32_t pc) {
    if (pc == layout.entry_return() || pc == layout.call_return()) {
      const bool expected = (mode == Mode::Image) == (pc == layout.entry_return());
      if (!expected) Violation("returned to the wrong trap " + Hex(pc));
      returned = true;
      return_value = Reg(UC_ARM_REG_R0);
      CheckReturn();
      Stop();
      return;
    }
    const uint32_t args[4] = {Reg(UC_ARM_REG_R0), Reg(UC_ARM_REG_R1), Reg(UC_ARM_REG_R2), Reg(UC_ARM_REG_R3)};
    const uint32_t sp = Reg(UC_ARM_REG_SP), lr = Reg(UC_ARM_REG_LR);
    emu::Call call;
    call.sp = sp;
    if (sp % 8 != 0) Violation("SP " + Hex(sp) + " not 8-byte aligned at a call of " + Hex(pc));
    if (exited) Violation("firmware called again after Exit came back");
    uint32_t r0 = 0;
    const FakeFirmware::Outcome outcome = firmware->Serve(pc, args, call, r0, violations);
    if (outcome == FakeFirmware::Outcome::Trap) {
      Stop();
      return;
    }
    if (call.service == Service::OutputString && !saw_output) {
      saw_output = true;
      CheckSavedReferences();
    }
    if (call.service == Service::Exit) {
      exited = true;
      exit_status = args[1];
    }
    calls.push_back(call);
    if (outcome == FakeFirmware::Outcome::EndRun) {
      Stop();
      return;
    }
    SetReg(UC_ARM_REG_R0, r0);
    SetReg(UC_ARM_REG_PC, lr);  // bit 0 selects Thumb, as BX would
  }

  void OnAccess(uc_mem_type type, uint64_t address, int size, int64_t value) {
    if (finished) return;
    const bool write = type == UC_MEM_WRITE;
    const uint32_t pc = Reg(UC_ARM_REG_PC);
    if (trace || mode == Mode::Direct) {
      accesses.push_back({static_cast<uint32_t>(address), static_cast<uint32_t>(size), write,
                          write ? static_cast<uint32_t>(value) : 0u, pc});
    }
    // The image is built to keep every access aligned, whatever the core
    // would allow; firmware buffers such as odd load options test it.
    if (address % size != 0) {
      Violation("unaligned " + std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " +
                Hex(static_cast<uint32_t>(address)) + " from " + Hex(pc));
    }
    if (write) {
      bool allowed = false;
      for (const Range& r : writable) allowed = allowed || r.Holds(address, size);
      if (!allowed) {
        const bool firmware_memory = firmware->Owns(address);
        Violation(std::string(firmware_memory ? "write into firmware memory" : "write outside the image and the stack") +
                  " at " + Hex(static_cast<uint32_t>(address)) + " (" + std::to_string(size) + " bytes) from " + Hex(pc));
      }
      return;
    }
    if (address >= firmware->options_region_begin() && address < firmware->options_region_end()) {
      if (address < firmware->options_pointer() || address + size > firmware->options_readable_end()) {
        Violation("read of load options at " + Hex(static_cast<uint32_t>(address)) + " outside [" +
                  Hex(firmware->options_pointer()) + ", +LoadOptionsSize) from " + Hex(pc));
      }
    }
  }

  bool OnUnmapped(uc_mem_type type, uint64_t address, int size) {
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "fetch" : type == UC_MEM_WRITE_UNMAPPED ? "write" : "read";
    std::string where;
    if (address >= firmware->options_region_end() && address < firmware->options_region_end() + kPage) {
      where = " (past the load options)";
    }
    Violation(std::string("unmapped ") + what + " at " + Hex(static_cast<uint32_t>(address)) + " (" +
              std::to_string(size) + " bytes)" + where + " from " + Hex(Reg(UC_ARM_REG_PC)));
    finished = true;
    return false;
  }

  void FillJunk(uint32_t begin, uint32_t size) {
    std::vector<uint8_t> junk(size);
    for (uint32_t i = 0; i < size; ++i) junk[i] = Machine::JunkByte(begin + i);
    uc_mem_write(uc, begin, junk.data(), junk.size());
  }

  void Begin(Mode m, bool with_trace) {
    mode = m;
    trace = with_trace;
    finished = false;
    returned = false;
    thumb_reported = false;
    violations.clear();
    accesses.clear();
    instructions = 0;
    FillJunk(layout.stack, map::kStackSize);
    for (int i = 0; i < 8; ++i) SetReg(kCalleeSavedRegs[i], kCalleeSaved[i]);
    SetReg(UC_ARM_REG_R12, 0xC0FFEE12);
    entry_sp = layout.entry_sp();
    SetReg(UC_ARM_REG_SP, entry_sp);
  }

  // Runs from `start` and returns the stop reason, empty for a proper end.
  std::string Run(uint32_t start, uint64_t limit) {
    const uc_err err = uc_emu_start(uc, start, layout.firmware_code + map::kFirmwareCodeSize - 4, 0, limit);
    if (err != UC_ERR_OK) {
      return std::string("emulation fault: ") + uc_strerror(err) + " at " + Hex(Reg(UC_ARM_REG_PC));
    }
    if (!finished) return "instruction limit of " + std::to_string(limit) + " reached at " + Hex(Reg(UC_ARM_REG_PC));
    return {};
  }

  static void CodeHook(uc_engine*, uint64_t address, uint32_t, void* user) { static_cast<State*>(user)->OnCode(address); }
  static void AccessHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    static_cast<State*>(user)->OnAccess(type, address, size, value);
  }
  static bool UnmappedHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    return static_cast<State*>(user)->OnUnmapped(type, address, size);
  }
};

uint8_t Machine::JunkByte(uint32_t address) {
  const uint8_t v = static_cast<uint8_t>((address * 0x9E3779B1u) >> 24);
  return v != 0 ? v : 0x5A;
}

Machine::Machine(const Image& image, uint32_t load_address, FirmwareConfig firmware)
    : state_(std::make_unique<State>(image, firmware.layout, load_address)) {
  State& s = *state_;
  if (load_address % 0x200 != 0) throw std::invalid_argument("load address must be 0x200-aligned");
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &s.uc) != UC_ERR_OK) throw std::runtime_error("uc_open failed");
  uc_ctl_set_cpu_model(s.uc, UC_CPU_ARM_CORTEX_A15);

  // The image's pages; bytes around the image in them are junk and not writable.
  const uint32_t first = load_address & ~(kPage - 1);
  const uint64_t last = (s.image_end + kPage - 1) & ~uint64_t{kPage - 1};
  const uint32_t span = static_cast<uint32_t>(last - first);
  if (uc_mem_map(s.uc, first, span, UC_PROT_ALL) != UC_ERR_OK) throw std::runtime_error("cannot map the image");
  s.FillJunk(first, span);
  std::vector<uint8_t> bytes = image.bytes;
  bytes.resize(image.size_of_image, 0);
  uc_mem_write(s.uc, load_address, bytes.data(), bytes.size());

  if (uc_mem_map(s.uc, s.layout.stack, map::kStackSize, UC_PROT_ALL) != UC_ERR_OK ||
      uc_mem_map(s.uc, s.layout.scratch, map::kScratchSize, UC_PROT_ALL) != UC_ERR_OK) {
    throw std::runtime_error("cannot map the stack and the scratch area");
  }
  s.FillJunk(s.layout.scratch, map::kScratchSize);

  s.firmware = new FakeFirmware(s.uc, firmware, load_address, image.size_of_image);
  s.firmware->Build();

  s.counts.assign(image.size_of_image / 4, 0);
  auto symbol = [&](const char* name) { return load_address + image.symbols.Address(name); };
  s.self_relocate = symbol("SelfRelocate");
  s.app_main = symbol("AppMain");
  s.saved_con_out = symbol("SavedConOut");
  s.saved_boot_services = symbol("SavedBootServices");
  s.saved_system_table = symbol("SavedSystemTable");

  // Every hook before the first run: hooks added later may miss translated code.
  uc_hook h;
  uc_hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&State::CodeHook), &s, 1, 0);
  s.hooks.push_back(h);
  uc_hook_add(s.uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&State::AccessHook), &s, 1, 0);
  s.hooks.push_back(h);
  uc_hook_add(s.uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&State::UnmappedHook), &s, 1, 0);
  s.hooks.push_back(h);
}

Machine::~Machine() {
  if (state_) {
    delete state_->firmware;
    if (state_->uc) uc_close(state_->uc);
  }
}

uint32_t Machine::load_address() const { return state_->load; }

uint32_t Machine::Symbol(std::string_view name) const { return state_->load + state_->image.symbols.Address(name); }

uint32_t Machine::LoadOptionsPointer() const {
  return state_->firmware->options_pointer();
}

RunResult Machine::RunImage(const RunOptions& options) {
  State& s = *state_;
  if (s.ran_image) throw std::logic_error("RunImage runs once per Machine");
  s.ran_image = true;
  s.Begin(Mode::Image, options.trace);
  s.writable = {{s.load, s.image_end}, {s.layout.stack, uint64_t{s.layout.stack} + map::kStackSize}};
  s.calls.clear();
  if (options.stack_profile) s.StartProfile();
  s.SetReg(UC_ARM_REG_R0, s.layout.image_handle);
  s.SetReg(UC_ARM_REG_R1, s.layout.system_table());
  s.SetReg(UC_ARM_REG_R2, 0xC0DE0002);
  s.SetReg(UC_ARM_REG_R3, 0xC0DE0003);
  s.SetReg(UC_ARM_REG_LR, s.layout.entry_return());

  RunResult r;
  r.stop_reason = s.Run(s.load + s.image.entry_point, options.instruction_limit);
  if (!s.returned && !s.exited && r.stop_reason.empty()) r.stop_reason = "the run ended neither by Exit nor by returning";
  r.calls = s.calls;
  r.exited = s.exited;
  r.exit_status = s.exit_status;
  r.returned = s.returned;
  r.return_value = s.return_value;
  r.violations = s.violations;
  r.instructions = s.instructions;
  r.accesses = std::move(s.accesses);
  for (const ElfSymbol& f : s.image.symbols.Functions()) {
    uint64_t n = 0;
    for (uint32_t a = f.value; a < f.value + f.size && a / 4 < s.counts.size(); a += 4) n += s.counts[a / 4];
    r.routine_instructions[f.name] = n;
  }
  if (s.profile) {
    StackProfile p;
    p.entry_sp = s.entry_sp;
    p.lowest_sp = s.lowest_sp;
    for (size_t f = 0; f < s.functions.size(); ++f) {
      if (s.frame_bytes[f] >= 0) p.routine_frame_bytes[s.functions[f].name] = static_cast<uint32_t>(s.frame_bytes[f]);
    }
    r.stack = p;
    s.profile = false;
  }
  s.mode = Mode::Idle;
  return r;
}

CallResult Machine::Call(uint32_t address, const std::vector<uint32_t>& args, uint64_t instruction_limit) {
  State& s = *state_;
  if (args.size() > 4) throw std::invalid_argument("at most four register arguments");
  s.Begin(Mode::Direct, true);
  s.writable = {{s.load, s.image_end},
                {s.layout.stack, uint64_t{s.layout.stack} + map::kStackSize},
                {s.layout.scratch, uint64_t{s.layout.scratch} + map::kScratchSize}};
  const int regs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
  for (int i = 0; i < 4; ++i) s.SetReg(regs[i], i < static_cast<int>(args.size()) ? args[i] : 0xC0DE0000u + i);
  s.SetReg(UC_ARM_REG_LR, s.layout.call_return());

  CallResult r;
  r.stop_reason = s.Run(address, instruction_limit);
  r.r0 = s.return_value;
  r.returned = s.returned;
  r.violations = s.violations;
  r.instructions = s.instructions;
  r.accesses = std::move(s.accesses);
  s.mode = Mode::Idle;
  return r;
}

void Machine::Write(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty() && uc_mem_write(state_->uc, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw std::runtime_error("cannot write at " + Hex(address));
  }
}

void Machine::Write32(uint32_t address, uint32_t value) {
  Write(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)});
}

std::vector<uint8_t> Machine::Read(uint32_t address, uint32_t size) const {
  std::vector<uint8_t> out(size);
  if (size != 0 && uc_mem_read(state_->uc, address, out.data(), size) != UC_ERR_OK) {
    throw std::runtime_error("cannot read at " + Hex(address));
  }
  return out;
}

uint32_t Machine::Read32(uint32_t address) const {
  const std::vector<uint8_t> b = Read(address, 4);
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

std::u16string Machine::ReadText(uint32_t address) const {
  std::u16string text;
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const std::vector<uint8_t> b = Read(address + 2 * i, 2);
    const char16_t unit = static_cast<char16_t>(b[0] | b[1] << 8);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

}  // namespace emu
