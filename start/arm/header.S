@ 32-bit ARM's PE32 header: the layout shared by the 32-bit images, for this
@ machine, and the A32 NOPs that end its headers.

        .equ IMAGE_FILE_MACHINE,                0x01C2      @ IMAGE_FILE_MACHINE_THUMB: ARM/Thumb mixed, as EFI uses
        .equ A32_NOP,                           0xE320F000

        .arm
#include "start/pe32_header.h"

@ Two A32 NOPs end the headers: run by mistake, they and the zeros after (andeq r0, r0, r0) slide into ImageEntry.
        .org    ImageHeader + 0x138
        .long   A32_NOP
        .long   A32_NOP

        .org    ImageHeader + HEADER_SIZE
