/* The image's PE/COFF header as data, every architecture's: the first 0x200
   bytes of the image, one field a line. PE32 or PE32+ by the width the
   build passes from the machine's entry (-DUINTN_BITS), with its PE
   Machine (-DPE_MACHINE). The size fields come from the link (ImageHeader
   and symbols the link script defines), so a change in code size needs no
   edit here. Nothing here is an address word, so the link emits no
   relocation for it.

   Two editions, by -DIMAGE_EDITION_NX from the build:
   - classic: one section from 0x200, code and data alike, writable and
     executable; linked at 0 and flattened, so file offset, RVA and link
     address are one number (start/elf32_image.ld, start/elf64_image.ld);
   - NX (IMAGE_EDITION_NX=1): what Microsoft's third-party UEFI CA and shim
     require: the headers alone in page 0, .text read+execute at 0x1000,
     .data read+write at 0x2000, .sbat read-only at 0x3000, NX_COMPAT set,
     no section header inside the headers (start/nx_image.ld). File offsets
     and RVAs differ there, so every number comes from the link.

   One source with conditions on the width and the edition rather than one
   per width or edition: they differ in the few places marked "by width"
   and "by edition". */

// Named values of the PE/COFF format.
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
        .equ IMAGE_DLLCHARACTERISTICS_NX_COMPAT, 0x0100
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

        .equ HEADER_SIZE,                       0x200       /* also the classic section's RVA and file offset */
        .equ PAGE_SIZE,                         0x1000      /* the NX edition's SectionAlignment */

// By width: a 64-bit image may be loaded above 2 GiB; PE32+ has its own
// magic and 8-byte ImageBase and stack and heap sizes.
#if UINTN_BITS == 64
#define IMAGE_FILE_WIDTH IMAGE_FILE_LARGE_ADDRESS_AWARE
#define OPTIONAL_HEADER_MAGIC IMAGE_NT_OPTIONAL_HDR64_MAGIC
#define UINTN_FIELD .quad
#elif UINTN_BITS == 32
#define IMAGE_FILE_WIDTH IMAGE_FILE_32BIT_MACHINE
#define OPTIONAL_HEADER_MAGIC IMAGE_NT_OPTIONAL_HDR32_MAGIC
#define UINTN_FIELD .long
#else
#error "UINTN_BITS, the machine's uintn_bits, is 32 or 64"
#endif

// The classic edition's one section: every byte after the headers, code and
// data alike. A macro, not .set: the assembler makes no symbol of a value
// that needs __image_end, which only the link defines.
#define SECTION_SIZE (__image_end - ImageHeader - HEADER_SIZE)

// By edition: in the NX layout the headers have a page of their own that is
// never code; in the classic one they open the one executable section.
#if IMAGE_EDITION_NX
        .section .header, "a", %progbits
#else
        .section .text.header, "ax", %progbits
#endif
        .global ImageHeader
        .hidden ImageHeader
ImageHeader:
// DOS header: only e_magic and e_lfanew; no DOS stub follows.
        .short  IMAGE_DOS_SIGNATURE                         // e_magic
        .org    ImageHeader + 0x3C
        .long   PeSignature - ImageHeader                   // e_lfanew

PeSignature:
        .long   IMAGE_NT_SIGNATURE

// COFF file header
        .short  PE_MACHINE                                  // Machine: the entry's pe_machine
        .short  (SectionHeadersEnd - SectionHeaders) / IMAGE_SIZEOF_SECTION_HEADER // NumberOfSections
        .long   0                                           // TimeDateStamp: none, for reproducible bytes
        .long   0                                           // PointerToSymbolTable
        .long   0                                           // NumberOfSymbols
        .short  SectionHeaders - OptionalHeader             // SizeOfOptionalHeader
        .short  IMAGE_FILE_EXECUTABLE_IMAGE \
              | IMAGE_FILE_LINE_NUMS_STRIPPED \
              | IMAGE_FILE_LOCAL_SYMS_STRIPPED \
              | IMAGE_FILE_WIDTH \
              | IMAGE_FILE_DEBUG_STRIPPED                   // Characteristics (by width); RELOCS_STRIPPED clear

