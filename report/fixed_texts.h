// Every text the report writes of its own, in one table: a call site names its
// text by its offset in the table, one immediate, instead of loading an address.
#pragma once

#include "firmware/efi_abi.h"

// A member sized exactly for its text and the NUL, so the texts lie packed.
#define FIXED_TEXT(Name, Text) CHAR16 Name[sizeof(Text) / sizeof(CHAR16)] = Text

struct FixedTextTable {
  FIXED_TEXT(Greeting, u"Hello, world!\r\n");
  FIXED_TEXT(RunningOnUefi, u"Running on UEFI ");
  FIXED_TEXT(HaveDeviceTree, u"Have device tree\r\n");
  FIXED_TEXT(HaveAcpi20Table, u"Have ACPI 2.0 table\r\n");
  FIXED_TEXT(HaveSmbiosTable, u"Have SMBIOS table\r\n");
  FIXED_TEXT(CannotOpenLoadedImageProtocol, u"Cannot open loaded image protocol\r\n");
  FIXED_TEXT(LoadOptions, u"Load options: ");
  FIXED_TEXT(None, u"<none>");
  FIXED_TEXT(CannotOpenDevicePathToTextProtocol, u"Cannot open device path to text protocol\r\n");
  FIXED_TEXT(MissingDeviceHandle, u"Missing device handle\r\n");
  FIXED_TEXT(MissingDevicePathForDeviceHandle, u"Missing device path for device handle\r\n");
  FIXED_TEXT(BootDevice, u"Boot device: ");
  FIXED_TEXT(FilePath, u"File path: ");
  FIXED_TEXT(NoneLine, u"<none>\r\n");
  FIXED_TEXT(CannotConvertDevicePathToText, u"Cannot convert device path to text\r\n");
  FIXED_TEXT(CannotFreePoolMemory, u"Cannot free pool memory\r\n");
};

#undef FIXED_TEXT

#define FIXED_TEXT_OFFSET(Name) __builtin_offsetof(FixedTextTable, Name)

// Byte offsets into the table, one for each text.
enum class FixedText : UINTN {
  Greeting = FIXED_TEXT_OFFSET(Greeting),
  // The line end is no text of its own: it is the greeting's last two units.
  LineEnd = FIXED_TEXT_OFFSET(Greeting) + sizeof(FixedTextTable::Greeting) - sizeof(u"\r\n"),
  RunningOnUefi = FIXED_TEXT_OFFSET(RunningOnUefi),
  HaveDeviceTree = FIXED_TEXT_OFFSET(HaveDeviceTree),
  HaveAcpi20Table = FIXED_TEXT_OFFSET(HaveAcpi20Table),
  HaveSmbiosTable = FIXED_TEXT_OFFSET(HaveSmbiosTable),
  CannotOpenLoadedImageProtocol = FIXED_TEXT_OFFSET(CannotOpenLoadedImageProtocol),
  LoadOptions = FIXED_TEXT_OFFSET(LoadOptions),
  None = FIXED_TEXT_OFFSET(None),
  CannotOpenDevicePathToTextProtocol = FIXED_TEXT_OFFSET(CannotOpenDevicePathToTextProtocol),
  MissingDeviceHandle = FIXED_TEXT_OFFSET(MissingDeviceHandle),
  MissingDevicePathForDeviceHandle = FIXED_TEXT_OFFSET(MissingDevicePathForDeviceHandle),
  BootDevice = FIXED_TEXT_OFFSET(BootDevice),
  FilePath = FIXED_TEXT_OFFSET(FilePath),
  NoneLine = FIXED_TEXT_OFFSET(NoneLine),
  CannotConvertDevicePathToText = FIXED_TEXT_OFFSET(CannotConvertDevicePathToText),
  CannotFreePoolMemory = FIXED_TEXT_OFFSET(CannotFreePoolMemory),
};

#undef FIXED_TEXT_OFFSET
