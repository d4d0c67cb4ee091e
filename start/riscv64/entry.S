// ImageEntry: the image's entry point, at the section's first byte (0x200).
//
// Receives, from the firmware, in S-mode:
//   a0 = EFI_HANDLE ImageHandle
//   a1 = EFI_SYSTEM_TABLE *SystemTable
//   ra = return address into the firmware
//   sp = 16-byte aligned
// Returns a0 = EFI_STATUS: SelfRelocate's failure, or AppMain's result.
// gp and tp belong to the firmware: nothing here or in the compiled code
// writes them (no gp-relative data: -mno-relax, -msmall-data-limit=0).
// s0-s11 are kept by every callee, ra and sp by this routine.
//
// Until SelfRelocate has returned, the image is not fixed up for its load
// address: nothing here may touch a global or a stored address. Both
// addresses are found from this code's own position, PC-relative (auipc).
//
// Frame, 32 bytes (keeps sp 16-byte aligned at both calls):
//   [sp, #0]  ImageHandle
//   [sp, #8]  SystemTable
//   [sp, #16] spare
//   [sp, #24] ra, the return address

        .section .text.entry, "ax", %progbits
        .global ImageEntry
        .hidden ImageEntry
        .type   ImageEntry, %function
ImageEntry:
        addi    sp, sp, -32                     // open the frame
        sd      ra, 24(sp)                      // save the return address
        sd      a0, 0(sp)                       // save ImageHandle
        sd      a1, 8(sp)                       // save SystemTable
        lla     a0, ImageHeader                 // a0 = load base, the run-time address of "MZ"
        lla     a1, _DYNAMIC                    // a1 = run-time address of the dynamic section
        call    SelfRelocate                    // a0 = EFI_SUCCESS or EFI_LOAD_ERROR
        bnez    a0, 1f                          // relocation failed: return its status, AppMain never runs
        ld      a0, 0(sp)                       // a0 = ImageHandle, as given
        ld      a1, 8(sp)                       // a1 = SystemTable, as given
        call    AppMain                         // a0 = final status
1:      ld      ra, 24(sp)                      // the return address again
        addi    sp, sp, 32                      // drop the frame
        ret                                     // return a0 to the firmware
        .size   ImageEntry, . - ImageEntry
