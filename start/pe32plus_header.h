/* The PE32+ header of the 64-bit images as data: the first 0x200 bytes of the
   image, one field a line. Included by start/<arch>/header.S, which sets
   IMAGE_FILE_MACHINE first: the one field in which the 64-bit headers differ.
   The image is linked at 0 and flattened, so file offset, RVA and link
   address are one number; the size fields come from the link (ImageHeader
   and __image_end), so a change in code size needs no edit here. Nothing
   here is an address word, so the link emits no relocation for it. */

// A 64-bit image may be loaded above 2 GiB.
#define IMAGE_FILE_WIDTH IMAGE_FILE_LARGE_ADDRESS_AWARE
#include "start/pe_file_header.h"

// PE32+ optional header: no BaseOfData; ImageBase and the stack and heap sizes are 8 bytes.
OptionalHeader:
        .short  IMAGE_NT_OPTIONAL_HDR64_MAGIC               // Magic
        .byte   2                                           // MajorLinkerVersion
        .byte   20                                          // MinorLinkerVersion
        .long   SECTION_SIZE                                // SizeOfCode: the whole section
        .long   0                                           // SizeOfInitializedData
        .long   0                                           // SizeOfUninitializedData
        .long   HEADER_SIZE                                 // AddressOfEntryPoint: ImageEntry
        .long   HEADER_SIZE                                 // BaseOfCode
        .quad   0                                           // ImageBase: the link address
        .long   HEADER_SIZE                                 // SectionAlignment
        .long   HEADER_SIZE                                 // FileAlignment
        .short  0                                           // MajorOperatingSystemVersion
        .short  0                                           // MinorOperatingSystemVersion
        .short  0                                           // MajorImageVersion
        .short  0                                           // MinorImageVersion
        .short  0                                           // MajorSubsystemVersion
        .short  0                                           // MinorSubsystemVersion
        .long   0                                           // Win32VersionValue
        .long   __image_end - ImageHeader                   // SizeOfImage: also the file's length
        .long   HEADER_SIZE                                 // SizeOfHeaders
        .long   0                                           // CheckSum: not computed
        .short  IMAGE_SUBSYSTEM_EFI_APPLICATION             // Subsystem
        .short  0                                           // DllCharacteristics
        .quad   0                                           // SizeOfStackReserve
        .quad   0                                           // SizeOfStackCommit
        .quad   0                                           // SizeOfHeapReserve
        .quad   0                                           // SizeOfHeapCommit
        .long   0                                           // LoaderFlags
        .long   (SectionHeaders - DataDirectories) / IMAGE_SIZEOF_DATA_DIRECTORY // NumberOfRvaAndSizes
// The data directories, up to the base relocation table, and the section table.
#include "start/pe_tables.h"

        .org    ImageHeader + HEADER_SIZE
