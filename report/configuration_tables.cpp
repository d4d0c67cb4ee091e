#include "firmware/efi_guid.h"
#include "report/console.h"
#include "report/saved.h"
#include "report/stages.h"
#include "runtime/memory.h"

namespace {

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

}  // namespace

// Tells, entry by entry in the firmware's order, which known tables exist.
// Only VendorGuid is read; a table counts as present on its GUID alone.
void ReportConfigurationTables() {
  for (UINTN Index = 0; Index < SavedSystemTable->NumberOfTableEntries; ++Index) {
    const EFI_GUID &Guid = SavedSystemTable->ConfigurationTable[Index].VendorGuid;
    if (SameGuid(Guid, EFI_DTB_TABLE_GUID)) {
      WriteText(u"Have device tree\r\n");
    }
    if (SameGuid(Guid, EFI_ACPI_20_TABLE_GUID)) {
      WriteText(u"Have ACPI 2.0 table\r\n");
    }
    if (SameGuid(Guid, SMBIOS_TABLE_GUID)) {
      WriteText(u"Have SMBIOS table\r\n");
    }
  }
}
