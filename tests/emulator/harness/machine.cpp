/*
 * Runs an image, or one routine of it, on Unicorn and checks its behaviour from hooks as it
 * executes. The constructor maps image, stack, scratch area and fake firmware; RunImage and Call
 * then reset the run with Begin, place arguments and a return address that is a trap, and start
 * the engine through Run. The hooks collect violations in State instead of throwing, and OnCode
 * hands firmware addresses to OnFirmware, which serves the call or ends the run. Begin must
 * precede the placing, since it refills the stack and sets the SP that placing counts from.
 */
#include "machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "fake_firmware.h"
#include "text.h"

namespace emu {

namespace {

constexpr uint64_t kPage = 0x1000;

// Half-open: `end` is the first address outside. An access must fit whole, so 8 bytes at end - 4
// do not count as held though they start inside.
struct Range {
  uint64_t begin;
  uint64_t end;
  bool Holds(uint64_t address, uint32_t size) const { return address >= begin && address + size <= end; }
};

// Decides which trap is the right one to return to, whether the firmware-only registers are
// checked, and whether accesses are recorded without being asked for.
enum class Mode { Idle, Image, Direct };

}  // namespace

// Holds the engine, the fake firmware and the record of the current run, and receives the
// emulator's hooks. It keeps a reference to the image, not a copy, so the image must outlive the
// Machine.
struct Machine::State final : Emulator::Client {
  const Image& image;
  const Arch& arch;
  uint64_t load;
  uint64_t image_end;
  uint32_t junk_seed = 0;
  std::unique_ptr<Emulator> own;  // when the thread's emulator was taken
  Emulator* emulator = nullptr;
  uc_engine* uc = nullptr;
  std::unique_ptr<FakeFirmware> firmware;

  Mode mode = Mode::Idle;
  bool ran_image = false;
  bool finished = false;  // the run or call has ended; ignore further hooks
  bool trace = false;
  std::vector<Range> writable;
  std::vector<std::string> violations;
  std::vector<emu::Call> calls;
  std::vector<MemoryAccess> accesses;
  // Indexed by RVA (pc - load). RunImage later sums the span of a symbol to get that routine's
  // instruction count.
  std::vector<uint64_t> counts;  // per image byte: instructions that start there
  uint64_t instructions = 0;
  uint64_t entry_sp = 0;   // SP on arrival at the entry point or routine, its return address pushed
  uint64_t return_sp = 0;  // SP once it has returned
  // The lowest stack byte the last instruction wrote: a write below SP once
  // that instruction is done could be lost to an interrupt.
  uint64_t stack_write = 0;
  // The instruction that made the write. It is kept because the check runs at the following
  // instruction, when PC has moved on.
  uint64_t stack_write_pc = 0;
  bool stack_written = false;
  bool state_reported = false;
  uint64_t self_relocate = 0, app_main = 0;
  uint64_t saved_con_out = 0, saved_boot_services = 0, saved_system_table = 0;
  bool saw_output = false;
  bool returned = false;
  uint64_t return_value = 0;
  bool exited = false;
  uint64_t exit_status = 0;
  bool instruction_reported = false;

  // Stack profile, only when asked: the routine owning each image word, and
  // a shadow of the routines in progress with the SP at each one's entry.
  bool profile = false;
  std::vector<ElfSymbol> functions;
  std::vector<int> owner;  // per image byte, an index into functions or -1
  // Pairs of an index into `functions` and the SP at that routine's first instruction, innermost
  // routine last.
  std::vector<std::pair<int, uint64_t>> shadow;
  std::vector<int64_t> frame_bytes;  // per function, -1 while never entered
  uint64_t lowest_sp = 0;
  uint64_t previous_pc = 0;
  uint32_t previous_size = 0;

  State(const Image& img, uint64_t load_address)
      : image(img), arch(*img.arch), load(load_address), image_end(load_address + img.size_of_image) {}

