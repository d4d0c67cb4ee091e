#include "firmware/efi_guid.h"
#include "report/console.h"
#include "report/saved.h"
#include "report/stages.h"
#include "runtime/memory.h"

namespace {

void ReportIfSame(const EFI_GUID &Entry, const EFI_GUID &Known, FixedText Message) {
  if (memcmp(&Entry, &Known, sizeof(EFI_GUID)) == 0) {
    WriteFixedText(Message);
  }
}

}  // namespace

// Tells, entry by entry in the firmware's order, which known tables exist.
// Only VendorGuid is read; a table counts as present on its GUID alone.
void ReportConfigurationTables() {
  for (UINTN Index = 0; Index < SavedSystemTable->NumberOfTableEntries; ++Index) {
    const EFI_GUID &Guid = SavedSystemTable->ConfigurationTable[Index].VendorGuid;
    ReportIfSame(Guid, EFI_DTB_TABLE_GUID, FixedText::HaveDeviceTree);
    ReportIfSame(Guid, EFI_ACPI_20_TABLE_GUID, FixedText::HaveAcpi20Table);
    ReportIfSame(Guid, SMBIOS_TABLE_GUID, FixedText::HaveSmbiosTable);
  }
}