// Optional header
OptionalHeader:
        .short  OPTIONAL_HEADER_MAGIC                       // Magic (by width)
        .byte   2                                           // MajorLinkerVersion
        .byte   20                                          // MinorLinkerVersion
#if IMAGE_EDITION_NX
// By edition: the NX layout's numbers that are no RVA are link-script symbols
// at that distance from ImageHeader (an absolute symbol would get a relative
// relocation on some machines).
        .long   __text_raw_size - ImageHeader               // SizeOfCode: .text's bytes in the file
        .long   __initialized_raw_size - ImageHeader        // SizeOfInitializedData: .data's and .sbat's
        .long   0                                           // SizeOfUninitializedData
        .long   ImageEntry - ImageHeader                    // AddressOfEntryPoint: ImageEntry, .text's first byte
        .long   __text_start - ImageHeader                  // BaseOfCode
#if UINTN_BITS == 32
        .long   __data_start - ImageHeader                  // BaseOfData (by width: PE32 only)
#endif
        UINTN_FIELD 0                                       // ImageBase: the link address (by width)
        .long   PAGE_SIZE                                   // SectionAlignment
        .long   HEADER_SIZE                                 // FileAlignment: the file packs the sections
#else
        .long   SECTION_SIZE                                // SizeOfCode: the whole section
        .long   0                                           // SizeOfInitializedData
        .long   0                                           // SizeOfUninitializedData
        .long   HEADER_SIZE                                 // AddressOfEntryPoint: ImageEntry
        .long   HEADER_SIZE                                 // BaseOfCode
#if UINTN_BITS == 32
        .long   0                                           // BaseOfData (by width: PE32 only)
#endif
        UINTN_FIELD 0                                       // ImageBase: the link address (by width)
        .long   HEADER_SIZE                                 // SectionAlignment
        .long   HEADER_SIZE                                 // FileAlignment
#endif
        .short  0                                           // MajorOperatingSystemVersion
        .short  0                                           // MinorOperatingSystemVersion
        .short  0                                           // MajorImageVersion
        .short  0                                           // MinorImageVersion
        .short  0                                           // MajorSubsystemVersion
        .short  0                                           // MinorSubsystemVersion
        .long   0                                           // Win32VersionValue
#if IMAGE_EDITION_NX
        .long   __image_end - ImageHeader                   // SizeOfImage: four pages
#else
        .long   __image_end - ImageHeader                   // SizeOfImage: also the file's length
#endif
        .long   HEADER_SIZE                                 // SizeOfHeaders
        .long   0                                           // CheckSum: not computed
        .short  IMAGE_SUBSYSTEM_EFI_APPLICATION             // Subsystem
#if IMAGE_EDITION_NX
        .short  IMAGE_DLLCHARACTERISTICS_NX_COMPAT          // DllCharacteristics (by edition)
#else
        .short  0                                           // DllCharacteristics
#endif
        UINTN_FIELD 0                                       // SizeOfStackReserve (by width)
        UINTN_FIELD 0                                       // SizeOfStackCommit (by width)
        UINTN_FIELD 0                                       // SizeOfHeapReserve (by width)
        UINTN_FIELD 0                                       // SizeOfHeapCommit (by width)
        .long   0                                           // LoaderFlags
        .long   (SectionHeaders - DataDirectories) / IMAGE_SIZEOF_DATA_DIRECTORY // NumberOfRvaAndSizes

// The data directories, up to the base relocation table.
DataDirectories:
        .quad   0                                           // Export table
        .quad   0                                           // Import table
        .quad   0                                           // Resource table
        .quad   0                                           // Exception table
        .quad   0                                           // Certificate table
        .quad   0                                           // Base relocation table: none, the image fixes itself up

