#include "firmware/efi_guid.h"
#include "firmware/efi_status.h"
#include "report/console.h"
#include "report/device_path.h"
#include "report/saved.h"
#include "report/stages.h"
#include "runtime/memory.h"

namespace {

// Options without a NUL go out in pieces through this buffer, so that nothing
// past LoadOptionsSize is ever read (firmware hands binary options too).
constexpr UINTN PieceUnits = 32;

// Options are shown, never interpreted. They are read byte-wise: the firmware
// gives no promise that the buffer is 2-byte aligned, nor that its size is even.
void WriteLoadOptions(const void *Options, UINT32 Size) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Options);
  const UINTN TextBytes = Size & ~UINTN{1};  // a trailing odd byte is half a unit
  for (UINTN Offset = 0; Offset < TextBytes; Offset += 2) {
    if (Bytes[Offset] == 0 && Bytes[Offset + 1] == 0) {
      WriteText(static_cast<const CHAR16 *>(Options));  // the firmware's own text, as it is
      return;
    }
  }

  // At least one piece, empty for options shorter than one unit.
  CHAR16 Piece[PieceUnits];
  const UINT8 *Next = Bytes;
  UINTN Left = TextBytes;
  do {
    UINTN Take = Left;
    if (Take > sizeof(Piece) - sizeof(CHAR16)) {
      Take = sizeof(Piece) - sizeof(CHAR16);
    }
    memset(Piece, 0, sizeof(Piece));
    memcpy(Piece, Next, Take);
    WriteText(Piece);
    Next += Take;
    Left -= Take;
  } while (Left != 0);
}

}  // namespace

// Load options, boot device and file path. The first failure writes its
// message and ends the stage; what it yields is the run's final status.
EFI_STATUS ReportBootImage(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES *const BootServices = SavedBootServices;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage;
  EFI_STATUS Status = BootServices->HandleProtocol(
      ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&LoadedImage));
  if (Status != EFI_SUCCESS) {
    WriteFixedText(FixedText::CannotOpenLoadedImageProtocol);
    return Status;
  }

  WriteFixedText(FixedText::LoadOptions);
  if (LoadedImage->LoadOptionsSize != 0 && LoadedImage->LoadOptions != nullptr) {
    WriteLoadOptions(LoadedImage->LoadOptions, LoadedImage->LoadOptionsSize);
  } else {
    WriteFixedText(FixedText::None);
  }
  WriteFixedText(FixedText::LineEnd);

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText;
  Status = BootServices->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                        reinterpret_cast<void **>(&DevicePathToText));
  if (Status != EFI_SUCCESS) {
    WriteFixedText(FixedText::CannotOpenDevicePathToTextProtocol);
    return Status;
  }

  // Without a device handle there is no boot device to report: a failure.
  if (LoadedImage->DeviceHandle == nullptr) {
    WriteFixedText(FixedText::MissingDeviceHandle);
    return EFI_NOT_FOUND;
  }

  EFI_DEVICE_PATH_PROTOCOL *BootDevicePath;
  Status = BootServices->HandleProtocol(LoadedImage->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                        reinterpret_cast<void **>(&BootDevicePath));
  if (Status != EFI_SUCCESS) {
    WriteFixedText(FixedText::MissingDevicePathForDeviceHandle);
    return Status;
  }

  WriteFixedText(FixedText::BootDevice);
  Status = PrintDevicePath(BootDevicePath, DevicePathToText);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  WriteFixedText(FixedText::FilePath);
  return PrintDevicePath(LoadedImage->FilePath, DevicePathToText);
}
