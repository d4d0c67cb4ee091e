// The report stages AppMain runs, in this order, after the greeting.
#pragma once

#include "firmware/efi_abi.h"

void ReportRevision();
void ReportConfigurationTables();
EFI_STATUS ReportBootImage(EFI_HANDLE ImageHandle);
// The NX edition's alone, after the report and before Exit (report/hold.cpp).
void HoldReport(EFI_HANDLE ImageHandle);
