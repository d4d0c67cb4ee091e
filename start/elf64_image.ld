/* Link layout of the 64-bit images (the Makefile picks it by the entry's
   uintn_bits): one flat run of bytes from link address 0, header first,
   written out by objcopy exactly as it lies in memory. The order inside is
   code, UCS-2 literals, GUIDs, then the dynamic section, the GOT where the
   link writes one (the entry's got_bytes) and the zero-initialised
   globals, all PROGBITS so that they are in the file. */

ENTRY(ImageEntry)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.header))
    KEEP(*(.text.entry))
    *(.text .text.*)
    /* From here on the padding lies among data: zeros, whatever the linker
       fills code with (x86-64 ld fills it with NOPs). */
    FILL(0);
    . = ALIGN(2);
    KEEP(*(.rodata.fixed_texts))
    *(.rodata.str2.2)
    . = ALIGN(4);
    KEEP(*(.rodata.guids))
    *(.rodata .rodata.*)
  }
  /* Empty, and so dropped, unless a link emits relocations (the test probe). */
  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got.plt) *(.igot.plt) *(.got) }
  .data : {
    *(.data .data.*)
    *(.bss .bss.*) *(COMMON)
    /* Pad to the section alignment so the file already has its final length. */
    . = ALIGN(0x200);
  }
  __image_end = .;

  /DISCARD/ : {
    *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    *(.eh_frame*) *(.note*)
    *(.interp)
  }
}

ASSERT(ImageEntry == 0x200, "ImageEntry must start the section at 0x200")
ASSERT(ImageHeader == 0, "the header must be the image's first bytes")