  // `v` starts at zero because a 32-bit register fills only its low half. The mask then cuts the
  // value to the CPU's word, so it compares equal to addresses computed here.
  uint64_t Reg(int reg) const {
    uint64_t v = 0;
    uc_reg_read(uc, reg, &v);
    return v & arch.WordMask();
  }
  void SetReg(int reg, uint64_t v) { uc_reg_write(uc, reg, &v); }
  // Reads one word of the CPU's width into the low bytes of `v`. With a 4-byte word the upper half
  // keeps its zeros.
  uint64_t ReadWordAt(uint64_t address) const {
    uint64_t v = 0;
    uc_mem_read(uc, address, &v, arch.word);
    return v;
  }
  // `finished` is set before the engine is told to stop, so that hooks still arriving are ignored
  // and Run can tell this end from a spent instruction limit.
  void Stop() {
    finished = true;
    uc_emu_stop(uc);
  }
  void Violation(std::string what) { violations.push_back(std::move(what)); }
  bool InImage(uint64_t pc) const { return pc >= load && pc < image_end; }
  bool InStack(uint64_t address) const { return firmware->layout().InStack(address); }

  // Argument `i` as a call passes it: in its register, or in its slot above
  // the return address (and the shadow space) at SP, counted from the first
  // argument the registers do not hold.
  uint64_t Argument(const std::vector<int>& registers, int i) const {
    if (static_cast<size_t>(i) < registers.size()) return Reg(registers[i]);
    // With 4 argument registers, 8-byte words, an 8-byte return address and 32 bytes of shadow
    // space, argument 4 is at SP + 8 + 32 + 0 = SP + 40. With no argument registers, 4-byte words
    // and no shadow space, argument 1 is at SP + 4 + 4 = SP + 8.
    const uint64_t slot = Reg(arch.sp) + arch.return_address_bytes + arch.shadow_space_bytes +
                          (i - registers.size()) * arch.word;
    if (!InStack(slot) || !InStack(slot + arch.word - 1)) return 0;  // past the stack's top: no argument there
    return ReadWordAt(slot);
  }
  void PlaceArgument(const std::vector<int>& registers, int i, uint64_t value) {
    // The stack form counts from entry_sp, which Begin sets, and starts just above the return
    // address. With 4-byte words, argument 1 goes to entry_sp + 8.
    if (!arch.stack_arguments) {
      SetReg(registers[i], value);
      return;
    }
    uc_mem_write(uc, entry_sp + arch.return_address_bytes + i * arch.word, &value, arch.word);
  }

  // Where SelfRelocate and AppMain must find SP: ImageEntry's frame below
  // the entry SP, or below where ImageEntry aligned it.
  uint64_t EntryFrameSp() const {
    if (!arch.entry_aligned_after) return entry_sp - arch.entry_frame_bytes;
    // Rounds down as an AND on SP does, so the alignment must be a power of two. An entry SP of
    // 0x1FFC with 8 bytes taken before a 16-byte alignment gives 0x1FF4, then 0x1FF0; the frame is
    // subtracted from that.
    const uint64_t aligned = (entry_sp - *arch.entry_aligned_after) & ~uint64_t{arch.call_sp_alignment - 1};
    return aligned - arch.entry_frame_bytes;
  }

  // Where a return goes: the link register, or the word a call pushed.
  uint64_t ReturnAddress() const { return arch.return_address_bytes ? ReadWordAt(Reg(arch.sp)) : Reg(arch.lr); }
  void PlaceReturnAddress(uint64_t address) {
    if (arch.return_address_bytes == 0) {
      SetReg(arch.lr, address);
      return;
    }
    uc_mem_write(uc, entry_sp, &address, arch.return_address_bytes);
  }

  // Reports at most once per run: a wrong state that lasts would otherwise be repeated at each
  // firmware call and again on return.
  void CheckState(const char* where) {
    if (arch.check_state == nullptr || state_reported) return;
    std::string what = arch.check_state(uc);
    if (what.empty()) return;
    state_reported = true;
    Violation(what + " " + where);
  }

  void CheckReturn() {
    // Begin loaded these registers with the same r.value, so any difference was made by the code
    // that ran. A direct call skips the firmware-only ones, which that check applies to the whole
    // image alone.
    for (const NamedRegister& r : arch.callee_saved) {
      if (r.firmware_only && mode == Mode::Direct) continue;
      const uint64_t v = Reg(r.reg);
      if (v != (r.value & arch.WordMask())) {
        Violation(std::string(r.name) + " is " + Hex(v) + " on return, was " + Hex(r.value & arch.WordMask()));
      }
    }
    const uint64_t sp = Reg(arch.sp);
    if (sp != return_sp) Violation("SP is " + Hex(sp) + " on return, not " + Hex(return_sp));
    CheckState("on return");
  }

