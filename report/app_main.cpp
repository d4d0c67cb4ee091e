#include "firmware/efi_status.h"
#include "report/console.h"
#include "report/saved.h"
#include "report/stages.h"

// Zero in the file (the build keeps zero-initialised data out of .bss), and
// defined in this order so that they lie in the image in this order.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SavedConOut = nullptr;
EFI_BOOT_SERVICES *SavedBootServices = nullptr;
EFI_SYSTEM_TABLE *SavedSystemTable = nullptr;

// The edition, from the build, which compiles this source once for each: the
// NX edition keeps the report on the screen before it exits.
constexpr bool HoldsTheReport = IMAGE_EDITION_NX;

extern "C" EFI_STATUS AppMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Nothing in the system table is validated: the firmware's tables are trusted.
  SavedSystemTable = SystemTable;
  SavedBootServices = SystemTable->BootServices;
  SavedConOut = SystemTable->ConOut;

  WriteFixedText(FixedText::Greeting);
  ReportRevision();
  ReportConfigurationTables();
  EFI_STATUS Status = ReportBootImage(ImageHandle);
  if constexpr (HoldsTheReport) {
    HoldReport(ImageHandle);
  }

  // Exit should not come back; if it does, the firmware gets the same status.
  SavedBootServices->Exit(ImageHandle, Status, 0, nullptr);
  return Status;
}
