# 32-bit ARM: EDK2's ArmVirtQemu (Debian qemu-efi-arm) on QEMU's virt machine.
# One entry of the machine description: make includes this file as it is;
# everything else reads it through tools/qemurun/machines.py, which names
# each field's type and the ones an entry may leave out where it has none.

# The build: the folders under start/ and firmware/, the file names under
# build/ and build/probe/, the compiler's target, GNU binutils' prefix and
# what its ld needs besides the shared flags (link_flags, left out here),
# and the Debian package of those binutils (as of QEMU below: setup-deps
# installs both).
arm.folder := arm
arm.image := bootreport
arm.probe := bootreport-probe
# A32 only: the firmware enters the image in ARM state, and no FPU may be
# assumed enabled, so no floating point, VFP or NEON. On both ARMs accesses
# stay aligned whatever the core allows.
arm.target_flags := --target=armv7a-none-eabi -marm -mfloat-abi=soft -mfpu=none -mno-unaligned-access
arm.cross := arm-none-eabi-
arm.binutils_package := binutils-arm-none-eabi

# The formats: ELF e_machine, PE Machine (the build writes it into the
# header), UINTN's width (which picks the PE32 or PE32+ header and the link
# layout), the relocation record form (with the width it picks
# start/elf<bits>_<form>.h) and type SelfRelocate applies, the GOT GNU ld
# writes (its size, and the offset of the word holding _DYNAMIC's link
# address), and the dynamic section it writes, tag by tag in order
# (TAG=value where the value is not 0).
arm.elf_machine := 40
arm.pe_machine := 0x01C2
arm.uintn_bits := 32
arm.relocation_form := rel
arm.relocation := R_ARM_RELATIVE
arm.got_bytes := 12
arm.got_dynamic_word := 0
arm.dynamic_tags := SYMBOLIC NULL

# The machine: UEFI's removable-media file name, QEMU's binary and machine,
# the cores the tests boot (the first is the default), the memory sizes in
# MiB they boot (the first is the default), where RAM starts, the virtio
# drive's device path, the size QEMU's machine takes each pflash file to be
# (virt: 64 MiB, or QEMU says "device requires 67108864 bytes"; left out:
# any whole number of 4 KiB sectors), the host that runs it under KVM
# (kvm_host, left out here: ARM hosts are not on the bench), and the QEMU
# arguments that add a display and a keyboard its firmware reads while our
# drive keeps its device path (display_args, for screen dumps; left out
# here: none was measured).
arm.removable := BOOTARM.EFI
arm.qemu := qemu-system-arm
arm.qemu_package := qemu-system-arm
arm.qemu_machine := virt
arm.cpus := cortex-a15 cortex-a7
arm.memory_mib := 256 2048
arm.ram_base := 0x40000000
arm.drive := PciRoot(0x0)/Pci(0x1,0x0)
arm.pflash_bytes := 0x4000000

# What the firmware publishes, in its order (smbios, acpi20, dtb: the
# report's lines); where only some QEMUs offer the machine ACPI (an acpi
# property in -M <machine>,help), what it publishes on those with ACPI left
# on, the boots with acpi=off publishing the first list (acpi_tables, left
# out where every QEMU gives the same); and the boot that loads the image
# high: its memory, its -M options and the address the image must run at or
# above (left out where no boot loads it high).
arm.tables := smbios dtb
arm.high_memory_mib := 2048
arm.high_memory_tables := smbios dtb
arm.high_memory_above := 0x80000000

# Random firmware worlds per make test: this is the image the design
# describes, so it gets the most.
arm.fuzz_worlds := 20000

# Debian's Microsoft-signed shim, which starts an image a Machine Owner Key
# signed on a PC that holds Microsoft's keys alone: the Debian architecture
# whose packages hold it (shim-signed, and shim-helpers-<architecture>-signed
# for MokManager: Debian 12's, fetched privately), the shim and MokManager
# as those packages install them, and the name shim starts beside itself
# (left out where Debian signs no shim). Debian 12 signs none for armhf.
arm.debian_architecture := armhf