  // Checked once the writing instruction is done, since a push writes
  // before it moves SP.
  void CheckStackWrite() {
    // OnCode calls this before looking at the next instruction, so SP is already what the writing
    // instruction left. A push that stores at SP - 8 and moves SP there passes, as the address
    // then equals SP. The final return is covered too, because the trap it lands on is itself an
    // instruction hook.
    if (!stack_written) return;
    stack_written = false;
    const uint64_t sp = Reg(arch.sp);
    if (stack_write < sp) {
      Violation("write below SP at " + Hex(stack_write) + " from " + Hex(stack_write_pc) + ", SP then " + Hex(sp));
    }
  }

  void CheckSavedReferences() {
    const MemoryLayout& p = firmware->layout();
    // Each saved pointer is read from the loaded image and compared with the object the fake
    // firmware passed or published, so a reference stored wrongly is named even if the output call
    // itself worked.
    const struct { uint64_t at; uint64_t want; const char* name; } refs[] = {
        {saved_con_out, p.con_out, "SavedConOut"},
        {saved_boot_services, p.boot_services(), "SavedBootServices"},
        {saved_system_table, p.system_table(), "SavedSystemTable"}};
    for (const auto& r : refs) {
      const uint64_t v = ReadWordAt(r.at);
      if (v != r.want) Violation(std::string(r.name) + " holds " + Hex(v) + " at the first OutputString, not " + Hex(r.want));
    }
  }

  void StartProfile() {
    profile = true;
    functions = image.symbols.Functions();
    // Marks image bytes by owner, -1 where no function symbol reaches. Symbol values are RVAs, so
    // they index directly; where two symbols overlap, the later one wins. It needs `counts` sized
    // and entry_sp set, hence its place after Begin.
    owner.assign(counts.size(), -1);
    for (size_t f = 0; f < functions.size(); ++f) {
      for (uint32_t a = functions[f].value; a < functions[f].value + functions[f].size && a < owner.size(); ++a) {
        owner[a] = static_cast<int>(f);
      }
    }
    frame_bytes.assign(functions.size(), -1);
    shadow.clear();
    lowest_sp = entry_sp;
    previous_pc = 0;
  }

  // A routine's first instruction reached from elsewhere, or by a call from
  // itself, is an entry; reaching another routine's body is a return to it.
  void ProfileStack(uint64_t pc, uint32_t size) {
    const uint64_t sp = Reg(arch.sp);
    if (sp < lowest_sp) lowest_sp = sp;
    const int f = owner[pc - load];
    const uint64_t after_previous = previous_pc + previous_size;
    previous_pc = pc;
    previous_size = size;
    if (f < 0) return;
    // A loop back to the routine's first instruction also lands at its start. What sets a
    // recursive call apart is the return address: it equals the address after the previous
    // instruction, and then a new shadow frame is pushed.
    const bool at_start = pc == load + functions[f].value;
    const bool from_itself = !shadow.empty() && shadow.back().first == f;
    if (at_start && (!from_itself || ReturnAddress() == after_previous)) {
      shadow.push_back({f, sp});
    } else {
      while (!shadow.empty() && shadow.back().first != f) shadow.pop_back();
      if (shadow.empty()) return;
    }
    // Only bytes between this routine's entry SP and the current SP count, so callees are left
    // out: their instructions belong to their own shadow frame. Entry at 0x1000 and SP now 0xFC0
    // gives 64. SP above the entry value would be negative and is taken as 0, which still marks
    // the routine as entered.
    const int64_t below = static_cast<int64_t>(shadow.back().second - sp);
    frame_bytes[f] = std::max(frame_bytes[f], std::max<int64_t>(below, 0));
  }

