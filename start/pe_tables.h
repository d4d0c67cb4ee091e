/* The data directories and the section table, the same in the PE32 and
   the PE32+ headers: included by both where the optional header ends. */

DataDirectories:
        .quad   0                                           // Export table
        .quad   0                                           // Import table
        .quad   0                                           // Resource table
        .quad   0                                           // Exception table
        .quad   0                                           // Certificate table
        .quad   0                                           // Base relocation table: none, the image fixes itself up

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
