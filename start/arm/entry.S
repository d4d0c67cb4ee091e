@ ImageEntry: the image's entry point, at the code section's first byte
@ (0x200 in the classic layout, 0x1000 in the NX one).
@
@ Receives, from the firmware, in A32 state:
@   r0 = EFI_HANDLE ImageHandle
@   r1 = EFI_SYSTEM_TABLE *SystemTable
@   lr = return address into the firmware (may be Thumb; pop {pc} interworks)
@   sp = 8-byte aligned
@ Returns r0 = EFI_STATUS: SelfRelocate's failure, or AppMain's result.
@
@ Until SelfRelocate has returned, the image is not fixed up for its load
@ address: nothing here may touch a global or a stored address. Both addresses
@ are found from this routine's own position, PC-relative.
@
@ Frame, 16 bytes (keeps sp 8-byte aligned at both calls):
@   [sp, #0]  ImageHandle
@   [sp, #4]  SystemTable
@   [sp, #8]  spare
@   [sp, #12] return address

@ Where the link puts ImageEntry, by edition; each link script asserts it.
#if IMAGE_EDITION_NX
        .equ IMAGE_ENTRY_LINK_ADDRESS, 0x1000
#else
        .equ IMAGE_ENTRY_LINK_ADDRESS, 0x200
#endif

        .section .text.entry, "ax", %progbits
        .arm
        .global ImageEntry
        .hidden ImageEntry
        .type   ImageEntry, %function
ImageEntry:
        push    {r0, r1, r2, lr}                @ save handle, table, spare word, return address
        adr     r0, ImageEntry                  @ r0 = run-time address of ImageEntry
        sub     r0, r0, #IMAGE_ENTRY_LINK_ADDRESS @ r0 = load base, the run-time address of "MZ"
        adr     r1, DynamicDistance             @ r1 = run-time address of the distance word
        ldr     r2, DynamicDistance             @ r2 = distance from that word to _DYNAMIC
        add     r1, r1, r2                      @ r1 = run-time address of the dynamic section
        bl      SelfRelocate                    @ r0 = EFI_SUCCESS or EFI_LOAD_ERROR
        cmp     r0, #0                          @ relocation failed?
        bne     1f                              @ then return its status, AppMain never runs
        ldm     sp, {r0, r1}                    @ r0 = ImageHandle, r1 = SystemTable, as given
        bl      AppMain                         @ r0 = final status
1:      pop     {r1, r2, r3, pc}                @ drop the frame, return r0 to the firmware
        .size   ImageEntry, . - ImageEntry

        .p2align 2
DynamicDistance:
        .long   _DYNAMIC - DynamicDistance      @ fixed by the link, position-independent