  // Called as an instruction is about to run. An address in the image is counted and checked, one
  // in the firmware's code is served as a call or a return, and any other ends the run.
  void OnCode(uint64_t pc, uint32_t size) override {
    if (finished) return;
    CheckStackWrite();
    ++instructions;
    if (InImage(pc)) {
      counts[pc - load]++;
      if (profile) ProfileStack(pc, size);
      // Stops asking after the first finding of a run, so a loop over one bad instruction yields a
      // single violation.
      if (!instruction_reported) {
        uint32_t instruction = 0;
        uc_mem_read(uc, pc, &instruction, 4);
        std::string what = arch.check_instruction(uc, pc, instruction);
        if (!what.empty()) {
          instruction_reported = true;
          Violation(std::move(what));
        }
      }
      // Compares SP at the first instruction of the two routines with what ImageEntry's frame
      // should leave. Direct calls are exempt, since they do not pass through ImageEntry.
      if (mode == Mode::Image && (pc == self_relocate || pc == app_main)) {
        const uint64_t sp = Reg(arch.sp);
        if (sp != EntryFrameSp()) {
          Violation(std::string(pc == self_relocate ? "SelfRelocate" : "AppMain") + " entered with SP " + Hex(sp) +
                    ", not " + Hex(EntryFrameSp()) + " for the entry SP " + Hex(entry_sp));
        }
      }
      return;
    }
    if (firmware->InCode(pc)) {
      OnFirmware(pc);
      return;
    }
    Violation("executing outside the image at " + Hex(pc));
    Stop();
  }

  void OnFirmware(uint64_t pc) {
    if (pc == firmware->entry_return() || pc == firmware->call_return()) {
      // The two sides must agree: an image run ends at entry_return and a direct call at
      // call_return. A direct call arriving at entry_return compares false with true and is
      // reported, yet its result is still recorded and the run stops.
      const bool expected = (mode == Mode::Image) == (pc == firmware->entry_return());
      if (!expected) Violation("returned to the wrong trap " + Hex(pc));
      returned = true;
      return_value = Reg(arch.result);
      CheckReturn();
      Stop();
      return;
    }
    uint64_t args[kCallArgs];
    for (int i = 0; i < kCallArgs; ++i) args[i] = Argument(arch.args, i);
    const uint64_t sp = Reg(arch.sp);
    emu::Call call;
    // The SP the caller had before the call pushed its return address, which is where the
    // alignment rule applies. A stub entered at 0x7FF8 with an 8-byte return address gives 0x8000,
    // aligned to 16.
    call.sp = sp + arch.return_address_bytes;
    if (call.sp % arch.call_sp_alignment != 0) {
      Violation("SP " + Hex(call.sp) + " not " + std::to_string(arch.call_sp_alignment) + "-byte aligned at a call of " +
                Hex(pc) + (arch.return_address_bytes ? " (SP " + Hex(sp) + " at the stub)" : ""));
    }
    CheckState("at a firmware call");
    if (exited) Violation("firmware called again after Exit came back");
    uint64_t result = 0;
    const FakeFirmware::Outcome outcome = firmware->Serve(pc, args, call, result, violations);
    // A trap leaves before the call is recorded and before any result is set; EndRun below leaves
    // after recording it, so an Exit that ends the run still appears in `calls`.
    if (outcome == FakeFirmware::Outcome::Trap) {
      Stop();
      return;
    }
    if (call.service == Service::OutputString && !saw_output) {
      saw_output = true;
      CheckSavedReferences();
    }
    if (call.service == Service::Exit) {
      // Set even if the service then returns to the image, which is how a later firmware call is
      // recognised as coming after Exit. The status is Exit's second argument.
      exited = true;
      exit_status = args[1];
    }
    calls.push_back(call);
    if (outcome == FakeFirmware::Outcome::EndRun) {
      Stop();
      return;
    }
    SetReg(arch.result, result);
    // Overwrites what a real callee may destroy, so code that keeps a value in such a register
    // across a call goes visibly wrong.
    for (const NamedRegister& r : arch.clobbered_by_calls) SetReg(r.reg, r.value);
    // The shadow space, and the slots of the arguments the callee takes
    // beyond the argument registers.
    const uint32_t words = ArgumentWords(call.service, arch.word);
    const uint32_t registers = static_cast<uint32_t>(arch.args.size());
    // The callee owns this area and may change it. With 32 bytes of shadow space, 4 argument
    // registers, 8-byte words and a service taking 5 words, that is 32 + 8 = 40 bytes. Both ends
    // are tested against the stack before the junk is written.
    const uint32_t owned = arch.shadow_space_bytes + (words > registers ? (words - registers) * arch.word : 0);
    if (owned != 0 && InStack(call.sp) && InStack(call.sp + owned - 1)) {
      const std::vector<uint8_t> junk(owned, 0xA5);
      uc_mem_write(uc, call.sp, junk.data(), junk.size());
    }
    if (!arch.stub_returns) SetReg(arch.pc, Reg(arch.lr));  // on ARM bit 0 selects Thumb, as BX would
  }