#if IMAGE_EDITION_NX
// Section headers (by edition): each section at or past SizeOfHeaders in the
// file and at a page of its own in memory. No .reloc: shim refuses a section
// header inside the headers, even an empty one, and nothing reads it.
SectionHeaders:
        .ascii  ".text\0\0\0"                               // Name
        .long   __text_size - ImageHeader                   // VirtualSize
        .long   __text_start - ImageHeader                  // VirtualAddress
        .long   __text_raw_size - ImageHeader               // SizeOfRawData
        .long   __text_file_offset - ImageHeader            // PointerToRawData
        .long   0                                           // PointerToRelocations
        .long   0                                           // PointerToLinenumbers
        .short  0                                           // NumberOfRelocations
        .short  0                                           // NumberOfLinenumbers
        .long   IMAGE_SCN_CNT_CODE \
              | IMAGE_SCN_MEM_EXECUTE \
              | IMAGE_SCN_MEM_READ                          // Characteristics: code, read-only data, the relocation table

        .ascii  ".data\0\0\0"                               // Name
        .long   __data_size - ImageHeader                   // VirtualSize
        .long   __data_start - ImageHeader                  // VirtualAddress
        .long   __data_raw_size - ImageHeader               // SizeOfRawData
        .long   __data_file_offset - ImageHeader            // PointerToRawData
        .long   0                                           // PointerToRelocations
        .long   0                                           // PointerToLinenumbers
        .short  0                                           // NumberOfRelocations
        .short  0                                           // NumberOfLinenumbers
        .long   IMAGE_SCN_CNT_INITIALIZED_DATA \
              | IMAGE_SCN_MEM_READ \
              | IMAGE_SCN_MEM_WRITE                         // Characteristics: everything the image writes

        .ascii  ".sbat\0\0\0"                               // Name
        .long   __sbat_size - ImageHeader                   // VirtualSize: the text, no NUL
        .long   __sbat_start - ImageHeader                  // VirtualAddress
        .long   __sbat_raw_size - ImageHeader               // SizeOfRawData
        .long   __sbat_file_offset - ImageHeader            // PointerToRawData
        .long   0                                           // PointerToRelocations
        .long   0                                           // PointerToLinenumbers
        .short  0                                           // NumberOfRelocations
        .short  0                                           // NumberOfLinenumbers
        .long   IMAGE_SCN_CNT_INITIALIZED_DATA \
              | IMAGE_SCN_MEM_READ                          // Characteristics: read by shim, never written
SectionHeadersEnd:
#else
// Section headers. ".reloc" describes no bytes; it is there for loaders that look for it.
SectionHeaders:
        .ascii  ".reloc\0\0"                                // Name
        .long   0                                           // VirtualSize
        .long   0                                           // VirtualAddress
        .long   0                                           // SizeOfRawData
        .long   0                                           // PointerToRawData
        .long   0                                           // PointerToRelocations
        .long   0                                           // PointerToLinenumbers
        .short  0                                           // NumberOfRelocations
        .short  0                                           // NumberOfLinenumbers
        .long   IMAGE_SCN_CNT_INITIALIZED_DATA \
              | IMAGE_SCN_ALIGN_1BYTES \
              | IMAGE_SCN_MEM_DISCARDABLE \
              | IMAGE_SCN_MEM_READ                          // Characteristics

        .ascii  ".text\0\0\0"                               // Name
        .long   SECTION_SIZE                                // VirtualSize
        .long   HEADER_SIZE                                 // VirtualAddress
        .long   SECTION_SIZE                                // SizeOfRawData
        .long   HEADER_SIZE                                 // PointerToRawData
        .long   0                                           // PointerToRelocations
        .long   0                                           // PointerToLinenumbers
        .short  0                                           // NumberOfRelocations
        .short  0                                           // NumberOfLinenumbers
        .long   IMAGE_SCN_CNT_CODE \
              | IMAGE_SCN_ALIGN_16BYTES \
              | IMAGE_SCN_MEM_EXECUTE \
              | IMAGE_SCN_MEM_READ \
              | IMAGE_SCN_MEM_WRITE                         // Characteristics
SectionHeadersEnd:

// What an instruction set adds to its header after the section table,
// found in its start/<folder>/ (on the include path) where it adds any.
// Classic only: the NX section table reaches past where those words go, and
// its headers are never code.
#if __has_include("header_tail.h")
#include "header_tail.h"
#endif
#endif

        .org    ImageHeader + HEADER_SIZE
