// The three process-wide references: set once by AppMain before its first
// output, never changed; the stages reach the firmware only through them.
#pragma once

#include "firmware/efi_protocols.h"
#include "firmware/efi_system_table.h"

IMAGE_INTERNAL extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SavedConOut;
IMAGE_INTERNAL extern EFI_BOOT_SERVICES *SavedBootServices;
IMAGE_INTERNAL extern EFI_SYSTEM_TABLE *SavedSystemTable;