  void OnAccess(uc_mem_type type, uint64_t address, int size, int64_t value) override {
    if (finished) return;
    const bool write = type == UC_MEM_WRITE;
    const uint64_t pc = Reg(arch.pc);
    if (trace || mode == Mode::Direct) {
      // Keeps the bytes actually stored: a 2-byte write is masked with 0xFFFF. Sizes of 8 and up
      // are handled apart because shifting a 64-bit value by 64 is undefined.
      const uint64_t mask = size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
      accesses.push_back({address, static_cast<uint32_t>(size), write, write ? static_cast<uint64_t>(value) & mask : 0, pc});
    }
    // The image is built to keep every access aligned, whatever the core
    // would allow; firmware buffers such as odd load options test it.
    if (address % size != 0) {
      Violation("unaligned " + std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " + Hex(address) +
                " from " + Hex(pc));
    }
    if (write) {
      // One instruction may store several words, so the lowest address is kept for CheckStackWrite
      // to compare with SP.
      if (InStack(address) && (!stack_written || address < stack_write)) {
        stack_write = address;
        stack_write_pc = pc;
        stack_written = true;
      }
      bool allowed = false;
      for (const Range& r : writable) allowed = allowed || r.Holds(address, size);
      if (!allowed) {
        const bool firmware_memory = firmware->Owns(address);
        Violation(std::string(firmware_memory ? "write into firmware memory" : "write outside the image and the stack") +
                  " at " + Hex(address) + " (" + std::to_string(size) + " bytes) from " + Hex(pc));
      }
      return;
    }
    // A read that begins in the options region must lie wholly between the options pointer and the
    // readable end; the rest of the region is mapped, so the engine alone would let it pass.
    if (address >= firmware->options_region_begin() && address < firmware->options_region_end()) {
      if (address < firmware->options_pointer() || address + size > firmware->options_readable_end()) {
        Violation("read of load options at " + Hex(address) + " outside [" + Hex(firmware->options_pointer()) +
                  ", +LoadOptionsSize) from " + Hex(pc));
      }
    }
  }

  // Unicorn enforces the rights of the image's pages (Image::regions): the
  // write or fetch does not happen, and the run ends there, as on a
  // firmware that maps them so.
  void OnProtected(uc_mem_type type, uint64_t address, int size) override {
    const bool fetch = type == UC_MEM_FETCH_PROT;
    std::string what = fetch ? "instruction fetch from non-executable memory at " + Hex(address)
                             : std::string(type == UC_MEM_WRITE_PROT ? "write to read-only memory" : "read of unreadable memory") +
                                   " at " + Hex(address) + " (" + std::to_string(size) + " bytes)";
    // RegionAt throws for an RVA outside the image, so the region is looked up only after this
    // test.
    if (InImage(address)) {
      const ImageRegion& r = image.RegionAt(static_cast<uint32_t>(address - load));
      what += ", the image's " + r.name + " (" + RightsText(r.rights) + ")";
    }
    if (!fetch) what += " from " + Hex(Reg(arch.pc));
    Violation(what);
    finished = true;
  }

  bool OnUnmapped(uc_mem_type type, uint64_t address, int size) override {
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "fetch" : type == UC_MEM_WRITE_UNMAPPED ? "write" : "read";
    std::string where;
    if (address >= firmware->options_region_end() && address < firmware->options_region_end() + kPage) {
      where = " (past the load options)";
    }
    Violation(std::string("unmapped ") + what + " at " + Hex(address) + " (" + std::to_string(size) + " bytes)" + where +
              " from " + Hex(Reg(arch.pc)));
    // Marks the run as over, and false tells Unicorn the access was not repaired, so it ends with
    // an error that Run turns into the stop reason.
    finished = true;
    return false;
  }