# The number of the relocation type above, which the build hands
# SelfRelocate, and for the emulator harness (tests/emulator) the number of
# an absolute one SelfRelocate must pass over (here
# R_ARM_ABS32); where it loads the image besides its low place (0x10000 on
# every machine): not page-aligned, then high, standing for where EDK2 put
# it with high_memory_mib, then any more; and where make bench runs it,
# standing for where EDK2 put a small image (here with -m 256). They are
# the harness's own pages near EDK2's: the boots trace the real ones.
arm.relocation_type := 23
arm.absolute_relocation_type := 2
arm.emulator_load_addresses := 0x01234200 0xBC759000
arm.emulator_bench_address := 0x4C759000

# Its EDK2 generations, each with its Debian package, firmware files and
# how they are attached (pflash: the code on a read-only pflash drive, a
# copy of the vars on a second one; opensbi: see rv64.mk, with the
# addresses it loads them at), extra -M options and other QEMU arguments it
# needs, the banner the firmware prints first, the column after which its
# terminal breaks lines itself and its front page's text where it says
# nothing else after a start (see rv64.mk), the UEFI revision its system
# table gives (as the report prints it), and how its device path text
# shows a hard disk partition (number, MBR or GPT, signature, start and
# size): with DisplayOnly a firmware may leave fields out. The serial
# console's terminal type, as the device path of its ConIn and ConOut ends
# (pcansi, vt100, vtutf8, ttyterm): only vtutf8 writes text beyond ASCII as
# itself, every other one draws each such character as one "?". For Secure
# Boot: the code that enforces it once keys are enrolled, the empty vars
# to enroll them into, the -M options and QEMU arguments that code needs in
# place of the two above, and the vars volume's bytes, its block size and
# its variable store's bytes (what the firmware writes when it formats a
# zeroed file, as Debian ships ARM's); the strict-NX build of that code,
# which takes its options and boots on its empty vars or on vars with keys
# enrolled (Debian 13's *.secboot.strictnx.fd); the vars file with
# Microsoft's keys enrolled as a stock PC ships them (microsoft_vars), or
# where Debian ships none, the machine whose vars of that generation hold
# the keys to copy (microsoft_keys_from). What was measured not to boot it,
# which the driver refuses before QEMU starts: the cores (and why, as the
# refusal says it), the least memory in MiB from the boot manager and
# through the shell, and the size from which it fails. A block leaves out
# what its firmware needs or prints none of, Secure Boot where it has none,
# and what edk2.mk gives every block of its generation (the attachment, the
# UEFI revision and the partition's text).
arm.generations := 2022.11 2025.02
arm.2022.11.package := qemu-efi-arm
arm.2022.11.code := /usr/share/AAVMF/AAVMF32_CODE.fd
arm.2022.11.vars := /usr/share/AAVMF/AAVMF32_VARS.fd
arm.2022.11.serial_terminal := vt100
arm.2022.11.banner := UEFI firmware (version
arm.2022.11.secure_boot_code := /usr/share/AAVMF/AAVMF32_CODE.fd
arm.2022.11.secure_boot_vars := /usr/share/AAVMF/AAVMF32_VARS.fd
arm.2022.11.secure_boot_store := 0xC0000 0x40000 0x40000
# Measured under TCG (cores in removable mode, memory in both modes): every
# core QEMU's virt takes boots (QEMU itself refuses the others, cortex-a9
# among them); 127 MiB stops in a DataAbort exception, 3072 MiB and more print
# the banner only.
arm.2022.11.memory_least_mib := 128 128
arm.2022.11.memory_below_mib := 3072
arm.2025.02.package := qemu-efi-arm
arm.2025.02.code := /usr/share/AAVMF/AAVMF32_CODE.fd
arm.2025.02.vars := /usr/share/AAVMF/AAVMF32_VARS.fd
arm.2025.02.serial_terminal := vt100
arm.2025.02.banner := UEFI firmware (version
# Debian 13's build has no Secure Boot: with keys enrolled it makes no
# SecureBoot variable and runs unsigned images.
# Measured as for 2022.11: 127 MiB stops in a DataAbort exception; this
# build boots with 3072 MiB and more (16384 tried).
arm.2025.02.memory_least_mib := 128 128
