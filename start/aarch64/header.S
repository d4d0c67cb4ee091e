// AArch64's PE32+ header: the layout shared by the 64-bit images, for this
// machine.

        .equ IMAGE_FILE_MACHINE,                0xAA64      // IMAGE_FILE_MACHINE_ARM64

#include "start/pe32plus_header.h"
