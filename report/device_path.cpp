#include "report/device_path.h"

#include "firmware/efi_status.h"
#include "report/console.h"
#include "report/saved.h"

// The text is the firmware's pool memory: written unchanged, freed once, after
// both writes of its line.
EFI_STATUS PrintDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                           EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText) {
  if (DevicePath == nullptr) {
    WriteFixedText(FixedText::NoneLine);
    return EFI_SUCCESS;
  }
  CHAR16 *Text = DevicePathToText->ConvertDevicePathToText(DevicePath, TRUE, FALSE);
  if (Text == nullptr) {
    WriteFixedText(FixedText::CannotConvertDevicePathToText);
    return EFI_OUT_OF_RESOURCES;
  }
  WriteText(Text);
  WriteFixedText(FixedText::LineEnd);
  EFI_STATUS Status = SavedBootServices->FreePool(Text);
  if (Status != EFI_SUCCESS) {
    WriteFixedText(FixedText::CannotFreePoolMemory);
  }
  return Status;
}
