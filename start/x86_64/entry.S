// ImageEntry: the image's entry point, at the section's first byte (0x200).
//
// Called by the firmware with the Microsoft x64 convention:
//   rcx = EFI_HANDLE ImageHandle
//   rdx = EFI_SYSTEM_TABLE *SystemTable
//   rsp = 8 mod 16: the return address into the firmware was just pushed
// Returns rax = EFI_STATUS: SelfRelocate's failure, or AppMain's result.
// Our own routines use the System V convention, which keeps rbx, rbp and
// r12-r15 as the firmware expects but not rdi and rsi: those two are saved
// here. Calls out to the firmware are ms_abi in the compiled code. Nothing
// touches an XMM register (-mgeneral-regs-only), so XMM6-XMM15 are kept too.
//
// Until SelfRelocate has returned, the image is not fixed up for its load
// address: nothing here may touch a global or a stored address. Both
// addresses are found from this code's own position, RIP-relative.
//
// Frame, 40 bytes below the return address (rsp 16-byte aligned at both calls):
//   [rsp, #32] rdi, the firmware's
//   [rsp, #24] rsi, the firmware's
//   [rsp, #16] SystemTable
//   [rsp, #8]  ImageHandle
//   [rsp, #0]  padding, for the alignment

        .section .text.entry, "ax", %progbits
        .global ImageEntry
        .hidden ImageEntry
        .type   ImageEntry, %function
ImageEntry:
        push    %rdi                            // keep the firmware's rdi (callee-saved for it)
        push    %rsi                            // keep the firmware's rsi
        push    %rdx                            // save SystemTable
        push    %rcx                            // save ImageHandle
        push    %rax                            // padding: rsp is now 16-byte aligned
        lea     ImageHeader(%rip), %rdi         // rdi = load base, the run-time address of "MZ"
        lea     _DYNAMIC(%rip), %rsi            // rsi = run-time address of the dynamic section
        call    SelfRelocate                    // rax = EFI_SUCCESS or EFI_LOAD_ERROR
        test    %rax, %rax
        jnz     1f                              // relocation failed: return its status, AppMain never runs
        mov     8(%rsp), %rdi                   // rdi = ImageHandle, as given
        mov     16(%rsp), %rsi                  // rsi = SystemTable, as given
        call    AppMain                         // rax = final status
1:      add     $24, %rsp                       // drop padding, handle and table
        pop     %rsi                            // the firmware's rsi again
        pop     %rdi                            // the firmware's rdi again
        ret                                     // return rax to the firmware
        .size   ImageEntry, . - ImageEntry
