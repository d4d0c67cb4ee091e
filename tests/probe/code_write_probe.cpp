// Test-only, NX edition: linked with --wrap=AppMain, so the entry calls this
// first. It stores one byte of its own code back in place: where the firmware
// maps the code section read-only that store faults, inside .text; where it
// does not, nothing changes and the report runs as the image's does.
#include "firmware/efi_system_table.h"

extern "C" EFI_STATUS __real_AppMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" EFI_STATUS __wrap_AppMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  volatile UINT8 *Code = reinterpret_cast<volatile UINT8 *>(&__wrap_AppMain);
  *Code = *Code;
  return __real_AppMain(ImageHandle, SystemTable);
}
