/* RISC-V 64: the link layout shared by the 64-bit images, whose links leave
   RELA records. */

INCLUDE start/elf64_image.ld