  void FillJunk(uint64_t begin, uint64_t size) {
    // The junk depends on address and seed alone, which lets JunkByte tell a test what a byte held
    // without keeping a copy.
    const std::vector<uint8_t> junk = Junk(begin, size, junk_seed);
    uc_mem_write(uc, begin, junk.data(), junk.size());
  }

  // `skew`: SP this many bytes below the aligned entry SP at the call.
  void Begin(Mode m, bool with_trace, uint32_t skew) {
    mode = m;
    trace = with_trace;
    finished = false;
    returned = false;
    instruction_reported = false;
    state_reported = false;
    stack_written = false;
    violations.clear();
    accesses.clear();
    instructions = 0;
    // The stack is refilled for each run so that nothing left by an earlier one can be read as if
    // it were set up. The scratch area is not touched, so data a test wrote there is still present
    // for the call.
    FillJunk(firmware->layout().stack, map::kStackSize);
    for (const NamedRegister& r : arch.callee_saved) SetReg(r.reg, r.value);
    for (const NamedRegister& r : arch.scratch) SetReg(r.reg, r.value);
    if (arch.seed_state != nullptr) arch.seed_state(uc);
    // return_sp is where SP must be after the return, entry_sp where it is on arrival. A top of
    // 0x8000 with no skew and an 8-byte return address gives 0x8000 and 0x7FF8; where a link
    // register is used the two are equal.
    return_sp = firmware->layout().entry_sp() - skew;
    entry_sp = return_sp - arch.return_address_bytes;
    SetReg(arch.sp, entry_sp);
  }

