/* Link layout of the NX edition, every machine: the headers alone in the
   image's first page, then a page each for the code with its read-only data
   (read+execute), for everything the image writes (read+write) and for the
   SBAT text (read). The VMA is the RVA; the LMA is the file offset, which
   objcopy -O binary follows, so the file packs the sections at 0x200 steps
   while memory spaces them a page apart: 4 KiB of file, not 16. Still
   linked at 0, and the order inside each page is the classic one. */

ENTRY(ImageEntry)

SECTIONS
{
  . = 0;
  .header : AT(0) { KEEP(*(.header)) }

  . = 0x1000;
  __text_start = .;
  /* Nothing writable in the code page, whatever its name: a writable input
     section named as code or read-only data is left out, and the link gives
     it an output section of its own, which check-link refuses by name. */
  .text : AT(0x200) {
    KEEP(INPUT_SECTION_FLAGS(!SHF_WRITE) *(.text.entry))
    INPUT_SECTION_FLAGS(!SHF_WRITE) *(.text .text.*)
    /* From here on the padding lies among data: zeros, whatever the linker
       fills code with (x86-64 ld fills it with NOPs). */
    FILL(0);
    . = ALIGN(2);
    KEEP(INPUT_SECTION_FLAGS(!SHF_WRITE) *(.rodata.fixed_texts))
    INPUT_SECTION_FLAGS(!SHF_WRITE) *(.rodata.str2.2)
    . = ALIGN(4);
    KEEP(INPUT_SECTION_FLAGS(!SHF_WRITE) *(.rodata.guids))
    INPUT_SECTION_FLAGS(!SHF_WRITE) *(.rodata .rodata.*)
  }
  /* SelfRelocate reads the table and never writes it: it stays with the
     code. Empty, and so dropped, unless a link emits relocations (the test
     probe). A machine has one of the two forms. Its file offset is said,
     as the code's is: binutils 2.44 gives a section without AT() its VMA as
     its file offset, past the end of the file. */
  .rel.dyn : AT(LOADADDR(.text) + (ADDR(.rel.dyn) - ADDR(.text))) { *(.rel.dyn) *(.rel.*) }
  .rela.dyn : AT(LOADADDR(.text) + (ADDR(.rela.dyn) - ADDR(.text))) { *(.rela.dyn) *(.rela.*) }
  __text_end = .;

  /* Everything the image writes, and every word a relocation may target: the
     dynamic section and the GOT, the link's own writable sections, then the
     globals (.data.rel.ro among them); PROGBITS, so that they are in the file. */
  . = ALIGN(0x1000);
  __data_start = .;
  .dynamic : AT(ALIGN(LOADADDR(.text) + (__text_end - __text_start), 0x200)) { *(.dynamic) }
  .got : { *(.got.plt) *(.igot.plt) *(.got) }
  .data : {
    *(.data .data.*)
    *(.bss .bss.*) *(COMMON)
  }
  __data_end = .;

  . = ALIGN(0x1000);
  __sbat_start = .;
  .sbat : AT(ALIGN(LOADADDR(.dynamic) + (__data_end - __data_start), 0x200)) {
    KEEP(*(.sbat))
    __sbat_end = .;
    /* The file's last section, padded so the file already has its final length. */
    . = ALIGN(0x200);
  }
  . = ALIGN(0x1000);
  __image_end = .;

  /* The header's numbers that are no RVA, each a symbol at that distance
     from ImageHeader: the header writes it as its difference to
     ImageHeader, which the link resolves as it does an RVA, with no
     relocation left (an absolute symbol would get a relative one on some
     machines). */
  __text_size = ImageHeader + (__text_end - __text_start);
  __text_file_offset = ImageHeader + LOADADDR(.text);
  __text_raw_size = ImageHeader + (LOADADDR(.dynamic) - LOADADDR(.text));
  __data_size = ImageHeader + (__data_end - __data_start);
  __data_file_offset = ImageHeader + LOADADDR(.dynamic);
  __data_raw_size = ImageHeader + (LOADADDR(.sbat) - LOADADDR(.dynamic));
  __sbat_size = ImageHeader + (__sbat_end - __sbat_start);
  __sbat_file_offset = ImageHeader + LOADADDR(.sbat);
  __sbat_raw_size = ImageHeader + SIZEOF(.sbat);
  __initialized_raw_size = ImageHeader + (LOADADDR(.sbat) + SIZEOF(.sbat) - LOADADDR(.dynamic));

  /DISCARD/ : {
    *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.note*)
    *(.interp)
  }
}

ASSERT(ImageHeader == 0, "the header must be the image's first bytes")
ASSERT(SIZEOF(.header) == 0x200, "the headers take 0x200 bytes of the file")
/* Where the 32-bit ARM entry takes the load base from (start/arm/entry.S). */
ASSERT(ImageEntry == 0x1000, "ImageEntry must start the code section at 0x1000")
