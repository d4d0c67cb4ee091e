// One device path as the firmware's own text: the boot device's and the
// image's file path lines end with it.
#pragma once

#include "firmware/efi_abi.h"
#include "firmware/efi_protocols.h"

// Writes the text of DevicePath, or <none> when there is no path, and ends
// the caller's line. Fails with EFI_OUT_OF_RESOURCES when the firmware gives
// no text, and with FreePool's status when the text cannot be freed.
EFI_STATUS PrintDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                           EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText);
