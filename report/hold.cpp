// The NX edition's last stage: the report stays on the screen until a key is
// pressed or 30 s have passed, then AppMain exits as the classic image does.
#include "firmware/efi_guid.h"
#include "firmware/efi_status.h"
#include "report/console.h"
#include "report/saved.h"
#include "report/stages.h"

namespace {

// 30 s in the timer's units of 100 ns.
constexpr UINT64 HoldTriggerTime = 300000000;
// WaitForEvent's index of the event that ended the wait.
constexpr UINTN KeyEvent = 0;
constexpr UINTN TimerEvent = 1;

constexpr CHAR16 PressAnyKey[] = u"Press any key to continue.\r\n";

}  // namespace

// No hold where a UEFI shell started the image (the shell keeps the screen),
// without a console keyboard, or once a call fails; the line is written only
// when nothing before the wait can fail any more. The one event made here is
// closed on every path after it; the firmware's WaitForKey is not ours.
void HoldReport(EFI_HANDLE ImageHandle) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *const ConIn = SavedSystemTable->ConIn;
  if (ConIn == nullptr) {
    return;
  }
  EFI_BOOT_SERVICES *const BootServices = SavedBootServices;
  void *ShellParameters;
  if (BootServices->HandleProtocol(ImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &ShellParameters) ==
      EFI_SUCCESS) {
    return;
  }
  // The firmware keeps keys typed earlier: they must not end the wait.
  if (ConIn->Reset(ConIn, FALSE) != EFI_SUCCESS) {
    return;
  }
  EFI_EVENT Events[2];
  if (BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Events[TimerEvent]) != EFI_SUCCESS) {
    return;
  }
  if (BootServices->SetTimer(Events[TimerEvent], TimerRelative, HoldTriggerTime) == EFI_SUCCESS) {
    WriteText(PressAnyKey);
    Events[KeyEvent] = ConIn->WaitForKey;
    UINTN Index;
    if (BootServices->WaitForEvent(2, Events, &Index) == EFI_SUCCESS && Index == KeyEvent) {
      // Taken, so that the firmware does not read it as its own.
      EFI_INPUT_KEY Key;
      ConIn->ReadKeyStroke(ConIn, &Key);
    }
  }
  BootServices->CloseEvent(Events[TimerEvent]);
}
