# IA32: EDK2's OVMF for 32-bit x86 (Debian ovmf-ia32) on QEMU's q35 machine.
# The fields are described in arm.mk.

ia32.folder := ia32
ia32.image := bootreport-ia32
ia32.probe := bootreport-probe-ia32
# No x87, MMX or SSE state is ours: general registers only. UEFI aligns a
# UINT64 in a structure to 8 where i386 System V aligns it to 4, and wants
# esp 16-byte aligned at calls into firmware where i386 assumes 4.
ia32.target_flags := --target=i686-none-elf -mgeneral-regs-only -malign-double -mstack-alignment=16
# The x86-64 binutils link and read IA32 too; -m picks the 32-bit format.
ia32.cross := x86_64-linux-gnu-
ia32.link_flags := -m elf_i386
ia32.binutils_package := binutils-x86-64-linux-gnu

# Code reaches its data from a call-revealed address (GOT-relative); the
# link writes .got.plt's three reserved words, the first _DYNAMIC's address.
ia32.elf_machine := 3
ia32.pe_machine := 0x014C
ia32.uintn_bits := 32
ia32.relocation_form := rel
ia32.relocation := R_386_RELATIVE
ia32.got_bytes := 12
ia32.got_dynamic_word := 0
ia32.dynamic_tags := SYMBOLIC NULL

# As on x86-64, q35's graphics take slot 0x1. With 2560 MiB OVMF loads the
# image above 2 GiB; 2048 still loads it below, 2816 falls back low.
ia32.removable := BOOTIA32.EFI
ia32.qemu := qemu-system-i386
ia32.qemu_package := qemu-system-x86
ia32.qemu_machine := q35
ia32.cpus := qemu32 max
ia32.memory_mib := 256 2560
ia32.ram_base := 0
ia32.drive := PciRoot(0x0)/Pci(0x2,0x0)
ia32.kvm_host := x86_64
# As on x86-64: q35's own VGA and PS/2 keyboard.
ia32.display_args := -vga std

ia32.tables := smbios acpi20
ia32.high_memory_mib := 2560
ia32.high_memory_tables := smbios acpi20
ia32.high_memory_above := 0x80000000

ia32.fuzz_worlds := 5000

# Debian 12's shim-signed and shim-helpers-i386-signed (16.1).
ia32.debian_architecture := i386
ia32.shim := /usr/lib/shim/shimia32.efi.signed
ia32.shim_mok_manager := /usr/lib/shim/mmia32.efi.signed
ia32.shim_loader := grubia32.efi

# R_386_RELATIVE's number and R_386_32's; not page-aligned below 2 GiB,
# high, where OVMF put it with 2560 MiB (also make bench's place), and the
# probe's last byte the last of the 32-bit space.
ia32.relocation_type := 8
ia32.absolute_relocation_type := 1
ia32.emulator_load_addresses := 0x1D8D6200 0x9D8D6000 0xFFFFF200
ia32.emulator_bench_address := 0x9D8D6000

# 2022.11 ships only the SMM build, whose descriptor asks for SMM and a flash
# that only SMM code may write; 2025.02 ships a build without SMM too.
ia32.generations := 2022.11 2025.02
ia32.2022.11.package := ovmf-ia32
ia32.2022.11.code := /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
ia32.2022.11.vars := /usr/share/OVMF/OVMF32_VARS_4M.fd
ia32.2022.11.serial_terminal := pcansi
ia32.2022.11.machine_options := smm=on
ia32.2022.11.qemu_args := -global driver=cfi.pflash01,property=secure,value=on
ia32.2022.11.secure_boot_code := /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
ia32.2022.11.secure_boot_vars := /usr/share/OVMF/OVMF32_VARS_4M.fd
ia32.2022.11.secure_boot_machine_options := smm=on
ia32.2022.11.secure_boot_qemu_args := -global driver=cfi.pflash01,property=secure,value=on
ia32.2022.11.secure_boot_store := 0x84000 0x1000 0x40000
# Debian ships no Microsoft-keyed vars for OVMF IA32: PK, KEK, db and dbx
# are copied as found from x64's into the empty vars (Debian's ia32 shim
# then boots, measured on both generations and the strict-NX code).
ia32.2022.11.microsoft_keys_from := x64
# Measured under TCG (in removable mode) on every core -M q35 -cpu help lists
# (host needs KVM, and QEMU says so); the least memory from the boot manager
# (removable mode) and through the shell.
ia32.2022.11.cpus_not_booting := 486 486-v1 base pentium pentium-v1 pentium2 pentium2-v1
ia32.2022.11.cpus_not_booting_why := this SMM build hangs on 486 and base printing nothing, ends QEMU at once on pentium, and stops in a CPU exception on pentium2
ia32.2022.11.memory_least_mib := 53 57
ia32.2025.02.package := ovmf-ia32
ia32.2025.02.code := /usr/share/OVMF/OVMF32_CODE_4M.fd
ia32.2025.02.vars := /usr/share/OVMF/OVMF32_VARS_4M.fd
ia32.2025.02.serial_terminal := vtutf8
ia32.2025.02.secure_boot_code := /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
ia32.2025.02.secure_boot_vars := /usr/share/OVMF/OVMF32_VARS_4M.fd
ia32.2025.02.secure_boot_machine_options := smm=on
ia32.2025.02.secure_boot_qemu_args := -global driver=cfi.pflash01,property=secure,value=on
ia32.2025.02.secure_boot_store := 0x84000 0x1000 0x40000
ia32.2025.02.microsoft_keys_from := x64
# Debian 13's strict-NX build of the Secure Boot code; it has no UEFI shell.
# Measured: as on x64, it does not protect an image it boots from a drive
# (the NX write probe stores into its own code and the report follows).
ia32.2025.02.strict_nx_code := /usr/share/OVMF/OVMF32_CODE_4M.secboot.strictnx.fd
ia32.2025.02.strict_nx_protects_code := no
# Measured as for 2022.11: this build boots on every core listed.
ia32.2025.02.memory_least_mib := 37 41
