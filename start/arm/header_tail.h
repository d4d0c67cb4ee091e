@ 32-bit ARM's words after the section table: two A32 NOPs. Run by
@ mistake, they and the zeros after (andeq r0, r0, r0) slide into ImageEntry.

        .equ A32_NOP,                           0xE320F000

        .org    ImageHeader + 0x138
        .long   A32_NOP
        .long   A32_NOP
