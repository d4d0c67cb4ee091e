// What differs between the CPUs the harness runs the image on: registers,
// calling convention, the firmware stub instruction, the invariants checked
// on every image instruction. Each machine of the description has its CPU
// in a small file, arch_<folder>.cpp, defining arches::<key>(); machines.cpp
// adds what the machine's entry says (word width, relocation types, load
// places) and finds it by key and by the image's PE Machine field.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory_map.h"

namespace emu {

struct NamedRegister {
  int reg;
  const char* name;
  uint64_t value;  // a distinct value placed before each run, to see it kept
  // Kept for the firmware only: the image's own routines, called directly,
  // follow a convention that may change it (rdi and rsi under System V).
  bool firmware_only = false;
};

// One place the tests load the image at, whether the firmware then lies
// above 4 GiB (map::kHigh rather than map::kLow), and how far below a
// 16-byte boundary SP lies as the firmware calls the entry point
// (MemoryLayout::entry_sp_skew): 0 but on IA32.
struct LoadPlace {
  uint64_t address;
  bool firmware_high;
  uint32_t entry_sp_skew;
  MemoryLayout Layout() const {
    MemoryLayout l = firmware_high ? map::kHigh : map::kLow;
    l.entry_sp_skew = entry_sp_skew;
    return l;
  }
};

struct Arch {
  // From the machine's entry (machines/<key>.mk), filled in by machines.cpp:
  // the CPU files leave them out.
  const char* name = nullptr;  // the machine's key: test names and messages
  uint32_t word = 0;           // bytes in a pointer, UINTN and EFI_STATUS (uintn_bits)
  // What SelfRelocate reads: Elf32_Rel records with Elf32_Dyn, or
  // Elf64_Rela with Elf64_Dyn (relocation_form); this machine's relative
  // relocation type and an absolute one it must pass over.
  bool rela = false;
  uint64_t relative_relocation = 0, absolute_relocation = 0;
  // Where the suites load the classic images: low, not page-aligned, high
  // (where EDK2 put it with the most RAM it booted with), and any more the
  // entry names. A 64-bit CPU has the firmware above 4 GiB in all but the
  // first, so that a pointer cut to 32 bits shows. The NX images' places
  // are derived from these (LoadPlacesFor).
  std::vector<LoadPlace> load_places = {};
  // Where make bench runs the image, for a page where EDK2 put a small one
  // (the counts do not depend on it).
  uint64_t bench_load_address = 0;

  // The CPU's own, from arch_<folder>.cpp.
  uint64_t address_end = 0;  // the first address the CPU cannot reach, for the image and firmware
  uc_arch unicorn_arch;
  uc_mode unicorn_mode;
  int cpu_model;
  int pc, sp;
  int lr;  // the link register; unused where a call pushes its return address
  // A call's return address on the stack: its bytes (0 where a link
  // register holds it). SP is aligned before the call pushes it.
  uint32_t return_address_bytes;
  // Firmware argument registers in order, for the entry point too; the
  // arguments after them lie on the stack, above the return address and
  // the shadow space.
  std::vector<int> args;
  int result;             // the result register
  std::vector<int> routine_args;  // argument registers of the image's own routines, for direct calls
  // cdecl (IA32): every argument in a word slot above the return address, at
  // the entry point, at the firmware and in direct calls; `args` and
  // `routine_args` are then empty.
  bool stack_arguments;
  std::vector<NamedRegister> callee_saved;  // must be as given when the entry point returns
  std::vector<NamedRegister> scratch;       // junk in the other registers at entry
  // Given junk when a firmware call returns, as a real one may leave them.
  std::vector<NamedRegister> clobbered_by_calls;
  // Bytes above the return address that a firmware function owns and may
  // overwrite (the x64 shadow space): junk is written there at every call,
  // as it is over the argument slots of a call with stack arguments.
  uint32_t shadow_space_bytes;
  uint32_t call_sp_alignment;  // SP alignment at every firmware call, before any return address is pushed
  // What the firmware promises of SP as it calls the entry point:
  // call_sp_alignment, but only 4 on IA32, where the image aligns SP itself.
  uint32_t entry_sp_alignment;
  // A BOOLEAN argument's defined bits: the whole word where the convention
  // widens it, else the low byte (the bits above it unspecified).
  uint64_t boolean_mask;
  // How far SP lies below its value on arrival at the entry point when
  // SelfRelocate and AppMain are entered: ImageEntry's frame, and the call's
  // return address where it is pushed.
  uint32_t entry_frame_bytes;
  // Where ImageEntry aligns SP down to call_sp_alignment itself (IA32), the
  // bytes it pushes before that: entry_frame_bytes then counts from the
  // aligned SP.
  std::optional<uint32_t> entry_aligned_after;
  uint32_t stub_instruction;  // fills the firmware code page
  bool stub_returns;          // executing the stub returns to the caller
  // Checks one image instruction before it runs: the text of a violation,
  // or empty.
  std::string (*check_instruction)(uc_engine* uc, uint64_t pc, uint32_t instruction);
  // Optional: state beyond the named registers (such as vector registers)
  // seeded before each run and checked at every firmware call and at the
  // return: the text of a violation, or empty.
  void (*seed_state)(uc_engine* uc);
  std::string (*check_state)(uc_engine* uc);

  // Every general register, SP, PC and the flags: a machine's CPU state as
  // tests compare it.
  std::vector<int> registers;

  // The SP skews the load places enter the image with, place by place in
  // turn (MemoryLayout::entry_sp_skew), and the one EDK2 entered it with,
  // for make bench.
  std::vector<uint32_t> entry_sp_skews = {0};
  uint32_t edk2_entry_sp_skew = 0;

  // An EFI_STATUS written with the error bit in bit 63, as the tests spell
  // them, in this architecture's width (the error bit is the top bit of UINTN).
  uint64_t Status(uint64_t status) const;
  uint64_t WordMask() const { return word == 8 ? ~uint64_t{0} : 0xFFFFFFFFu; }
};

}  // namespace emu
