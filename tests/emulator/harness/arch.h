// What differs between the CPUs the harness runs the image on: registers,
// calling convention, word width, the firmware stub instruction and the
// invariants checked on every image instruction. One small file per
// architecture defines its description; the image's PE Machine field picks it.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct NamedRegister {
  int reg;
  const char* name;
  uint64_t value;  // a distinct value placed before each run, to see it kept
};

struct Arch {
  const char* name;     // "arm", "aarch64": test names and messages
  uint16_t pe_machine;  // 0x01C2, 0xAA64
  uint32_t word;        // bytes in a pointer, UINTN and EFI_STATUS
  uc_arch unicorn_arch;
  uc_mode unicorn_mode;
  int cpu_model;
  int pc, sp, lr;
  std::vector<int> args;  // argument registers in order; args[0] carries the result
  std::vector<NamedRegister> callee_saved;  // must be as given when the entry point returns
  std::vector<NamedRegister> scratch;       // junk in the other registers at entry
  uint32_t call_sp_alignment;  // SP alignment at every firmware call
  // A BOOLEAN argument's defined bits: AAPCS32 widens it to a word, AAPCS64
  // leaves the bits above the low byte unspecified.
  uint64_t boolean_mask;
  // How far ImageEntry's frame takes SP before SelfRelocate and AppMain.
  uint32_t entry_frame_bytes;
  uint32_t stub_instruction;  // fills the firmware code page
  bool stub_returns;          // executing the stub returns to the caller
  // Checks one image instruction before it runs: the text of a violation,
  // or empty.
  std::string (*check_instruction)(uc_engine* uc, uint64_t pc, uint32_t instruction);

  // An EFI_STATUS written with the error bit in bit 63, as the tests spell
  // them, in this architecture's width (the error bit is the top bit of UINTN).
  uint64_t Status(uint64_t status) const;
  uint64_t WordMask() const { return word == 8 ? ~uint64_t{0} : 0xFFFFFFFFu; }
};

const Arch& ArmArch();
const Arch& Aarch64Arch();
// The architecture for a PE Machine value; throws for any other.
const Arch& ArchForMachine(uint16_t pe_machine);

}  // namespace emu
