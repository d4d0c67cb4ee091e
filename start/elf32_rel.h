// REL records in ELF32, and what SelfRelocate does with them: the addend
// is the target word itself, so a relative entry adds the load base to the
// word in place. Included by start/self_relocate.cpp where the machine's
// entry names this form (the build's ELF_RECORDS), after its RelativeType.
#pragma once

#include "firmware/efi_abi.h"

constexpr INT32 DT_REL = 17;
constexpr INT32 DT_RELSZ = 18;
constexpr INT32 DT_RELENT = 19;

struct Elf32_Dyn {
  INT32 d_tag;
  UINT32 d_val;
};
static_assert(sizeof(Elf32_Dyn) == 8);

struct Elf32_Rel {
  UINT32 r_offset;
  UINT32 r_info;
};
static_assert(sizeof(Elf32_Rel) == 8);

// What SelfRelocate reads, under the names it reads them by.
using ElfDynamic = Elf32_Dyn;
using ElfRelocation = Elf32_Rel;
constexpr INTN RelocationTableTag = DT_REL;
constexpr INTN RelocationTableSizeTag = DT_RELSZ;
constexpr INTN RelocationEntrySizeTag = DT_RELENT;

// The type sits in r_info's low 8 bits; the symbol index above is not used.
[[gnu::always_inline]] inline bool IsRelative(const ElfRelocation &Rel) {
  return (Rel.r_info & 0xFF) == RelativeType;
}

// REL: the word holds the addend, so the load base is added in place.
[[gnu::always_inline]] inline UINTN RelocatedWord(UINTN LoadBase,
                                                  [[maybe_unused]] const ElfRelocation &Rel,
                                                  UINTN Word) {
  return Word + LoadBase;
}
