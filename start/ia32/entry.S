// ImageEntry: the image's entry point, at the section's first byte (0x200).
//
// Called by the firmware with the cdecl convention UEFI uses on IA32:
//   [esp]     return address into the firmware
//   [esp + 4] EFI_HANDLE ImageHandle
//   [esp + 8] EFI_SYSTEM_TABLE *SystemTable
//   esp = any multiple of 4; the direction flag is clear
// Returns eax = EFI_STATUS: SelfRelocate's failure, or AppMain's result.
// Our own routines use the same convention and keep ebx, esi, edi and ebp,
// as the firmware expects. UEFI wants esp 16-byte aligned at every call into
// firmware and the code is built for that (-mstack-alignment=16), but the
// firmware need not enter us so aligned: this routine aligns esp down before
// it calls on.
//
// Until SelfRelocate has returned, the image is not fixed up for its load
// address: nothing here may touch a global or a stored address. Both
// addresses are found from this code's own position, which a call reveals.
//
// Frame: ebp holds the firmware's esp less the saved ebp; below the
// alignment gap, 16 bytes of argument slots for the two calls (a callee may
// overwrite its slots, so the handle and the table are read from ebp again).
//   [ebp + 12] SystemTable
//   [ebp + 8]  ImageHandle
//   [ebp + 4]  return address
//   [ebp]      the firmware's ebp
//   [esp + 4]  second argument
//   [esp]      first argument

        .section .text.entry, "ax", %progbits
        .global ImageEntry
        .hidden ImageEntry
        .type   ImageEntry, %function
ImageEntry:
        push    %ebp                            // keep the firmware's ebp (callee-saved for it)
        mov     %esp, %ebp                      // ebp = frame base, the arguments above it
        and     $-16, %esp                      // esp = 0 mod 16, whatever the firmware gave
        sub     $16, %esp                       // argument slots; esp stays 0 mod 16 at both calls
        call    1f                              // push the run-time address of 1
1:      pop     %eax                            // eax = run-time address of 1
        lea     ImageHeader - 1b(%eax), %ecx    // ecx = load base, the run-time address of "MZ"
        mov     %ecx, (%esp)                    // first argument: the load base
        lea     _DYNAMIC - 1b(%eax), %ecx       // ecx = run-time address of the dynamic section
        mov     %ecx, 4(%esp)                   // second argument: the dynamic section
        call    SelfRelocate                    // eax = EFI_SUCCESS or EFI_LOAD_ERROR
        test    %eax, %eax
        jnz     2f                              // relocation failed: return its status, AppMain never runs
        mov     8(%ebp), %ecx                   // ecx = ImageHandle, as given
        mov     %ecx, (%esp)                    // first argument: ImageHandle
        mov     12(%ebp), %ecx                  // ecx = SystemTable, as given
        mov     %ecx, 4(%esp)                   // second argument: SystemTable
        call    AppMain                         // eax = final status
2:      mov     %ebp, %esp                      // drop the slots and the alignment gap
        pop     %ebp                            // the firmware's ebp again
        ret                                     // return eax to the firmware
        .size   ImageEntry, . - ImageEntry
