#include "start/self_relocate.h"

#include "firmware/efi_status.h"

// The machine's one relative relocation type, its entry's relocation_type.
constexpr UINT32 RelativeType = RELATIVE_RELOCATION_TYPE;
// The record layouts, the three tags, which entries are relative and what
// their target word becomes: start/elf<bits>_<form>.h, which the build names
// from the entry's width and relocation_form (REL or RELA).
#include ELF_RECORDS

namespace {

constexpr INTN DT_NULL = 0;

}  // namespace

extern "C" EFI_STATUS SelfRelocate(UINTN LoadBase, const void *DynamicSection) {
  UINTN TableAddress = 0;
  UINTN TableSize = 0;
  UINTN EntrySize = 0;

  // Last occurrence of a tag wins; nothing past the first DT_NULL is read.
  // Each tag and value is read once.
  const ElfDynamic *Entry = static_cast<const ElfDynamic *>(DynamicSection);
  for (INTN Tag; (Tag = Entry->d_tag) != DT_NULL; ++Entry) {
    const UINTN Value = Entry->d_val;
    if (Tag == RelocationTableSizeTag) {
      TableSize = Value;
    } else if (Tag == RelocationEntrySizeTag) {
      EntrySize = Value;
    } else if (Tag == RelocationTableTag) {
      TableAddress = LoadBase + Value;
    }
  }

  if (TableAddress == 0 && EntrySize == 0) {
    return EFI_SUCCESS;
  }
  if (TableAddress == 0 || EntrySize == 0) {
    return EFI_LOAD_ERROR;
  }

  // The count is read as signed so that a size with its top bit set applies
  // nothing; it is kept unsigned so that lowering it can never overflow.
  for (UINTN Remaining = TableSize; static_cast<INTN>(Remaining) > 0;) {
    Remaining -= EntrySize;
    const ElfRelocation *Rel = reinterpret_cast<const ElfRelocation *>(TableAddress);
    if (IsRelative(*Rel)) {
      UINTN *Target = reinterpret_cast<UINTN *>(LoadBase + Rel->r_offset);
      *Target = RelocatedWord(LoadBase, *Rel, *Target);
    }
    TableAddress += EntrySize;
  }
  return EFI_SUCCESS;
}
