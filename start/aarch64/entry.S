// ImageEntry: the image's entry point, at the section's first byte (0x200).
//
// Receives, from the firmware, in AArch64 state:
//   x0  = EFI_HANDLE ImageHandle
//   x1  = EFI_SYSTEM_TABLE *SystemTable
//   x30 = return address into the firmware
//   sp  = 16-byte aligned
// Returns x0 = EFI_STATUS: SelfRelocate's failure, or AppMain's result.
// x18 is the firmware's platform register: nothing here or in the compiled
// code touches it (-ffixed-x18). x19-x28 are kept by every callee, x29, x30
// and sp by this routine, so all of x18-x29 and sp are as given on return.
//
// Until SelfRelocate has returned, the image is not fixed up for its load
// address: nothing here may touch a global or a stored address. Both
// addresses are found from this code's own position, with ADR.
//
// Frame, 32 bytes (keeps sp 16-byte aligned at both calls):
//   [sp, #0]  x29, the caller's frame pointer (this frame's record)
//   [sp, #8]  x30, the return address
//   [sp, #16] ImageHandle
//   [sp, #24] SystemTable

        .section .text.entry, "ax", %progbits
        .global ImageEntry
        .hidden ImageEntry
        .type   ImageEntry, %function
ImageEntry:
        stp     x29, x30, [sp, #-32]!           // open the frame: caller's x29 and the return address
        mov     x29, sp                         // x29 = this frame's record, for firmware backtraces
        stp     x0, x1, [sp, #16]               // save handle and table
        adr     x0, ImageHeader                 // x0 = load base, the run-time address of "MZ"
        adr     x1, _DYNAMIC                    // x1 = run-time address of the dynamic section
        bl      SelfRelocate                    // x0 = EFI_SUCCESS or EFI_LOAD_ERROR
        cbnz    x0, 1f                          // relocation failed: return its status, AppMain never runs
        ldp     x0, x1, [sp, #16]               // x0 = ImageHandle, x1 = SystemTable, as given
        bl      AppMain                         // x0 = final status
1:      ldp     x29, x30, [sp], #32             // restore x29 and the return address, drop the frame
        ret                                     // return x0 to the firmware
        .size   ImageEntry, . - ImageEntry
