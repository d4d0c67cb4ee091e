# RISC-V 64: EDK2 for RISC-V (Debian 13's qemu-efi-riscv64) on QEMU's virt
# machine. The fields are described in arm.mk.

rv64.folder := riscv64
rv64.image := bootreport-rv64
rv64.probe := bootreport-probe-rv64
# RV64IMAC with the LP64 ABI: no F/D state is ours, mul/mulhu for the
# decimal text; medany reaches everything PC-relative (auipc), at any load
# address; no relaxation and no small data, so nothing is reached from gp,
# which belongs to the firmware.
rv64.target_flags := --target=riscv64-none-elf -march=rv64imac -mabi=lp64 -mcmodel=medany -mno-relax -msmall-data-limit=0
rv64.cross := riscv64-linux-gnu-
rv64.link_flags := --no-relax
rv64.binutils_package := binutils-riscv64-linux-gnu

# GNU ld's RISC-V back end writes an 8-byte GOT (_DYNAMIC's link address,
# read by nothing) and DT_RELA, DT_RELASZ and DT_RELAENT even with no
# relocation: a table of 0 bytes.
rv64.elf_machine := 243
rv64.pe_machine := 0x5064
rv64.uintn_bits := 64
rv64.relocation_form := rela
rv64.relocation := R_RISCV_RELATIVE
rv64.got_bytes := 8
rv64.got_dynamic_word := 0
rv64.dynamic_tags := SYMBOLIC RELA=0 RELASZ=0 RELAENT=24 NULL

# QEMU's virt: RAM from 0x80000000 (with 4096 MiB the image loads above
# 4 GiB). QEMU 7.2's has no ACPI: the firmware publishes a device tree and
# no ACPI or SMBIOS. QEMU 10's offers ACPI, on by default: ACPI 1.0 and 2.0
# and SMBIOS 3.0 (which the report does not name), no device tree; with
# acpi=off SMBIOS 3.0 and a device tree.
rv64.removable := BOOTRISCV64.EFI
rv64.qemu := qemu-system-riscv64
rv64.qemu_package := qemu-system-misc
rv64.qemu_machine := virt
rv64.cpus := rv64 sifive-u54
rv64.memory_mib := 256 4096
rv64.ram_base := 0x80000000
rv64.drive := PciRoot(0x0)/Pci(0x1,0x0)

rv64.tables := dtb
rv64.acpi_tables := acpi20
rv64.high_memory_mib := 4096
rv64.high_memory_tables := dtb
rv64.high_memory_above := 0x100000000

rv64.fuzz_worlds := 5000

# Debian 12 signs no shim for riscv64.
rv64.debian_architecture := riscv64

# R_RISCV_RELATIVE's number and R_RISCV_64's; not page-aligned near where
# EDK2 put it with 256 MiB, and high, where it put it with 4096 MiB (also
# make bench's place).
rv64.relocation_type := 3
rv64.absolute_relocation_type := 2
rv64.emulator_load_addresses := 0x8F6A3200 0x17F294000
rv64.emulator_bench_address := 0x17F294000

# Only 2025.02: Debian 12 has no EDK2 for RISC-V. It expects QEMU 8.1's
# virt, which starts OpenSBI and then the firmware at flash bank 0; QEMU 7.2
# runs a pflash drive in M-mode, where nothing prints. So QEMU's own OpenSBI
# (-bios default) starts a stub (-kernel) that jumps to the code, which a
# loader device puts in RAM-like memory at code_address, the vars copy
# likewise at vars_address: variables then live only in memory, which the
# tests do not need.
rv64.generations := 2025.02
rv64.2025.02.package := qemu-efi-riscv64
rv64.2025.02.attach := opensbi
rv64.2025.02.code := /usr/share/qemu-efi-riscv64/RISCV_VIRT_CODE.fd
rv64.2025.02.vars := /usr/share/qemu-efi-riscv64/RISCV_VIRT_VARS.fd
rv64.2025.02.serial_terminal := ttyterm
rv64.2025.02.code_address := 0x20000000
rv64.2025.02.vars_address := 0x22000000
# Its terminal breaks a line after the 80th column itself, and after a
# successful start the boot manager prints no line, only its front page.
rv64.2025.02.banner := RISC-V EDK2 firmware version
rv64.2025.02.wraps_at := 80
rv64.2025.02.front_page := Select Language
# No Secure Boot: with keys enrolled (the firmware reads them: its shell's
# dmpstore shows our PK) there is no SecureBoot variable and unsigned images run.
# Measured under TCG (cores in removable mode, memory in both modes) on every
# core -M virt -cpu help lists (x-rv128 QEMU refuses itself); with 63 MiB the
# firmware never starts, with 24 or less QEMU's loader finds no RAM at the
# code's address.
rv64.2025.02.cpus_not_booting := any sifive-e51
rv64.2025.02.cpus_not_booting_why := the firmware prints nothing on it (sifive-e51 is a microcontroller core)
rv64.2025.02.memory_least_mib := 64 64
