#include "start/self_relocate.h"

#include "firmware/efi_status.h"

namespace {

constexpr INT32 DT_NULL = 0;
constexpr INT32 DT_REL = 17;
constexpr INT32 DT_RELSZ = 18;
constexpr INT32 DT_RELENT = 19;
constexpr UINT32 R_ARM_RELATIVE = 23;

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

}  // namespace

extern "C" EFI_STATUS SelfRelocate(UINTN LoadBase, const void *DynamicSection) {
  UINTN TableAddress = 0;
  UINTN TableSize = 0;
  UINTN EntrySize = 0;

  // Last occurrence of a tag wins; nothing past the first DT_NULL is read.
  // Each tag and value is read once.
  const Elf32_Dyn *Entry = static_cast<const Elf32_Dyn *>(DynamicSection);
  for (INT32 Tag; (Tag = Entry->d_tag) != DT_NULL; ++Entry) {
    const UINTN Value = Entry->d_val;
    if (Tag == DT_RELSZ) {
      TableSize = Value;
    } else if (Tag == DT_RELENT) {
      EntrySize = Value;
    } else if (Tag == DT_REL) {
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
  for (UINTN Remaining = TableSize; static_cast<INT32>(Remaining) > 0;) {
    Remaining -= EntrySize;
    const Elf32_Rel *Rel = reinterpret_cast<const Elf32_Rel *>(TableAddress);
    if ((Rel->r_info & 0xFF) == R_ARM_RELATIVE) {
      UINTN *Target = reinterpret_cast<UINTN *>(LoadBase + Rel->r_offset);
      *Target += LoadBase;
    }
    TableAddress += EntrySize;
  }
  return EFI_SUCCESS;
}