  // Runs from `start` and returns the stop reason, empty for a proper end.
  std::string Run(uint64_t start, uint64_t limit) {
    const uint64_t until = firmware->layout().firmware_code + map::kFirmwareCodeSize - 4;
    // The engine requires an end address, but the runs are meant to end through `finished`. The 0
    // means no time limit. Unicorn returns UC_ERR_OK both when a hook stopped it and when the
    // count ran out, so `finished` decides which it was.
    const uc_err err = uc_emu_start(uc, start, until, 0, limit);
    if (err != UC_ERR_OK) return std::string("emulation fault: ") + uc_strerror(err) + " at " + Hex(Reg(arch.pc));
    if (!finished) return "instruction limit of " + std::to_string(limit) + " reached at " + Hex(Reg(arch.pc));
    return {};
  }
};

uint8_t Machine::JunkByte(uint64_t address) const { return emu::JunkByte(address, state_->junk_seed); }

Machine::Machine(const Image& image, uint64_t load_address, FirmwareConfig firmware)
    : Machine(Emulator::ThreadsFree(*image.arch), image, load_address, std::move(firmware)) {}

Machine::Machine(Emulator& emulator, const Image& image, uint64_t load_address, FirmwareConfig firmware)
    : Machine(&emulator, image, load_address, std::move(firmware)) {}

Machine::Machine(Emulator* emulator, const Image& image, uint64_t load_address, FirmwareConfig firmware)
    : state_(std::make_unique<State>(image, load_address)) {
  // The arguments are checked before Attach, so a rejected load address, skew or emulator leaves
  // no machine attached.
  State& s = *state_;
  if (load_address % image.LoadAlignment() != 0) {
    throw std::invalid_argument("load address must be a multiple of " + Hex(image.LoadAlignment()) +
                                " (the image's SectionAlignment, 0x200 at least)");
  }
  if (s.image_end > s.arch.address_end) {
    throw std::invalid_argument("the image does not fit below the top of the address space");
  }
  const uint32_t skew = firmware.layout.entry_sp_skew;
  // With an entry alignment of 4 and a call alignment of 16, the skews accepted are 0, 4, 8 and
  // 12.
  if (skew % s.arch.entry_sp_alignment != 0 || skew >= s.arch.call_sp_alignment) {
    throw std::invalid_argument("no firmware of this CPU enters the image with SP skewed by " +
                                std::to_string(skew));
  }
  // A null pointer means the thread's emulator was not free, so this machine creates one and owns
  // it through State.
  if (emulator == nullptr) {
    s.own = std::make_unique<Emulator>(s.arch);
    emulator = s.own.get();
  }
  // Compares addresses, not contents: both sides must refer to the same Arch object.
  if (&emulator->arch() != &s.arch) throw std::invalid_argument("an emulator of another CPU");
  emulator->Attach(&s);
  s.emulator = emulator;
  s.junk_seed = firmware.junk_seed;
  s.uc = emulator->uc();

  // The image's pages, each part with its rights; bytes around the image in
  // them (where it is loaded off a page) are junk and not writable.
  for (const ImageRegion& r : image.regions) {
    // Rounds out to whole pages. A region [0, 0x3400) loaded at 0x10200 spans 0x10200 to 0x13600
    // and maps 0x10000 to 0x14000.
    const uint64_t first = (load_address + r.begin) & ~(kPage - 1);
    const uint64_t last = (load_address + r.end + kPage - 1) & ~(kPage - 1);
    emulator->Map(first, last - first, r.rights);
    s.FillJunk(first, last - first);
  }
  // Follows the junk, which covers the whole pages and would otherwise overwrite the image.
  uc_mem_write(s.uc, load_address, image.memory.data(), image.memory.size());

  const MemoryLayout& l = firmware.layout;
  emulator->Map(l.stack, map::kStackSize);
  emulator->Map(l.scratch, map::kScratchSize);
  s.FillJunk(l.stack, map::kStackSize);
  s.FillJunk(l.scratch, map::kScratchSize);

  s.firmware = std::make_unique<FakeFirmware>(*emulator, s.arch, firmware, image, load_address);
  s.firmware->Build();
  emulator->FinishMapping();

  s.counts.assign(image.size_of_image, 0);
  auto symbol = [&](const char* name) { return load_address + image.symbols.Address(name); };
  s.self_relocate = symbol("SelfRelocate");
  // What ImageEntry calls: AppMain, or in a probe linked with --wrap=AppMain
  // the wrapper, which calls AppMain itself.
  s.app_main = symbol(image.symbols.Find("__wrap_AppMain") ? "__wrap_AppMain" : "AppMain");
  s.saved_con_out = symbol("SavedConOut");
  s.saved_boot_services = symbol("SavedBootServices");
  s.saved_system_table = symbol("SavedSystemTable");
}

Machine::~Machine() {
  // Runs while State still exists, so the emulator lets go of its client before that client is
  // destroyed.
  if (state_ && state_->emulator) state_->emulator->Detach();
}

const Arch& Machine::arch() const { return state_->arch; }
const MemoryLayout& Machine::layout() const { return state_->firmware->layout(); }
uint64_t Machine::load_address() const { return state_->load; }
uint64_t Machine::Symbol(std::string_view name) const { return state_->load + state_->image.symbols.Address(name); }
uint64_t Machine::LoadOptionsPointer() const { return state_->firmware->options_pointer(); }

RunResult Machine::RunImage(const RunOptions& options) {
  State& s = *state_;
  if (s.ran_image) throw std::logic_error("RunImage runs once per Machine");
  s.ran_image = true;
  const MemoryLayout& p = s.firmware->layout();
  s.Begin(Mode::Image, options.trace, p.entry_sp_skew);
  // The scratch area is absent, unlike in Call, so an image that writes there is reported. Page
  // rights inside the image are enforced by the engine separately.
  s.writable = {{s.load, s.image_end}, {p.stack, p.stack + map::kStackSize}};
  s.calls.clear();
  if (options.stack_profile) s.StartProfile();
  s.PlaceArgument(s.arch.args, 0, p.image_handle);
  s.PlaceArgument(s.arch.args, 1, p.system_table());
  if (!s.arch.stack_arguments) {  // junk in the other argument registers; the stack holds junk already
    s.SetReg(s.arch.args[2], 0xC0DE0002);
    s.SetReg(s.arch.args[3], 0xC0DE0003);
  }
  s.PlaceReturnAddress(s.firmware->entry_return());

  RunResult r;
  r.arch = &s.arch;
  r.layout = p;
  r.stop_reason = s.Run(s.load + s.image.entry_point, options.instruction_limit);
  // A firmware trap or a jump outside the image stops with `finished` set, and Run then gives no
  // reason; this supplies one.
  if (!s.returned && !s.exited && r.stop_reason.empty()) r.stop_reason = "the run ended neither by Exit nor by returning";
  r.calls = s.calls;
  r.exited = s.exited;
  r.exit_status = s.exit_status;
  r.returned = s.returned;
  r.return_value = s.return_value;
  r.violations = s.violations;
  r.open_events = s.firmware->OpenEvents();
  r.instructions = s.instructions;
  r.accesses = std::move(s.accesses);
  for (const ElfSymbol& f : s.image.symbols.Functions()) {
    uint64_t n = 0;
    for (uint32_t a = f.value; a < f.value + f.size && a < s.counts.size(); ++a) n += s.counts[a];
    r.routine_instructions[f.name] = n;
  }
  if (s.profile) {
    StackProfile prof;
    prof.entry_sp = s.entry_sp;
    prof.lowest_sp = s.lowest_sp;
    for (size_t f = 0; f < s.functions.size(); ++f) {
      // Routines never entered still hold -1 and are left out, so a 0 in the result means entered
      // without using stack.
      if (s.frame_bytes[f] >= 0) prof.routine_frame_bytes[s.functions[f].name] = static_cast<uint32_t>(s.frame_bytes[f]);
    }
    r.stack = prof;
    s.profile = false;
  }
  s.mode = Mode::Idle;
  return r;
}

CallResult Machine::Call(uint64_t address, const std::vector<uint64_t>& args, uint64_t instruction_limit) {
  State& s = *state_;
  if (args.size() > 4) throw std::invalid_argument("at most four arguments");
  s.Begin(Mode::Direct, true, 0);
  const MemoryLayout& l = s.firmware->layout();
  s.writable = {{s.load, s.image_end}, {l.stack, l.stack + map::kStackSize}, {l.scratch, l.scratch + map::kScratchSize}};
  for (int i = 0; i < 4; ++i) {
    // Arguments the caller left out get recognisable junk, 0xC0DE0002 for the third, so a routine
    // reading more than it was given does not find zeros.
    s.PlaceArgument(s.arch.routine_args, i, i < static_cast<int>(args.size()) ? args[i] : 0xC0DE0000u + i);
  }
  s.PlaceReturnAddress(s.firmware->call_return());

  CallResult r;
  r.stop_reason = s.Run(address, instruction_limit);
  r.return_value = s.return_value;
  r.returned = s.returned;
  r.violations = s.violations;
  r.instructions = s.instructions;
  r.accesses = std::move(s.accesses);
  s.mode = Mode::Idle;
  return r;
}

void Machine::Write(uint64_t address, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty() && uc_mem_write(state_->uc, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    throw std::runtime_error("cannot write at " + Hex(address));
  }
}

void Machine::WriteWord(uint64_t address, uint64_t value) {
  std::vector<uint8_t> b(state_->arch.word);
  // Little-endian, in the image's width: on a 4-byte word the upper half of `value` is dropped.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  Write(address, b);
}

void Machine::Write32(uint64_t address, uint32_t value) {
  Write(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)});
}

