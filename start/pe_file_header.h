/* What the PE32 and PE32+ headers share up to their optional headers: the
   DOS header, the signature and the COFF file header, with the one section
   the image has. Included by both, which define IMAGE_FILE_MACHINE (set by
   start/<arch>/header.S) and IMAGE_FILE_WIDTH, the Characteristics flag that
   tells their widths apart. */

#include "start/pe_format.h"

// The one section: every byte after the headers, code and data alike. A macro,
// not .set: the assembler makes no symbol of a value that needs __image_end,
// which only the link defines.
#define SECTION_SIZE (__image_end - ImageHeader - HEADER_SIZE)

        .section .text.header, "ax", %progbits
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
        .short  IMAGE_FILE_MACHINE                          // Machine
        .short  (SectionHeadersEnd - SectionHeaders) / IMAGE_SIZEOF_SECTION_HEADER // NumberOfSections
        .long   0                                           // TimeDateStamp: none, for reproducible bytes
        .long   0                                           // PointerToSymbolTable
        .long   0                                           // NumberOfSymbols
        .short  SectionHeaders - OptionalHeader             // SizeOfOptionalHeader
        .short  IMAGE_FILE_EXECUTABLE_IMAGE \
              | IMAGE_FILE_LINE_NUMS_STRIPPED \
              | IMAGE_FILE_LOCAL_SYMS_STRIPPED \
              | IMAGE_FILE_WIDTH \
              | IMAGE_FILE_DEBUG_STRIPPED                   // Characteristics; RELOCS_STRIPPED clear

