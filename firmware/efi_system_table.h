// EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES and the configuration table, for either width.
// Slots the image never calls stay as plain pointers under their UEFI names so
// that every later offset is right; the offsets the code reads are asserted,
// 32-bit and 64-bit value side by side.
#pragma once

#include "firmware/efi_abi.h"
#include "firmware/efi_guid.h"

// The firmware's tables, laid out so that the image can read and call through memory it did not
// build. AppMain receives a pointer to the system table and saves it with its BootServices and
// ConOut pointers. From there the stages read the revision, walk the configuration table and call
// boot services. A call lands on the right function only if its slot sits at the firmware's
// offset, so member order and width are a binary contract.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Revision packs major in the upper 16 bits and minor in the lower 16. 0x00020064 is major 2,
// minor 100, which ReportRevision writes as 2.10.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
// 8 + 4 * 4 = 24 without padding, so the first pointer after a header lies at 24 in either width.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, Revision) == 8);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};
// The size is also the array stride: 16 + 4 or 16 + 8. Were it wrong, entry 0 would still read
// correctly and every later GUID would be misread.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == ByWidth(20, 24));
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0);

using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 void **Interface);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, void *Registration,
                                                 void **Interface);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI *)(void *Buffer);
using EFI_EXIT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                      UINTN ExitDataSize, CHAR16 *ExitData);

// Events and timers. A timer event needs no notify function: the image waits on it.
constexpr UINT32 EVT_TIMER = 0x80000000;
// Passed to SetTimer by number, so the order matters. HoldReport uses TimerRelative: its trigger
// time counts from the call and fires once.
enum EFI_TIMER_DELAY { TimerCancel, TimerPeriodic, TimerRelative };
static_assert(TimerRelative == 2);
using EFI_EVENT_NOTIFY = void(EFIAPI *)(EFI_EVENT Event, void *Context);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI *)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              void *NotifyContext, EFI_EVENT *Event);
// TriggerTime counts 100 ns units.
using EFI_SET_TIMER = EFI_STATUS(EFIAPI *)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS(EFIAPI *)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *RaiseTPL;
  void *RestoreTPL;
  void *AllocatePages;
  void *FreePages;
  void *GetMemoryMap;
  void *AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  void *SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  void *CheckEvent;
  void *InstallProtocolInterface;
  void *ReinstallProtocolInterface;
  void *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Never used, but without it RegisterProtocolNotify and every slot below, Exit and
  // LocateProtocol among them, would move up by one pointer.
  void *Reserved;
  void *RegisterProtocolNotify;
  void *LocateHandle;
  void *LocateDevicePath;
  void *InstallConfigurationTable;
  void *LoadImage;
  void *StartImage;
  EFI_EXIT Exit;
  void *UnloadImage;
  void *ExitBootServices;
  void *GetNextMonotonicCount;
  void *Stall;
  void *SetWatchdogTimer;
  void *ConnectController;
  void *DisconnectController;
  void *OpenProtocol;
  void *CloseProtocol;
  void *OpenProtocolInformation;
  void *ProtocolsPerHandle;
  void *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == ByWidth(48, 72));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == ByWidth(52, 80));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetTimer) == ByWidth(56, 88));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, WaitForEvent) == ByWidth(60, 96));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseEvent) == ByWidth(68, 112));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == ByWidth(88, 152));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Exit) == ByWidth(120, 216));
// 37 pointers precede this slot after the header: 24 + 37 * 4 = 172, 24 + 37 * 8 = 320.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == ByWidth(172, 320));

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Stays 32 bits in both widths. In a 64-bit layout it ends at 36 and four bytes of padding
  // follow, so ConsoleInHandle starts at 40; in a 32-bit one it follows directly at 32.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  // May be null: HoldReport then returns without waiting.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  void *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Bounds the walk over ConfigurationTable; at 0 the array is not read at all.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, Hdr.Revision) == 8);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConIn) == ByWidth(36, 48));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == ByWidth(44, 64));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == ByWidth(60, 96));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == ByWidth(64, 104));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == ByWidth(68, 112));
// ConfigurationTable ends exactly here, so a member added after it fails the build even though no
// other offset moves.
static_assert(sizeof(EFI_SYSTEM_TABLE) == ByWidth(72, 120));
