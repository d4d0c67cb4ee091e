// IA32's PE32 header: the layout shared by the 32-bit images, for this
// machine. It needs no NOPs of its own after the section table.

        .equ IMAGE_FILE_MACHINE,                0x014C      // IMAGE_FILE_MACHINE_I386

#include "start/pe32_header.h"

        .org    ImageHeader + HEADER_SIZE