std::vector<uint8_t> Machine::Read(uint64_t address, uint32_t size) const {
  std::vector<uint8_t> out(size);
  if (size != 0 && uc_mem_read(state_->uc, address, out.data(), size) != UC_ERR_OK) {
    throw std::runtime_error("cannot read at " + Hex(address));
  }
  return out;
}

uint32_t Machine::Read32(uint64_t address) const {
  const std::vector<uint8_t> b = Read(address, 4);
  // The top byte is widened first, because shifting an int left by 24 could reach its sign bit.
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

uint64_t Machine::ReadWord(uint64_t address) const {
  const std::vector<uint8_t> b = Read(address, state_->arch.word);
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

std::vector<uint64_t> Machine::Registers() const {
  std::vector<uint64_t> out;
  for (int reg : state_->arch.registers) {
    uint64_t v = 0;
    uc_reg_read(state_->uc, reg, &v);
    out.push_back(v);
  }
  return out;
}

std::u16string Machine::ReadText(uint64_t address) const {
  std::u16string text;
  // The bound of 65536 units ends the loop when no NUL is found; running into unmapped memory
  // throws from Read before that.
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const std::vector<uint8_t> b = Read(address + 2 * i, 2);
    const char16_t unit = static_cast<char16_t>(b[0] | b[1] << 8);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

}  // namespace emu
