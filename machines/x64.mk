# x86-64: EDK2's OVMF (Debian ovmf) on QEMU's q35 machine. The fields are
# described in arm.mk.

x64.folder := x86_64
x64.image := bootreport-x64
x64.probe := bootreport-probe-x64
# No SSE state is ours and firmware interrupts may use the stack below rsp:
# general registers only, and no red zone.
x64.target_flags := --target=x86_64-none-elf -mno-red-zone -mgeneral-regs-only
x64.cross := x86_64-linux-gnu-
x64.binutils_package := binutils-x86-64-linux-gnu

# Code reaches everything RIP-relative, and GNU ld writes no GOT at all.
x64.elf_machine := 62
x64.pe_machine := 0x8664
x64.uintn_bits := 64
x64.relocation_form := rela
x64.relocation := R_X86_64_RELATIVE
x64.got_bytes := 0
x64.got_dynamic_word := 0
x64.dynamic_tags := SYMBOLIC NULL

# q35's graphics take slot 0x1 even with -nographic. Up to 2048 MiB q35 keeps
# all RAM in one piece below 4 GiB; with 4096 it splits RAM around the PCI
# hole and OVMF still touched none above 4 GiB. OVMF's RAM keeps no copy of
# the image that ran, so no boot here proves a load address.
x64.removable := BOOTX64.EFI
x64.qemu := qemu-system-x86_64
x64.qemu_package := qemu-system-x86
x64.qemu_machine := q35
x64.cpus := qemu64 max
x64.memory_mib := 256 2048
x64.ram_base := 0
x64.drive := PciRoot(0x0)/Pci(0x2,0x0)
x64.kvm_host := x86_64
# q35's own VGA, there even with -nographic (std is its default), and its
# PS/2 keyboard, which OVMF reads: measured, the drive stays at slot 0x2.
x64.display_args := -vga std

# SMBIOS 2.x, ACPI 1.0 (which the report does not name) and ACPI 2.0.
x64.tables := smbios acpi20

x64.fuzz_worlds := 5000

# Debian 12's shim-signed and shim-helpers-amd64-signed (16.1).
x64.debian_architecture := amd64
x64.shim := /usr/lib/shim/shimx64.efi.signed
x64.shim_mok_manager := /usr/lib/shim/mmx64.efi.signed
x64.shim_loader := grubx64.efi

# R_X86_64_RELATIVE's number and R_X86_64_64's; not page-aligned in the page
# of make bench's place (OVMF's with 256 MiB), and above 4 GiB, where OVMF
# loads nothing, so that a pointer cut to 32 bits shows there too.
x64.relocation_type := 8
x64.absolute_relocation_type := 1
x64.emulator_load_addresses := 0x1DE38200 0x13DE38000
x64.emulator_bench_address := 0x1DE38000

# OVMF prints no banner on the serial console, only escapes and BdsDxe: lines.
x64.generations := 2022.11 2025.02
x64.2022.11.package := ovmf
x64.2022.11.code := /usr/share/OVMF/OVMF_CODE_4M.fd
x64.2022.11.vars := /usr/share/OVMF/OVMF_VARS_4M.fd
x64.2022.11.serial_terminal := pcansi
# Secure Boot on the SMM build, whose variable flash only SMM may write:
# OVMF_CODE_4M.fd enforces too, but lets any guest code rewrite PK and db.
x64.2022.11.secure_boot_code := /usr/share/OVMF/OVMF_CODE_4M.secboot.fd
x64.2022.11.secure_boot_vars := /usr/share/OVMF/OVMF_VARS_4M.fd
x64.2022.11.secure_boot_machine_options := smm=on
x64.2022.11.secure_boot_qemu_args := -global driver=cfi.pflash01,property=secure,value=on
x64.2022.11.secure_boot_store := 0x84000 0x1000 0x40000
# Microsoft's keys as Debian enrolls them: PK Debian's, KEK Debian's and
# Microsoft's KEK CA 2011, db Microsoft's Windows Production PCA 2011 and
# UEFI CA 2011 (which signs shim), dbx one hash; AAVMF's the same.
x64.2022.11.microsoft_vars := /usr/share/OVMF/OVMF_VARS_4M.ms.fd
# Measured under TCG (in removable mode) on every core -M q35 -cpu help lists
# (host needs KVM, and QEMU says so); the least memory from the boot manager
# (removable mode) and through the shell: with one MiB less, the image is not
# found or the shell never comes.
x64.2022.11.cpus_not_booting := 486 486-v1 athlon athlon-v1 base coreduo coreduo-v1 kvm32 kvm32-v1 n270 n270-v1 pentium pentium-v1 pentium2 pentium2-v1 pentium3 pentium3-v1 qemu32 qemu32-v1
x64.2022.11.cpus_not_booting_why := a 32-bit core, without long mode: the 64-bit firmware stops at once, printing nothing
x64.2022.11.memory_least_mib := 46 50
x64.2025.02.package := ovmf
x64.2025.02.code := /usr/share/OVMF/OVMF_CODE_4M.fd
x64.2025.02.vars := /usr/share/OVMF/OVMF_VARS_4M.fd
x64.2025.02.serial_terminal := vtutf8
x64.2025.02.secure_boot_code := /usr/share/OVMF/OVMF_CODE_4M.secboot.fd
x64.2025.02.secure_boot_vars := /usr/share/OVMF/OVMF_VARS_4M.fd
x64.2025.02.secure_boot_machine_options := smm=on
x64.2025.02.secure_boot_qemu_args := -global driver=cfi.pflash01,property=secure,value=on
x64.2025.02.secure_boot_store := 0x84000 0x1000 0x40000
x64.2025.02.microsoft_vars := /usr/share/OVMF/OVMF_VARS_4M.ms.fd
# Debian 13's strict-NX build of the Secure Boot code; it has no UEFI shell.
# Measured: it does not protect an image it boots from a drive, the NX
# edition's included: the NX write probe's store into its own code goes
# through and the report follows (only AAVMF faults it).
x64.2025.02.strict_nx_code := /usr/share/OVMF/OVMF_CODE_4M.secboot.strictnx.fd
x64.2025.02.strict_nx_protects_code := no
# Measured as for 2022.11.
x64.2025.02.cpus_not_booting := 486 486-v1 athlon athlon-v1 base coreduo coreduo-v1 kvm32 kvm32-v1 n270 n270-v1 pentium pentium-v1 pentium2 pentium2-v1 pentium3 pentium3-v1 qemu32 qemu32-v1
x64.2025.02.cpus_not_booting_why := a 32-bit core, without long mode: the 64-bit firmware stops at once, printing nothing
x64.2025.02.memory_least_mib := 48 51
