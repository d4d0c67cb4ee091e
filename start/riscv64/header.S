// RISC-V 64's PE32+ header: the layout shared by the 64-bit images, for this
// machine.

        .equ IMAGE_FILE_MACHINE,                0x5064      // IMAGE_FILE_MACHINE_RISCV64

#include "start/pe32plus_header.h"
