// The UEFI Shell's parameters protocol, which the shell installs on the
// handle of each image it starts. In the GUIDs' section, after the others.
#include "firmware/efi_guid.h"

__attribute__((section(".rodata.guids"), used)) constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};
