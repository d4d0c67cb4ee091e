/* 32-bit ARM: the link layout shared by the 32-bit images, whose links leave
   REL records. */

INCLUDE start/elf32_image.ld
