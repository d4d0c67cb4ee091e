# AArch64: EDK2's ArmVirtQemu (Debian qemu-efi-aarch64, AAVMF) on QEMU's virt
# machine. The fields are described in arm.mk.

aa64.folder := aarch64
aa64.image := bootreport-aa64
aa64.probe := bootreport-probe-aa64
# No FP or SIMD register, as on 32-bit ARM; x18 is the platform register,
# which UEFI code must leave alone; the tiny code model reaches everything
# with ADR, which works at any load address (ADRP needs a 4 KiB-aligned one).
aa64.target_flags := --target=aarch64-none-elf -mgeneral-regs-only -ffixed-x18 -mcmodel=tiny -mno-unaligned-access
aa64.cross := aarch64-linux-gnu-
aa64.binutils_package := binutils-aarch64-linux-gnu

aa64.elf_machine := 183
aa64.pe_machine := 0xAA64
aa64.uintn_bits := 64
aa64.relocation_form := rela
aa64.relocation := R_AARCH64_RELATIVE
aa64.got_bytes := 32
aa64.got_dynamic_word := 24
aa64.dynamic_tags := SYMBOLIC NULL

# 4096 MiB puts RAM, and the loaded image, above 4 GiB.
aa64.removable := BOOTAA64.EFI
aa64.qemu := qemu-system-aarch64
aa64.qemu_package := qemu-system-arm
aa64.qemu_machine := virt
aa64.cpus := cortex-a57 max
aa64.memory_mib := 256 2048 4096
aa64.ram_base := 0x40000000
aa64.drive := PciRoot(0x0)/Pci(0x1,0x0)
aa64.pflash_bytes := 0x4000000
# A display and a USB keyboard (AAVMF reads no virtio keyboard), each at a
# slot of its own: a device without addr= takes the drive's slot 0x1 and
# moves it (measured). AAVMF's ConOut then holds the display and the serial port.
aa64.display_args := -device virtio-gpu-pci,addr=0x2 -device qemu-xhci,id=xhci,addr=0x3 -device usb-kbd,bus=xhci.0

# ACPI 2.0 and an SMBIOS 3.0 entry point (which the report does not name);
# without ACPI, QEMU's device tree alone.
aa64.tables := acpi20
aa64.high_memory_mib := 4096
aa64.high_memory_options := acpi=off
aa64.high_memory_tables := dtb
aa64.high_memory_above := 0x100000000

aa64.fuzz_worlds := 5000

# Debian 12's shim-signed and shim-helpers-arm64-signed (16.1).
aa64.debian_architecture := arm64
aa64.shim := /usr/lib/shim/shimaa64.efi.signed
aa64.shim_mok_manager := /usr/lib/shim/mmaa64.efi.signed
aa64.shim_loader := grubaa64.efi

# R_AARCH64_RELATIVE's number and R_AARCH64_ABS64's; not page-aligned in the
# page of make bench's place (EDK2's with 512 MiB), and high, where EDK2
# put it with 4096 MiB.
aa64.relocation_type := 1027
aa64.absolute_relocation_type := 257
aa64.emulator_load_addresses := 0x5C743200 0x13C743000
aa64.emulator_bench_address := 0x5C743000

aa64.generations := 2022.11 2025.02
aa64.2022.11.package := qemu-efi-aarch64
aa64.2022.11.code := /usr/share/AAVMF/AAVMF_CODE.fd
aa64.2022.11.vars := /usr/share/AAVMF/AAVMF_VARS.fd
aa64.2022.11.serial_terminal := vt100
aa64.2022.11.banner := UEFI firmware (version
aa64.2022.11.secure_boot_code := /usr/share/AAVMF/AAVMF_CODE.fd
aa64.2022.11.secure_boot_vars := /usr/share/AAVMF/AAVMF_VARS.fd
aa64.2022.11.secure_boot_store := 0xC0000 0x40000 0x40000
aa64.2022.11.microsoft_vars := /usr/share/AAVMF/AAVMF_VARS.ms.fd
# Measured under TCG (cores in removable mode, memory in both modes) on every
# core qemu-system-aarch64 -M virt -cpu help lists and QEMU's virt takes; 127
# MiB stops in a Synchronous Exception.
aa64.2022.11.cpus_not_booting := cortex-a15 cortex-a7
aa64.2022.11.cpus_not_booting_why := a 32-bit core: the 64-bit firmware prints nothing
aa64.2022.11.memory_least_mib := 128 128
aa64.2025.02.package := qemu-efi-aarch64
aa64.2025.02.code := /usr/share/AAVMF/AAVMF_CODE.fd
aa64.2025.02.vars := /usr/share/AAVMF/AAVMF_VARS.fd
aa64.2025.02.serial_terminal := vt100
aa64.2025.02.banner := UEFI firmware (version
# Debian 13's AAVMF_CODE.fd is the build without Secure Boot.
aa64.2025.02.secure_boot_code := /usr/share/AAVMF/AAVMF_CODE.secboot.fd
aa64.2025.02.secure_boot_vars := /usr/share/AAVMF/AAVMF_VARS.fd
aa64.2025.02.secure_boot_store := 0xC0000 0x40000 0x40000
aa64.2025.02.microsoft_vars := /usr/share/AAVMF/AAVMF_VARS.ms.fd
# Debian 13's strict-NX build of the Secure Boot code; it has no UEFI shell.
# Measured: like every AAVMF here it maps a page-aligned image's code
# read-only: the NX write probe's store into its own code stops in a
# Synchronous Exception there.
aa64.2025.02.strict_nx_code := /usr/share/AAVMF/AAVMF_CODE.secboot.strictnx.fd
aa64.2025.02.strict_nx_protects_code := yes
# Measured as for 2022.11; a64fx, which 2022.11 boots, stops this build.
aa64.2025.02.cpus_not_booting := a64fx cortex-a15 cortex-a7
aa64.2025.02.cpus_not_booting_why := cortex-a15 and cortex-a7 are 32-bit cores (the 64-bit firmware prints nothing); on a64fx this firmware stops in a Synchronous Exception
aa64.2025.02.memory_least_mib := 128 128
