#include "arch.h"

#include <stdexcept>

namespace emu {

uint64_t Arch::Status(uint64_t status) const {
  if (word == 8) return status;
  const uint64_t error = status >> 63 | (status >> 31 & 1);
  return (status & 0x7FFFFFFFu) | error << 31;
}

const Arch& ArchForMachine(uint16_t pe_machine) {
  if (pe_machine == ArmArch().pe_machine) return ArmArch();
  if (pe_machine == Aarch64Arch().pe_machine) return Aarch64Arch();
  if (pe_machine == X86_64Arch().pe_machine) return X86_64Arch();
  throw std::runtime_error("no emulator for PE machine " + std::to_string(pe_machine));
}

}  // namespace emu
