#include "firmware/efi_guid.h"
#include "report/console.h"
#include "report/saved.h"
#include "report/stages.h"
#include "runtime/memory.h"

namespace {

void ReportIfSame(const EFI_GUID &Entry, const EFI_GUID &Known, const CHAR16 *Message) {
  if (memcmp(&Entry, &Known, sizeof(EFI_GUID)) == 0) {
    WriteText(Message);
  }
}

}  // namespace

// Tells, entry by entry in the firmware's order, which known tables exist.
// Only VendorGuid is read; a table counts as present on its GUID alone.
void ReportConfigurationTables() {
  for (UINTN Index = 0; Index < SavedSystemTable->NumberOfTableEntries; ++Index) {
    const EFI_GUID &Guid = SavedSystemTable->ConfigurationTable[Index].VendorGuid;
    ReportIfSame(Guid, EFI_DTB_TABLE_GUID, u"Have device tree\r\n");
    ReportIfSame(Guid, EFI_ACPI_20_TABLE_GUID, u"Have ACPI 2.0 table\r\n");
    ReportIfSame(Guid, SMBIOS_TABLE_GUID, u"Have SMBIOS table\r\n");
  }
}
