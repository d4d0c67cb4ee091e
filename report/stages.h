// The report stages AppMain runs, in this order, after the greeting.
#pragma once

#include "firmware/efi_abi.h"
#include "firmware/efi_protocols.h"

void ReportRevision();
void ReportConfigurationTables();
EFI_STATUS ReportBootImage(EFI_HANDLE ImageHandle);

EFI_STATUS PrintDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                           EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText);
