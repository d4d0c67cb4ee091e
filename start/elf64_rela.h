// RELA records in ELF64, and what SelfRelocate does with them. Included by
// start/self_relocate.cpp where the machine's entry names this form (the
// build's ELF_RECORDS), after its RelativeType.
#pragma once

#include "firmware/efi_abi.h"

constexpr INT64 DT_RELA = 7;
constexpr INT64 DT_RELASZ = 8;
constexpr INT64 DT_RELAENT = 9;

struct Elf64_Dyn {
  INT64 d_tag;
  UINT64 d_val;
};
static_assert(sizeof(Elf64_Dyn) == 16);

struct Elf64_Rela {
  UINT64 r_offset;
  UINT64 r_info;
  INT64 r_addend;
};
static_assert(sizeof(Elf64_Rela) == 24);

// What SelfRelocate reads, under the names it reads them by.
using ElfDynamic = Elf64_Dyn;
using ElfRelocation = Elf64_Rela;
constexpr INTN RelocationTableTag = DT_RELA;
constexpr INTN RelocationTableSizeTag = DT_RELASZ;
constexpr INTN RelocationEntrySizeTag = DT_RELAENT;

// The type sits in r_info's low 32 bits; the symbol index above is not used.
[[gnu::always_inline]] inline bool IsRelative(const ElfRelocation &Rela) {
  return (Rela.r_info & 0xFFFFFFFF) == RelativeType;
}

// RELA: the addend is in the record, and the word's old content plays no
// part. The word is stored, not added to, since GNU ld also writes the
// addend into it and ld.lld leaves 0 there.
[[gnu::always_inline]] inline UINTN RelocatedWord(UINTN LoadBase, const ElfRelocation &Rela,
                                                  [[maybe_unused]] UINTN Word) {
  return LoadBase + static_cast<UINTN>(Rela.r_addend);
}
