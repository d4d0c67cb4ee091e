/* Named values of the PE/COFF format that every architecture's header uses,
   as assembler symbols: included by start/<arch>/header.S only. */

        .equ IMAGE_DOS_SIGNATURE,               0x5A4D      /* "MZ" */
        .equ IMAGE_NT_SIGNATURE,                0x00004550  /* "PE\0\0" */
        .equ IMAGE_FILE_EXECUTABLE_IMAGE,       0x0002
        .equ IMAGE_FILE_LINE_NUMS_STRIPPED,     0x0004
        .equ IMAGE_FILE_LOCAL_SYMS_STRIPPED,    0x0008
        .equ IMAGE_FILE_LARGE_ADDRESS_AWARE,    0x0020
        .equ IMAGE_FILE_32BIT_MACHINE,          0x0100
        .equ IMAGE_FILE_DEBUG_STRIPPED,         0x0200
        .equ IMAGE_NT_OPTIONAL_HDR32_MAGIC,     0x010B
        .equ IMAGE_NT_OPTIONAL_HDR64_MAGIC,     0x020B
        .equ IMAGE_SUBSYSTEM_EFI_APPLICATION,   10
        .equ IMAGE_SCN_CNT_CODE,                0x00000020
        .equ IMAGE_SCN_CNT_INITIALIZED_DATA,    0x00000040
        .equ IMAGE_SCN_ALIGN_1BYTES,            0x00100000
        .equ IMAGE_SCN_ALIGN_16BYTES,           0x00500000
        .equ IMAGE_SCN_MEM_DISCARDABLE,         0x02000000
        .equ IMAGE_SCN_MEM_EXECUTE,             0x20000000
        .equ IMAGE_SCN_MEM_READ,                0x40000000
        .equ IMAGE_SCN_MEM_WRITE,               0x80000000

        .equ IMAGE_SIZEOF_DATA_DIRECTORY,       8           /* VirtualAddress and Size */
        .equ IMAGE_SIZEOF_SECTION_HEADER,       40

        .equ HEADER_SIZE,                       0x200       /* also the section's RVA and file offset */
