#!/usr/bin/python3
r"""The QEMU driver without QEMU: what it reads from real EDK2 consoles, how
it names statuses, and the command lines it makes and refuses.

consoles/ holds raw consoles as tools/qemu_run.py --raw wrote them on this
project's bench (CR LF and escapes kept), under TCG; a name without a
generation is EDK2 2022.11's, <arch>-2025.02-... is 2025.02's:
  <arch>-shell              --mode shell --args 'a b c  "d e"' --then broken.efi ''
  <arch>-removable          --mode removable
  <arch>-broken-removable   --mode removable --image broken.efi
  <arch>-garbage-removable  --mode removable --image (3072 bytes of 'Z')
Every machine has its shell and removable consoles for each generation it
boots, read as far as its entry tells without a row of their own.
  rv64-2025.02-shell        as <arch>-shell, with --then wide.efi (a copy of the
                            image) and load options that make its Load options
                            line exactly 80 columns, before broken.efi
  rv64-2025.02-disk         --mode disk: the disk of make disk
  <arch>-secure-boot-refused  --mode removable --secure-boot VARS: our PK,
                            KEK and db enrolled (as tests/firmware/test_secure_boot.py
                            does), the image unsigned
  <arch>-secure-boot-other-drive-refused  the same with the image signed, and
                            QEMU's command line given a second drive that
                            boots first: our drive as the driver attaches it,
                            at its own slot (-device virtio-blk-pci,addr=,
                            bootindex=1), the other at slot 5 (bootindex=0)
                            holding the unsigned image as \EFI\BOOT\<removable>
  <arch>-boot-entry-disk    --mode disk --vars VARS: a disk holding the NX image
                            as \EFI\bootreport\bootreport-<arch>.efi alone, its
                            Boot0000 and BootNext written by tools/boot_entry_vars.py
                            with 'from efibootmgr' (x64: ASCII; aa64: --unicode)
The RISC-V consoles start at EDK2's first output: QEMU's OpenSBI banner
before it, which nothing reads, is cut.
aa64-high-memory.in_asm is four blocks of QEMU's -d in_asm log of an AArch64
boot with 4096 MiB (a firmware block around an address ending in 0x200, the
firmware's call into the image, the image's entry block, the next);
ia32-high-memory.in_asm the same of an IA32 boot on OVMF with 2560 MiB,
whose log shows each instruction's bytes where ARM's shows a word;
rv64-high-memory.in_asm of a RISC-V boot with 4096 MiB (a firmware routine
that starts as the image's entry does, then the image's entry block), whose
log shows compressed instructions as halfwords.
The NX image's hold (its line "Press any key to continue." after the report):
  <arch>-...-nx-held-removable  --edition nx --mode removable: the driver
                            sent its space once the line was whole
  aa64-nx-held-disk         --mode disk: the disk of make disk EDITION=nx
  ia32-nx-held-no-key-removable  --no-key: the image waited its 30 s
  x64-nx-shell              --edition nx --mode shell: the shell started it, no hold
  x64-nx-held-in-shell      the same with an image built to hold in the
                            shell too (its shell check made to fail): a fault
Consoles that end without a status, EDK2 2025.02's:
  <arch>-2025.02-strict-nx-shell  --strict-nx --mode shell: the strict-NX
                            build has no UEFI shell; the driver stopped QEMU at
                            the boot manager's "No bootable option" line
  aa64-2025.02-strict-nx-write-probe-removable  --strict-nx --mode removable
                            --image build/nx/write-probe/...: its store into its
                            own code faults (the firmware's dump, then it hangs)
  <arch>-2025.02-undefined-instruction-removable  --mode removable, the NX
                            image with an undefined instruction written over
                            its entry (x86 ud2, ARM udf, a zero word on RISC-V)
Through Debian's signed shim (--shim, Microsoft's keys enrolled, a MOK made
for the capture; the driver answered each screen, its keys in SHIM_WALKS):
  x64-shim-disk             --mode disk, the disk of tools/shim_disk.py, MokList
                            holding the MOK: the report, file path \EFI\BOOT\grubx64.efi
  x64-2025.02-shim-no-mok-removable  the NX image signed with the MOK, no MokList:
                            refused, MokManager, Continue boot, refused (UTF-8 frames)
  aa64-2025.02-shim-classic-removable  the classic image signed with the MOK: shim's
                            section check refuses it (ASCII frames)
  ia32-shim-flipped-removable  the NX image signed, then its entry's byte flipped
                            (CP437 frames, shim's statuses with the error bit)
  x64-shim-enroll-mok-disk  --enroll-mok on that disk, no MokList: MokManager's Enroll
                            key from disk, then the reset and the next boot's report
arm-shell-unsupported and arm-shell-invalid-parameter are shell boots whose
shell could not run the image (--image with Subsystem 1; --args 'a "b'),
x64-2025.02-shell-then-unsupported one on EDK2 2025.02 whose second image
(--then, Subsystem 1) the shell could not run: the driver stopped QEMU at
the shell's Script Error Status. listing_qemu.py answers -cpu help and -display help only.
broken.efi is the image with DT_REL/DT_RELA and no entry size added to its
dynamic section (tests/firmware/test_boot.py's broken copy). A console cut
short stands for a boot that hung or was stopped there.
usage: test_driver.py --list   (the groups' names, one a line)
       test_driver.py GROUP
"""
import argparse
import json
import os
import re
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, replace
from typing import Optional, Sequence, Tuple, Union

from qemurun import boot, cli, edk2, firmware_files, input_files, load_proof, qemu, result, screen, shim
from support import project

HERE = os.path.dirname(os.path.abspath(__file__))
CONSOLES = os.path.join(HERE, "consoles")
MACHINES = project.machines()

FAT = "/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"
# 2025.02 leaves the partition's start and size out.
FAT_2025 = "/HD(1,MBR,0xBE1AFDFA)"
ARM_TABLES = ("Have SMBIOS table", "Have device tree")
AA64_TABLES = ("Have ACPI 2.0 table",)
X64_TABLES = ("Have SMBIOS table", "Have ACPI 2.0 table")
ARM_DRIVE = "PciRoot(0x0)/Pci(0x1,0x0)"
X64_DRIVE = "PciRoot(0x0)/Pci(0x2,0x0)"
ARM_BANNER = "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)"
SHELL_BANNER = "UEFI v2.70 (EDK II, 0x00010000)"
ARM_BANNER_2025 = "UEFI firmware (version  built at 18:06:17 on Nov  8 2025)"
AA64_BANNER_2025 = "UEFI firmware (version 2025.02-8+deb13u1 built at 18:06:17 on Nov  8 2025)"
RV64_BANNER = "RISC-V EDK2 firmware version 2025.02-8+deb13u1"
DEBIAN_SHELL_BANNER = "UEFI v2.70 (Debian distribution of EDK II, 0x00010000)"
RV64_TABLES = ("Have device tree",)
# The disk of make disk, as the RISC-V firmware prints it: 85 columns, which its terminal breaks after 80.
RV64_DISK = "/HD(1,GPT,6B6F6F62-7265-706F-7274-2D6573700000)"
# The partition of make-disk.sh's disk, as the boot manager and the report name it.
ENTRY_PARTITION = "6B6F6F62-7265-706F-7274-2D6573700000,0x800,0x1F7DF)"
GPT_ESP = "/HD(1,GPT,6B6F6F62-7265-706F-7274-2D6573700000,0x800,0x1F7DF)"
GPT_ESP_2025 = "/HD(1,GPT,6B6F6F62-7265-706F-7274-2D6573700000)"
ENTRY_FILE = "\\EFI\\bootreport\\bootreport-%s.efi"
# With "wide.efi " they make a Load options line of exactly 80 columns.
EIGHTY_COLUMNS_ARGS = "this line of load options is exactly eighty columns wide!"


def report(tables: Tuple[str, ...], load_options: str, drive: str, file_path: str,
           partition: str = FAT) -> Tuple[str, ...]:
    return ("Hello, world!", "Running on UEFI 2.7", *tables, "Load options: " + load_options,
            "Boot device: " + drive + partition, "File path: " + file_path)


def shell_report(tables: Tuple[str, ...], drive: str, partition: str = FAT, name: str = "bootreport.efi",
                 args: str = 'a b c  "d e"') -> Tuple[str, ...]:
    return report(tables, name + " " + args, drive, "\\" + name, partition)


def read(name):
    with open(os.path.join(CONSOLES, name + ".console"), encoding="utf-8", newline="") as f:
        return f.read()


def transcript(arch: str, mode: str, raw: str, runs: int, generation: Optional[str] = None) -> edk2.Transcript:
    """Read as the driver reads a boot of that generation (default: the machine's first)."""
    machine = MACHINES[arch]
    return edk2.Transcript(raw, machine, machine.generations[generation or next(iter(machine.generations))],
                           mode, runs)


@dataclass(frozen=True)
class Seen:
    """What one run must read as."""
    report: Tuple[str, ...]
    status: Optional[int]
    source: Optional[str] = None
    low_32_of: Optional[int] = None
    why: Optional[str] = None   # the start of why_no_status
    refused: Optional[str] = None  # the firmware's words, refused under Secure Boot
    held: bool = False  # the NX image's hold line came, whole, after the report


@dataclass(frozen=True)
class Console:
    name: str
    arch: str
    mode: str
    runs: Tuple[Seen, ...]
    firmware_banner: Optional[str]
    shell_banner: Optional[str] = None
    # Boot manager lines that must be read, each a line's start.
    boot_manager: Tuple[str, ...] = ()
    generation: Optional[str] = None  # None: the machine's first
    # The file our option names after its device: a boot entry's.
    started_file: Optional[str] = None


SHELL_OK = "shell %lasterror%"
WENT_ON = "boot manager went on with no failure line"
CONSOLES_READ = [
    Console("arm-shell", "arm", "shell",
            (Seen(shell_report(ARM_TABLES, ARM_DRIVE), 0, SHELL_OK), Seen((), 0x80000001, SHELL_OK)),
            ARM_BANNER, SHELL_BANNER),
    # The 64-bit shell's %lasterror% is the low 32 bits of EFI_LOAD_ERROR.
    Console("aa64-shell", "aa64", "shell",
            (Seen(shell_report(AA64_TABLES, ARM_DRIVE), 0, SHELL_OK, 64), Seen((), 0x1, SHELL_OK, 64)),
            ARM_BANNER, SHELL_BANNER),
    # OVMF: no banner, escapes throughout, and the boot manager fails our
    # FAT drive (no \EFI\BOOT on it) before it starts the shell.
    Console("x64-shell", "x64", "shell",
            (Seen(shell_report(X64_TABLES, X64_DRIVE), 0, SHELL_OK, 64), Seen((), 0x1, SHELL_OK, 64)),
            None, SHELL_BANNER,
            ('BdsDxe: failed to load Boot0001 "UEFI QEMU DVD-ROM QM00005 "',
             'BdsDxe: failed to load Boot0002 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Not Found')),
    # OVMF IA32 on 2022.11 as OVMF: the DVD fails first, then our drive.
    Console("ia32-shell", "ia32", "shell",
            (Seen(shell_report(X64_TABLES, X64_DRIVE), 0, SHELL_OK), Seen((), 0x80000001, SHELL_OK)),
            None, SHELL_BANNER,
            ('BdsDxe: failed to load Boot0001 "UEFI QEMU DVD-ROM QM00005 "',
             'BdsDxe: failed to load Boot0002 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Not Found')),
    Console("arm-removable", "arm", "removable",
            (Seen(report(ARM_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTARM.EFI"), 0, WENT_ON),),
            ARM_BANNER, None, ('BdsDxe: starting Boot0001 "UEFI Misc Device"', 'BdsDxe: loading Boot0000 "UiApp"')),
    Console("aa64-removable", "aa64", "removable",
            (Seen(report(AA64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTAA64.EFI"), 0, WENT_ON),),
            ARM_BANNER, None, ('BdsDxe: loading Boot0000 "UiApp"',)),
    # The DVD's "failed to load" is not ours: our option is Boot0002 and it ran.
    Console("x64-removable", "x64", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTX64.EFI"), 0, WENT_ON),),
            None, None, ('BdsDxe: failed to load Boot0001 "UEFI QEMU DVD-ROM', 'BdsDxe: loading Boot0000 "UiApp"')),
    Console("ia32-removable", "ia32", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTIA32.EFI"), 0, WENT_ON),),
            None, None, ('BdsDxe: failed to load Boot0001 "UEFI QEMU DVD-ROM', 'BdsDxe: loading Boot0000 "UiApp"')),
    Console("arm-broken-removable", "arm", "removable", (Seen((), 0x80000001, "boot manager: Load Error"),),
            ARM_BANNER, None, ('BdsDxe: failed to start Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): '
                               'Load Error',)),
    Console("aa64-broken-removable", "aa64", "removable",
            (Seen((), 0x8000000000000001, "boot manager: Load Error"),), ARM_BANNER),
    Console("x64-broken-removable", "x64", "removable",
            (Seen((), 0x8000000000000001, "boot manager: Load Error"),), None),
    Console("arm-garbage-removable", "arm", "removable",
            (Seen((), None, why='the boot manager could not load the image: BdsDxe: failed to load Boot0001 '
                  '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found'),), ARM_BANNER),
    Console("x64-garbage-removable", "x64", "removable",
            (Seen((), None, why='the boot manager could not load the image: BdsDxe: failed to load Boot0002 '
                  '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Not Found'),), None),
    # An unsigned image under Secure Boot: refused, the DVD's "Not Found" not
    # taken for it; the driver ended QEMU at once, before the menu.
    Console("arm-secure-boot-refused", "arm", "removable",
            (Seen((), None, why='the firmware refused to start the image: BdsDxe: failed to load Boot0001 '
                  '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied', refused="Access Denied"),),
            ARM_BANNER),
    Console("x64-secure-boot-refused", "x64", "removable",
            (Seen((), None, why='the firmware refused to start the image: BdsDxe: failed to load Boot0002 '
                  '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Access Denied', refused="Access Denied"),),
            None),
    # 2025.02: no DVD on OVMF, the shell after our drive's "failed to load ...: Not Found".
    Console("arm-2025.02-shell", "arm", "shell",
            (Seen(shell_report(ARM_TABLES, ARM_DRIVE, FAT_2025), 0, SHELL_OK), Seen((), 0x80000001, SHELL_OK)),
            ARM_BANNER_2025, SHELL_BANNER,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found',
             'BdsDxe: starting Boot0002 "EFI Internal Shell"'), "2025.02"),
    Console("aa64-2025.02-shell", "aa64", "shell",
            (Seen(shell_report(AA64_TABLES, ARM_DRIVE, FAT_2025), 0, SHELL_OK, 64), Seen((), 0x1, SHELL_OK, 64)),
            AA64_BANNER_2025, DEBIAN_SHELL_BANNER,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found',),
            "2025.02"),
    Console("x64-2025.02-shell", "x64", "shell",
            (Seen(shell_report(X64_TABLES, X64_DRIVE, FAT_2025), 0, SHELL_OK, 64), Seen((), 0x1, SHELL_OK, 64)),
            None, DEBIAN_SHELL_BANNER,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Not Found',),
            "2025.02"),
    Console("ia32-2025.02-shell", "ia32", "shell",
            (Seen(shell_report(X64_TABLES, X64_DRIVE, FAT_2025), 0, SHELL_OK), Seen((), 0x80000001, SHELL_OK)),
            None, DEBIAN_SHELL_BANNER,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Not Found',),
            "2025.02"),
    # RISC-V: its terminal breaks every line after the 80th column. The
    # boot manager's line before the shell comes back whole, and the second
    # run's Load options line of exactly 80 columns keeps its own line break.
    Console("rv64-2025.02-shell", "rv64", "shell",
            (Seen(shell_report(RV64_TABLES, ARM_DRIVE, FAT_2025), 0, SHELL_OK, 64),
             Seen(shell_report(RV64_TABLES, ARM_DRIVE, FAT_2025, "wide.efi", EIGHTY_COLUMNS_ARGS), 0, SHELL_OK, 64),
             Seen((), 0x1, SHELL_OK, 64)),
            RV64_BANNER, DEBIAN_SHELL_BANNER,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found',)),
    Console("arm-2025.02-removable", "arm", "removable",
            (Seen(report(ARM_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTARM.EFI", FAT_2025), 0, WENT_ON),),
            ARM_BANNER_2025, None,
            ('BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)',
             'BdsDxe: loading Boot0000 "UiApp"'), "2025.02"),
    Console("aa64-2025.02-removable", "aa64", "removable",
            (Seen(report(AA64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTAA64.EFI", FAT_2025), 0, WENT_ON),),
            AA64_BANNER_2025, None,
            ('BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)',
             'BdsDxe: loading Boot0000 "UiApp"'), "2025.02"),
    Console("x64-2025.02-removable", "x64", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTX64.EFI", FAT_2025), 0, WENT_ON),),
            None, None,
            ('BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)',
             'BdsDxe: loading Boot0000 "UiApp"'), "2025.02"),
    Console("ia32-2025.02-removable", "ia32", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTIA32.EFI", FAT_2025), 0, WENT_ON),),
            None, None,
            ('BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)',
             'BdsDxe: loading Boot0000 "UiApp"'), "2025.02"),
    # No "starting" line and no UiApp line: its front page after the report is the success.
    Console("rv64-2025.02-removable", "rv64", "removable",
            (Seen(report(RV64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTRISCV64.EFI", FAT_2025), 0, WENT_ON),),
            RV64_BANNER),
    # The 85-column Boot device line, broken after its 80th by the terminal, read whole.
    Console("rv64-2025.02-disk", "rv64", "disk",
            (Seen(report(RV64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTRISCV64.EFI", RV64_DISK), 0, WENT_ON),),
            RV64_BANNER),
    Console("aa64-2025.02-secure-boot-refused", "aa64", "removable",
            (Seen((), None, why='the firmware refused to start the image: BdsDxe: failed to load Boot0001 '
                  '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied', refused="Access Denied"),),
            AA64_BANNER_2025, generation="2025.02"),
    Console("ia32-2025.02-secure-boot-refused", "ia32", "removable",
            (Seen((), None, why='the firmware refused to start the image: BdsDxe: failed to load Boot0001 '
                  '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Access Denied', refused="Access Denied"),),
            None, generation="2025.02"),
    # The strict-NX builds have no shell: the boot manager finds nothing to boot, then waits for a key.
    *(Console("%s-2025.02-strict-nx-shell" % arch, arch, "shell",
              (Seen((), None, why="the firmware has no UEFI shell: its boot manager found nothing to boot "
                    "(BdsDxe: No bootable option or device was found.)"),),
              banner, None, ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from %s: Not Found' % drive,
                             "BdsDxe: No bootable option or device was found."), "2025.02")
      for arch, banner, drive in (("x64", None, X64_DRIVE), ("aa64", AA64_BANNER_2025, ARM_DRIVE),
                                  ("ia32", None, X64_DRIVE))),
    # An exception dump after the boot manager started the image: the run's end, with the dump's words.
    Console("aa64-2025.02-strict-nx-write-probe-removable", "aa64", "removable",
            (Seen((), None, why="an exception dump ended the run: Synchronous Exception at PC 0x4E58D5DC"),),
            AA64_BANNER_2025, None, ('BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)',),
            "2025.02"),
    Console("x64-2025.02-undefined-instruction-removable", "x64", "removable",
            (Seen((), None, why="an exception dump ended the run: X64 Exception Type - 06(#UD - Invalid Opcode) at "
                  "RIP 0xE023000 (CR2 0x0, ImageBase 0xE022000, EntryPoint 0xE023000)"),), None, generation="2025.02"),
    Console("ia32-2025.02-undefined-instruction-removable", "ia32", "removable",
            (Seen((), None, why="an exception dump ended the run: IA32 Exception Type - 06(#UD - Invalid Opcode) at "
                  "EIP 0xE9B7000 (CR2 0x0, ImageBase 0xE9B6000, EntryPoint 0xE9B7000)"),), None, generation="2025.02"),
    Console("arm-2025.02-undefined-instruction-removable", "arm", "removable",
            (Seen((), None, why="an exception dump ended the run: Undefined OpCode Exception at PC 0x4F38D000"),),
            ARM_BANNER_2025, generation="2025.02"),
    # No "starting" line on RISC-V: the dump follows the boot manager's countdown on its line.
    Console("rv64-2025.02-undefined-instruction-removable", "rv64", "removable",
            (Seen((), None, why="an exception dump ended the run: RISCV64 Exception Type - "
                  "0000000000000002(EXCEPT_RISCV_ILLEGAL_INST) at sepc 0x8F2D4000 (stval 0x0)"),), RV64_BANNER),
    # Another drive's image refused first: not ours, which then runs to the end.
    Console("x64-2022.11-secure-boot-other-drive-refused", "x64", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTX64.EFI"), 0, WENT_ON),),
            None, None,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x5,0x0): Access Denied',
             'BdsDxe: starting Boot0002 "UEFI Misc Device 2" from PciRoot(0x0)/Pci(0x2,0x0)',
             'BdsDxe: loading Boot0000 "UiApp"')),
    # A boot entry naming the partition alone (short form), started through
    # BootNext: its lines are ours, and so is the file it names. ASCII bytes
    # read as UCS-2: PC-ANSI writes each unit's low byte, 2025.02's UTF-8
    # terminal each unit itself.
    Console("x64-boot-entry-disk", "x64", "disk",
            (Seen(report(X64_TABLES, "fo fbom", X64_DRIVE, ENTRY_FILE % "x64", GPT_ESP), 0, WENT_ON),),
            None, None, ('BdsDxe: starting Boot0000 "bootreport" from HD(1,GPT,' + ENTRY_PARTITION,
                         'BdsDxe: loading Boot0001 "UiApp"'), started_file=ENTRY_FILE % "x64"),
    Console("x64-2025.02-boot-entry-disk", "x64", "disk",
            (Seen(report(X64_TABLES, "\u7266\u6d6f\u6520\u6966\u6f62\u746f\u676d", X64_DRIVE, ENTRY_FILE % "x64",
                         GPT_ESP_2025), 0, WENT_ON),),
            None, None, ('BdsDxe: starting Boot0000 "bootreport" from HD(1,GPT,' + ENTRY_PARTITION,),
            "2025.02", ENTRY_FILE % "x64"),
    Console("aa64-2025.02-boot-entry-disk", "aa64", "disk",
            (Seen(report(AA64_TABLES, "from efibootmgr", ARM_DRIVE, ENTRY_FILE % "aa64", GPT_ESP_2025), 0, WENT_ON),),
            AA64_BANNER_2025, None, ('BdsDxe: starting Boot0000 "bootreport" from HD(1,GPT,' + ENTRY_PARTITION,),
            "2025.02", ENTRY_FILE % "aa64"),
    # The hold line after the report is no report line; the boot manager
    # goes on once the key ended the hold (RISC-V: its front page).
    Console("x64-2025.02-nx-held-removable", "x64", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTX64.EFI", FAT_2025), 0, WENT_ON,
                  held=True),),
            None, None, ('BdsDxe: loading Boot0000 "UiApp"',), "2025.02"),
    Console("arm-2025.02-nx-held-removable", "arm", "removable",
            (Seen(report(ARM_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTARM.EFI", FAT_2025), 0, WENT_ON,
                  held=True),),
            ARM_BANNER_2025, None, ('BdsDxe: starting Boot0001 "UEFI Misc Device"', 'BdsDxe: loading Boot0000 "UiApp"'),
            "2025.02"),
    Console("rv64-2025.02-nx-held-removable", "rv64", "removable",
            (Seen(report(RV64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTRISCV64.EFI", FAT_2025), 0, WENT_ON,
                  held=True),),
            RV64_BANNER),
    Console("aa64-nx-held-disk", "aa64", "disk",
            (Seen(report(AA64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTAA64.EFI", GPT_ESP), 0, WENT_ON,
                  held=True),),
            ARM_BANNER, None, ('BdsDxe: starting Boot0001 "UEFI Misc Device"', 'BdsDxe: loading Boot0000 "UiApp"')),
    Console("ia32-nx-held-no-key-removable", "ia32", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTIA32.EFI"), 0, WENT_ON, held=True),),
            None, None, ('BdsDxe: starting Boot0002 "UEFI Misc Device"', 'BdsDxe: loading Boot0000 "UiApp"')),
    Console("x64-nx-shell", "x64", "shell",
            (Seen(report(X64_TABLES, "bootreport.efi", X64_DRIVE, "\\bootreport.efi"), 0, SHELL_OK, 64),),
            None, SHELL_BANNER),
    # An image that holds where the shell started it: read as held, the
    # fault the firmware cases look for; its line still no report line.
    Console("x64-nx-held-in-shell", "x64", "shell",
            (Seen(report(X64_TABLES, "bootreport.efi", X64_DRIVE, "\\bootreport.efi"), 0, SHELL_OK, 64, held=True),),
            None, SHELL_BANNER),
    Console("aa64-2025.02-secure-boot-other-drive-refused", "aa64", "removable",
            (Seen(report(AA64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTAA64.EFI", FAT_2025), 0, WENT_ON),),
            AA64_BANNER_2025, None,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x5,0x0): Access Denied',
             'BdsDxe: starting Boot0002 "UEFI Misc Device 2" from PciRoot(0x0)/Pci(0x1,0x0)',
             'BdsDxe: loading Boot0000 "UiApp"'), "2025.02"),
]


class Transcripts(unittest.TestCase):
    """Whole consoles: each run's report, status and its source, the
    banners, and the boot manager's lines."""

    def check_run(self, got, number, want):
        self.assertEqual(got.report(number), list(want.report), "report")
        self.assertEqual(got.refused(), want.refused, "refused")
        self.assertEqual(got.held(number), want.held, "held")
        status = got.status(number)
        if want.status is None:
            self.assertIsNone(status)
            why = got.why_no_status(number, "QEMU ended")
            self.assertTrue(why.startswith(want.why), why)
            return
        self.assertEqual((status.value, status.source, status.low_32_of), (want.status, want.source, want.low_32_of))
        self.assertTrue(got.report_ended(number) or not want.report)

    def test_consoles(self):
        for console in CONSOLES_READ:
            with self.subTest(console.name):
                got = transcript(console.arch, console.mode, read(console.name), len(console.runs),
                                 console.generation)
                for number, want in enumerate(console.runs):
                    with self.subTest(console.name, run=number + 1):
                        self.check_run(got, number, want)
                self.assertEqual(got.over(), True)
                self.assertEqual(got.started_file(), console.started_file)
                self.assertEqual(got.firmware_banner, console.firmware_banner)
                self.assertEqual(got.shell_banner, console.shell_banner)
                # Each line as the boot manager wrote it, and as the cleaned console shows it: at a line's start.
                lines = got.text.split("\n")
                for start in console.boot_manager:
                    self.assertTrue(any(line.startswith(start) for line in got.boot_manager), start)
                    shown = next((line for line in lines if start in line), None)
                    self.assertTrue(shown and shown.startswith(start), "the cleaned console shows %r" % shown)
                # Cleaned once: no escape and no CR is left for a reader.
                self.assertNotIn("\x1b", got.text)
                self.assertNotIn("\r", got.text)

    def test_every_machine_has_its_plain_consoles_on_each_generation(self):
        # Each firmware writes its console its own way: every machine's plain
        # shell and removable boots, on every generation it boots, are here
        # (<key>-<mode> or <key>-<generation>-<mode>) and read, as far as the
        # entry tells, as the report and status of a boot that went well. The
        # rows above say more of some.
        for key, machine in MACHINES.items():
            for name, generation in machine.generations.items():
                for mode in ("shell", "removable"):
                    with self.subTest(key=key, generation=name, mode=mode):
                        files = ["%s-%s-%s" % (key, name, mode)]
                        if name == next(iter(machine.generations)):
                            files.insert(0, "%s-%s" % (key, mode))
                        found = [f for f in files if os.path.exists(os.path.join(CONSOLES, f + ".console"))]
                        self.assertTrue(found, "no consoles/%s.console: capture it with tools/qemu_run.py --raw, "
                                        "as this file's docstring says" % files[0])
                        raw = read(found[0])
                        runs = len({mark.group(1) for mark in edk2.RUN_LINE.finditer(raw)}) if mode == "shell" else 1
                        got = edk2.Transcript(raw, machine, generation, mode, runs)
                        self.assertTrue(got.over())
                        lines = got.report(0)
                        path = "\\bootreport.efi" if mode == "shell" else "\\EFI\\BOOT\\" + machine.removable
                        self.assertEqual((lines[:2], lines[-1]), (["Hello, world!", "Running on UEFI " +
                                                                   generation.uefi_revision], "File path: " + path))
                        self.assertTrue(lines[-2].startswith("Boot device: " + machine.drive), lines[-2])
                        self.assertEqual(got.status(0).value, 0)
                        if mode == "shell":
                            # The last image the shell ran is broken.efi, refused with EFI_LOAD_ERROR.
                            last = got.status(runs - 1)
                            self.assertEqual((last.value, last.low_32_of),
                                             (0x1, 64) if machine.uintn_bits == 64 else (0x80000001, None))


@dataclass(frozen=True)
class Cut:
    """A real console cut short: just before (or after) a text."""
    name: str
    console: str
    arch: str
    mode: str
    at: str
    keep_it: bool              # keep the text itself (cut after it)
    runs: Tuple[Seen, ...]


CUTS = [
    Cut("nothing_at_all", "arm-removable", "arm", "removable", "UEFI firmware", False,
        (Seen((), None, why="QEMU ended: the firmware never started"),)),
    Cut("before_the_shell", "x64-shell", "x64", "shell", "Press ", False,
        (Seen((), None, why="QEMU ended: the firmware never reached the UEFI shell"),
         Seen((), None, why="QEMU ended: the firmware never reached the UEFI shell"))),
    # The first image hangs after its report: the second never ran, and says why.
    Cut("first_image_hangs", "aa64-shell", "aa64", "shell", edk2.STATUS_MARK, False,
        (Seen(shell_report(AA64_TABLES, ARM_DRIVE), None, why="QEMU ended before the run's status was known"),
         Seen((), None, why="never ran: run 1 of 2 did not end (QEMU ended before the run's status was known)"))),
    Cut("first_image_silent", "arm-shell", "arm", "shell", edk2.RUN_MARK + "1\r\n", True,
        (Seen((), None, why="QEMU ended: the firmware never started the image, or it wrote nothing"),
         Seen((), None, why="never ran: run 1 of 2 did not end"))),
    Cut("second_image_silent", "x64-shell", "x64", "shell", edk2.RUN_MARK + "2\r\n", True,
        (Seen(shell_report(X64_TABLES, X64_DRIVE), 0, SHELL_OK, 64),
         Seen((), None, why="QEMU ended: the firmware never started the image, or it wrote nothing"))),
    Cut("never_started", "x64-removable", "x64", "removable", 'BdsDxe: starting', False,
        (Seen((), None, why="QEMU ended: the boot manager never started the image"),)),
    # The report is whole, but the boot manager has not gone on yet.
    Cut("report_without_status", "arm-removable", "arm", "removable", 'BdsDxe: loading Boot0000', False,
        (Seen(report(ARM_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTARM.EFI"), None,
              why="QEMU ended before the run's status was known"),)),
    # RISC-V's boot manager says nothing after a success: until its front page comes, no status.
    Cut("before_the_front_page", "rv64-2025.02-removable", "rv64", "removable", "Select Language", False,
        (Seen(report(RV64_TABLES, "<none>", ARM_DRIVE, "\\EFI\\BOOT\\BOOTRISCV64.EFI", FAT_2025), None,
              why="QEMU ended before the run's status was known"),)),
    # The hold line half written: neither a report line nor a hold yet.
    Cut("hold_line_half_written", "x64-2025.02-nx-held-removable", "x64", "removable", "any key", False,
        (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTX64.EFI", FAT_2025), None,
              why="QEMU ended before the run's status was known"),)),
    # The line whole, the key not yet answered: held, no status.
    Cut("held_until_a_key", "ia32-nx-held-no-key-removable", "ia32", "removable",
        edk2.HOLD_LINE + "\r\n", True,
        (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTIA32.EFI"), None,
              why="QEMU ended before the run's status was known", held=True),)),
    # Another drive's image refused, ours not yet tried: the run goes on.
    Cut("other_drive_refused", "x64-2022.11-secure-boot-other-drive-refused", "x64", "removable",
        ": Access Denied\r\n", True,
        (Seen((), None, why="QEMU ended: the boot manager never started the image"),)),
]


class CutConsoles(unittest.TestCase):
    """A boot that hung or was stopped part way: what is there is read,
    nothing more, and each run without a status says why."""

    def test_cuts(self):
        for cut in CUTS:
            with self.subTest(cut.name):
                raw = read(cut.console)
                at = raw.index(cut.at) + (len(cut.at) if cut.keep_it else 0)
                got = transcript(cut.arch, cut.mode, raw[:at], len(cut.runs))
                self.assertFalse(got.over())
                for number, want in enumerate(cut.runs):
                    with self.subTest(cut.name, run=number + 1):
                        self.assertEqual(got.report(number), list(want.report))
                        self.assertEqual(got.held(number), want.held)
                        status = got.status(number)
                        self.assertEqual(status and status.value, want.status)
                        if want.status is None:
                            why = got.why_no_status(number, "QEMU ended")
                            self.assertTrue(why.startswith(want.why), why)


class Statuses(unittest.TestCase):
    """Status names at UINTN's width, the low 32 bits the 64-bit shell
    shows, and the boot manager's %r texts."""

    DESCRIBED = [
        # status, bits, low_32_of, text
        (0, 32, None, "0x00000000 EFI_SUCCESS"),
        (0x80000001, 32, None, "0x80000001 EFI_LOAD_ERROR"),
        (0x8000000E, 32, None, "0x8000000E EFI_NOT_FOUND"),
        (0x8000000000000001, 64, None, "0x8000000000000001 EFI_LOAD_ERROR"),
        # The 32-bit error bit is no error at 64 bits.
        (0x80000001, 64, None, "0x0000000080000001 EFI warning"),
        (0x2, 32, None, "0x00000002 EFI warning"),
        (0x8000000000000063, 64, None, "0x8000000000000063 unknown status"),
        (0x1, 64, 64, "0x00000001 EFI_LOAD_ERROR or a warning (low 32 bits only)"),
        (0x0, 64, 64, "0x00000000 EFI_SUCCESS"),
        (0x63, 64, 64, "0x00000063 low 32 bits of an unknown status"),
        (None, 64, None, "no status"),
    ]
    BOOT_MANAGER = [
        # %r text, bits, status
        ("Success", 64, 0),
        ("Load Error", 32, 0x80000001),
        ("Load Error", 64, 0x8000000000000001),
        ("Volume Corrupt", 64, 0x800000000000000A),
        ("Compromised Data", 32, 0x80000021),
        # An unknown status is printed in hexadecimal.
        ("8000000000000063", 64, 0x8000000000000063),
        ("80000063", 32, 0x80000063),
        ("no such text", 64, None),
    ]

    def test_described(self):
        for status, bits, low_32_of, text in self.DESCRIBED:
            with self.subTest(status=status, bits=bits, low_32_of=low_32_of):
                self.assertEqual(edk2.describe_status(status, bits, low_32_of), text)

    def test_boot_manager_texts(self):
        for text, bits, status in self.BOOT_MANAGER:
            with self.subTest(text=text, bits=bits):
                self.assertEqual(edk2.edk2_status(text, bits), status)

    EXIT_CODES = [
        # each run's (status, refused), the driver's exit status
        ([(0, None)], 0),
        ([(0, None), (0x80000001, None)], 1),
        ([(0, None), (None, None)], 2),
        # A refusal outranks the rest: the firmware never started that image.
        ([(None, "Access Denied")], 3),
        ([(None, None), (None, "Security Violation")], 3),
    ]

    def test_exit_codes(self):
        for runs, code in self.EXIT_CODES:
            with self.subTest(runs=runs):
                got = result.Result(arch="x64", firmware="2022.11", mode="removable", cpu="qemu64", memory_mib=256,
                                    runs=[result.Run(image="x", status=s, refused=r) for s, r in runs])
                self.assertEqual(got.exit_code(), code)


QEMU_RUN = str(project.QEMU_RUN)
IMAGE = os.path.join(HERE, "consoles", "arm-shell.console")  # any file will do: nothing boots
# A QEMU that only answers "-cpu help", as QEMU 7.2's qemu-system-arm does, in part.
STAND_IN_CPUS = os.path.join(HERE, "listing_qemu.py")


class CommandLine(unittest.TestCase):
    """What the description puts on QEMU's command line, and the uses the
    driver refuses before starting anything."""

    def test_qemu_command_line(self):
        for key, machine in sorted(MACHINES.items()):
            for name, generation in machine.generations.items():
                with self.subTest(machine=key, generation=name):
                    more = replace(generation, machine_options=("smm=on",))
                    command = qemu.command_line(None, machine, more, machine.cpus[-1], machine.memory_mib[-1],
                                                ("acpi=off",), "vars.fd", "file=fat:rw:x", "qmp.sock", "tcg", False,
                                                stub="stub.bin")
                    self.assertEqual(command[0], machine.qemu)
                    self.assertIn("-M %s,smm=on,acpi=off" % machine.qemu_machine, " ".join(command))
                    self.assertIn("-cpu %s -m %d" % (machine.cpus[-1], machine.memory_mib[-1]), " ".join(command))
                    if generation.attach == "pflash":
                        self.assertIn("if=pflash,format=raw,readonly=on,file=%s" % generation.code, command)
                        self.assertIn("if=pflash,format=raw,file=vars.fd", command)
                    else:
                        # QEMU's own OpenSBI, the stub as the kernel, both files where the firmware expects them.
                        self.assertEqual(generation.attach, "opensbi")
                        self.assertIn("-bios default", " ".join(command))
                        self.assertIn("loader,file=%s,addr=0x%x,force-raw=on" % (generation.code, generation.code_address),
                                      command)
                        self.assertIn("loader,file=vars.fd,addr=0x%x,force-raw=on" % generation.vars_address, command)
                        self.assertIn("-kernel stub.bin", " ".join(command))
                    with self.assertRaises(ValueError):
                        qemu.command_line(None, machine, replace(generation, attach="loader"), machine.cpus[0],
                                          machine.memory_mib[0], (), "vars.fd", "x", "qmp.sock", "tcg", False)

    def test_opensbi_stub_jumps_to_the_code(self):
        # lui t0, 0x20000; jr t0, as QEMU 7.2's OpenSBI enters it.
        self.assertEqual(qemu.opensbi_stub(0x20000000).hex(), "b702002067800200")
        for address in (0x20000001, 0x80000000, 0):
            with self.subTest(address=hex(address)), self.assertRaises(ValueError):
                qemu.opensbi_stub(address)

    REFUSED = [
        # arguments, words the message must hold
        (["--arch", "arm", "--firmware", "1999.01"], "--firmware 1999.01: arm has %s" % ", ".join(MACHINES["arm"].generations)),
        (["--arch", "x64", "--cpu", "no-such-core", "--qemu", STAND_IN_CPUS],
         "--cpu no-such-core: %s -M q35 has no such core" % STAND_IN_CPUS),
        (["--arch", "arm", "--firmware", "2022.11", "--memory", "3072"],
         "--memory 3072: EDK2 2022.11 for arm boots with less than 3072 MiB only"),
        (["--arch", "aa64", "--mode", "removable", "--args", "x"], "--args and --then need --mode shell"),
        (["--arch", "aa64", "--mode", "removable", "--then", IMAGE, ""], "--args and --then need --mode shell"),
        (["--arch", "arm", "--then", IMAGE, ""], "the shell runs .efi files only"),
        (["--arch", "arm", "--then", "/no/such/bootreport.efi", ""], "another image already has the name bootreport.efi"),
        (["--arch", "arm", "--image", "/no/such.efi"], "--image /no/such.efi: no such file"),
        (["--mode", "shell"], "--arch"),
        (["--arch", "x64", "--secure-boot", IMAGE], "--secure-boot needs --mode removable or disk"),
        (["--arch", "arm", "--firmware", "2025.02", "--mode", "removable", "--secure-boot", IMAGE],
         "--secure-boot: arm on EDK2 2025.02 does not enforce Secure Boot"),
        (["--arch", "x64", "--mode", "removable", "--secure-boot", "/no/such.fd"], "--secure-boot /no/such.fd: no such file"),
        (["--arch", "x64", "--firmware", "2022.11", "--strict-nx"],
         "--strict-nx: EDK2 2022.11 for x64 has no strict-NX build (machines/x64.mk names none)"),
        (["--arch", "arm", "--firmware", "2025.02", "--mode", "removable", "--strict-nx"], "arm has no strict-NX build"),
        (["--arch", "arm", "--mode", "disk", "--trace-entry", "0x0..0x1"], "--trace-entry reads the entry of the .efi file"),
        (["--arch", "arm", "--edition", "shim"], "argument --edition: invalid choice: 'shim'"),
        (["--arch", "arm", "--display"], "--display: machines/arm.mk names no display (display_args)"),
        (["--arch", "rv64", "--screen-dumps", "/tmp"], "--screen-dumps: machines/rv64.mk names no display"),
        (["--arch", "x64", "--dump-every", "0.1"], "--dump-every needs --screen-dumps"),
        (["--arch", "x64", "--screen-dumps", IMAGE], "--screen-dumps %s: is not a folder" % IMAGE),
        (["--arch", "x64", "--screen-dumps", "/tmp", "--dump-every", "0"], "must be more than 0 seconds"),
        (["--arch", "x64", "--key-after", "-1"], "-1: must be 0 seconds or more"),
        (["--arch", "x64", "--mode", "removable", "--vars", IMAGE], "--vars needs --mode disk"),
        (["--arch", "x64", "--mode", "disk", "--vars", IMAGE, "--secure-boot", IMAGE],
         "--vars boots the generation's own code on its vars"),
        (["--arch", "x64", "--mode", "disk", "--vars", "/no/such.fd"], "--vars /no/such.fd: no such file"),
        (["--arch", "x64", "--mode", "removable", "--wait", "--no-key"], "--wait leaves the hold's key to a person"),
        (["--arch", "x64", "--mode", "shell", "--wait"], "--wait: started by the UEFI shell the NX image holds nothing"),
        (["--arch", "x64", "--mode", "removable", "--wait", "--key-after", "2"], "--wait leaves the hold's key"),
        (["--arch", "x64", "--key-after", "-1"], "argument --key-after: -1: must be 0 seconds or more"),
    ]

    def test_display_and_screen_dumps(self) -> None:
        """The entry's display_args, and a second monitor for the dumps, only when asked for."""
        for key, machine in sorted(MACHINES.items()):
            generation = next(iter(machine.generations.values()))
            with self.subTest(machine=key):
                plain = qemu.command_line(None, machine, generation, machine.cpus[0], machine.memory_mib[0], (),
                                          "vars.fd", "file=x", "qmp.sock", "tcg", False, stub="stub.bin")
                shown = qemu.command_line(None, machine, generation, machine.cpus[0], machine.memory_mib[0], (),
                                          "vars.fd", "file=x", "qmp.sock", "tcg", False, stub="stub.bin",
                                          display=machine.display_args, screen_monitor="screen.sock")
                self.assertEqual(shown[:len(plain) - 2], plain[:-2])
                added = shown[len(plain) - 2:-2]
                self.assertEqual(added, list(machine.display_args) + [
                    "-chardev", "socket,id=screen,path=screen.sock,server=on,wait=off", "-mon", "chardev=screen,mode=control"])

    def test_editions_and_strict_nx(self) -> None:
        for edition, path in (("classic", "build/%s.efi"), ("nx", "build/nx/%s.efi")):
            with self.subTest(edition=edition):
                opts = cli.parser().parse_args(["--arch", "x64", "--mode", "removable", "--edition", edition])
                self.assertEqual(cli.images(opts, MACHINES["x64"])[0].file, path % MACHINES["x64"].image)
        # --image wins over the edition.
        opts = cli.parser().parse_args(["--arch", "x64", "--edition", "nx", "--image", "x.efi"])
        self.assertEqual(cli.images(opts, MACHINES["x64"])[0].file, "x.efi")
        # The strict-NX build takes the Secure Boot code's options, on its empty vars or on the enrolled ones.
        for key, machine in sorted(MACHINES.items()):
            for name, generation in machine.generations.items():
                if not generation.strict_nx_code:
                    continue
                with self.subTest(machine=key, generation=name):
                    self.assertTrue(generation.secure_boot_code)
                    for vars_file, wanted in ((None, generation.secure_boot_vars), ("enrolled.fd", "enrolled.fd")):
                        booted = firmware_files.secure_boot(generation, vars_file, True)
                        self.assertEqual((booted.code, booted.vars, booted.machine_options, booted.qemu_args),
                                         (generation.strict_nx_code, wanted, generation.secure_boot_machine_options,
                                          generation.secure_boot_qemu_args))
                    self.assertEqual(firmware_files.secure_boot(generation, "enrolled.fd", False).code, generation.secure_boot_code)

    def test_refused(self):
        for arguments, words in self.REFUSED:
            with self.subTest(arguments=arguments):
                # A refusal missed reaches a QEMU that boots nothing.
                done = subprocess.run(["/usr/bin/python3", QEMU_RUN, "--qemu", STAND_IN_CPUS] + arguments,
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(done.returncode, 64, done.stderr)
                self.assertIn(words, done.stderr)


class HoldKey(unittest.TestCase):
    """Who presses the NX image's key, and what QEMU is given for it: the
    driver at once, later, never, or a person, whose QEMU opens its own
    window where an X display is set and QEMU has GTK."""

    def plan(self, *options: str) -> boot.Plan:
        image = str(project.image_file(MACHINES["x64"], edition="nx"))
        return cli.plan_from(["--arch", "x64", "--firmware", "2022.11", "--mode", "removable", "--image", image,
                              "--qemu", STAND_IN_CPUS, *options])[0]

    def test_who_sends_the_key(self) -> None:
        for options, key_after, wait in (((), 0.0, False), (("--key-after", "1.5"), 1.5, False),
                                         (("--no-key",), None, False), (("--wait",), None, True)):
            with self.subTest(options=options):
                plan = self.plan(*options)
                self.assertEqual((plan.key_after, plan.wait), (key_after, wait))

    def test_window_where_the_host_has_one(self) -> None:
        old = os.environ.get("FAKE_DISPLAY_GTK")
        try:
            for gtk, display, window in (("1", ":0", True), ("0", ":0", False), ("1", "", False)):
                with self.subTest(gtk=gtk, display=display):
                    os.environ["FAKE_DISPLAY_GTK"] = gtk
                    self.assertEqual(cli.has_window(STAND_IN_CPUS, display), window)
            os.environ["FAKE_DISPLAY_GTK"] = "1"
            self.assertEqual(qemu.display_backends(STAND_IN_CPUS), ["none", "gtk", "egl-headless", "curses",
                                                                     "spice-app", "dbus"])
        finally:
            if old is None:
                os.environ.pop("FAKE_DISPLAY_GTK", None)
            else:
                os.environ["FAKE_DISPLAY_GTK"] = old
        machine = MACHINES["x64"]
        generation = machine.generations["2022.11"]
        for window in (False, True):
            with self.subTest(window=window):
                command = " ".join(qemu.command_line(None, machine, generation, machine.cpus[0], 256, (), "vars.fd",
                                                     "file=fat:rw:x", "qmp.sock", "tcg", False, window=window))
                # The serial console stays on stdio, where the driver reads the report, either way.
                self.assertEqual("-display gtk -serial stdio" in command, window)
                self.assertEqual("-nographic" in command, not window)

    def test_what_the_driver_says(self) -> None:
        removable = self.plan()
        held = result.Run(held=True, seconds_to_hold_line=3.9, seconds_to_key=4.4)
        self.assertIn("the driver sent a space 0.5 s after the line", cli.held_words(removable, held))
        self.assertIn("the driver sent none (--no-key), so it waited its 30 s",
                      cli.held_words(self.plan("--no-key"), replace(held, seconds_to_key=None)))
        self.assertIn("it was a person's, typed 0.5 s after the line", cli.held_words(self.plan("--wait"), held))
        self.assertIn("it was a person's, and none was typed here",
                      cli.held_words(self.plan("--wait"), replace(held, seconds_to_key=None)))
        shell = replace(removable, mode="shell")
        self.assertIn("which it must not do when a shell started it", cli.held_words(shell, held))


class ShellScript(unittest.TestCase):
    """The startup.nsh the driver writes: each argument escaped as EDK2's
    shell reads a script line (every written form here was booted on
    2022.11 and 2025.02 and arrived as typed), the file UCS-2 after its
    mark, and what no escape brings through refused before anything boots."""

    # The arguments, and the line that runs them as x.efi.
    WRITTEN = [
        # Nothing the shell reads here: no blank around > or <, | and " > " in double quotes.
        ("a;b&c>d<e $HOME $(x) 'q' \"p|q\" \"r > s\" ^| ^> ^\" a >", None),
        ("  \tlead\ttab  x", None),
        ("héllo wörld ü €", None),
        ("a#b ^# \"c#d\"", "a^#b ^^# \"c^#d\""),
        ("%lasterror% %path% 100% %%", "^%lasterror^% ^%path^% 100^% ^%^%"),
        # %0..%9 are replaced even after ^%: the digit comes from a variable.
        ("%1 %12x %0", "^%%bootreport_digit1% ^%%bootreport_digit1%%bootreport_digit2%x ^%%bootreport_digit0%"),
        # Two or more ^ before % stay as they are; a lone one is refused (below).
        ("^^% ^^^%1", "^^% ^^^%%bootreport_digit1%"),
        ("a:b ^:c ^^:d", "a:b ^^:c ^^^:d"),
        ("", ""),
    ]

    def test_written_lines(self) -> None:
        for args, written in self.WRITTEN:
            with self.subTest(args=args):
                line, _ = edk2.shell_line("x.efi", args)
                self.assertEqual(line, "x.efi" + (" " + (args if written is None else written) if args else ""))

    def test_script_file(self) -> None:
        runs = [("bootreport.efi", "héllo %1 #"), ("broken.efi", "")]
        script = edk2.startup_script(runs, power_off=True)
        data = edk2.script_file(script)
        # The shell reads UCS-2 only after the mark, one 16-bit unit a character (é is E9 00, not UTF-8's C3 A9).
        self.assertEqual(data[:2], b"\xff\xfe")
        self.assertEqual(data[2:].decode("utf-16-le"), script)
        self.assertIn("héllo".encode("utf-16-le"), data)
        lines = script.split("\r\n")
        self.assertEqual(lines.count("set -v bootreport_digit1 1"), 1)
        self.assertLess(lines.index("set -v bootreport_digit1 1"), lines.index("bootreport.efi héllo ^%%bootreport_digit1% ^#"))
        self.assertEqual(lines[-2:], ["reset -s", ""])
        self.assertNotIn("reset -s", edk2.startup_script(runs, power_off=False))
        # What the script echoes is what the transcript finds each run by:
        # each echo as the shell prints it, each image as one report.
        console, reports = "", []
        for line in lines:
            if line.startswith('echo "'):
                console += line[len('echo "'):-1].replace("%lasterror%", "0x0") + "\r\n"
            elif line.split(" ")[0] in [name for name, _ in runs]:
                reports.append(report(ARM_TABLES, line, ARM_DRIVE, "\\" + line.split(" ")[0]))
                console += "\r\n".join(reports[-1]) + "\r\n"
        got = transcript("arm", "shell", console, len(runs))
        self.assertEqual(len(reports), len(runs))
        for number, want in enumerate(reports):
            with self.subTest(run=number + 1):
                self.assertEqual(got.report(number), list(want))
                self.assertEqual(got.status(number).value, 0)

    # The arguments, and words of the reason. Each was booted: what arrived is in the comment.
    REFUSED = [
        ("a\nb", "a line break"),                        # the script's next line
        ("a\0b", "NUL"),                                 # "a"
        ("\U0001F600", "U+1F600"),                       # two halves of a surrogate pair
        ("a  ", "blanks at the end"),                    # "a"; "a^ " gives "a^"
        ("a\t", "blanks at the end"),
        ('a "b', "an unbalanced double quote"),          # Invalid Parameter; 'a ^"b' arrives with its ^
        ('a ^^"b', "an unbalanced double quote"),        # ^^ is an escaped ^, the quote stays one
        ("a|b", '"|" outside double quotes'),            # "a", then b runs; "a^|b" keeps its ^
        ("a^^|b", '"|" outside double quotes'),
        ('"x" ^"a|b', '"|" outside double quotes'),      # an escaped quote opens nothing
        ('"x^^"|b', '"|" outside double quotes'),        # for "|" the shell counts ^^" as no quote
        ("x > y", '">" between blanks'),                 # the report goes to the file y
        ("> y", '">" between blanks'),                   # the space after the name counts
        ("a 2> b", '"2>" between blanks'),
        ("a <v b", '"<v" between blanks'),
        ('^^"a > b"', '">" between blanks'),             # for redirections too
        ("^%", '"^%"'),                                  # "%": ^^%, ^^^%, a variable holding ^ or ^% all fail
    ]
    # Near misses: each arrived as typed.
    PASSED = ["a >", "a\t> b", '"a > b"', '"a|b"', "a^|b", "a^^^|b", "a 2>>a b", "a >A b", "^^%", 'a ^"b',
              'a ^^"b"', '"a^"|b"', '^""a|b"', "a\rb", "a\x7fb"]

    def test_refused(self) -> None:
        for args, words in self.REFUSED:
            with self.subTest(args=args):
                self.assertIn(words, edk2.args_refused(args) or "passed")
                with self.assertRaises(ValueError):
                    edk2.shell_line("x.efi", args)
        for args in self.PASSED:
            with self.subTest(args=args):
                self.assertIsNone(edk2.args_refused(args))

    def test_longest_line(self) -> None:
        # 7999 characters reach the image; a longer line is cut. Escapes count.
        edk2.shell_line("x.efi", "x" * (edk2.SCRIPT_LINE_LIMIT - 6))
        for args in ("x" * (edk2.SCRIPT_LINE_LIMIT - 5), "#" * 3997):
            with self.subTest(length=len(args)), self.assertRaisesRegex(ValueError, "it holds 7999"):
                edk2.shell_line("x.efi", args)

    def test_refused_before_booting(self) -> None:
        for arguments, words in [(["--args", "x > y"], '--args: ">" between blanks'),
                                 (["--then", "/no/such/other.efi", "a|b"], "--then /no/such/other.efi ARGS: \"|\""),
                                 (["--args", "x" * 8000], "it holds 7999")]:
            with self.subTest(arguments=arguments[:2]):
                done = subprocess.run(["/usr/bin/python3", QEMU_RUN, "--arch", "arm", "--image", IMAGE] + arguments,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, timeout=30)
                self.assertEqual(done.returncode, 64, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_console_keeps_a_character_split_across_reads(self) -> None:
        # OVMF 2025.02's terminal writes UTF-8, a byte at a time: a read may end inside a character.
        read_end, write_end = os.pipe()
        with open(read_end, "rb", buffering=0) as stream:
            console = qemu.Console(stream, 0.0)
            os.write(write_end, "hé".encode("utf-8")[:2])
            # The rest is written once the first bytes were read on their own.
            for _ in range(100):
                if console.wait(0.05)[0]:
                    break
            os.write(write_end, "hé".encode("utf-8")[2:] + "llo €".encode("utf-8"))
            os.close(write_end)
            console.thread.join(10)
        self.assertEqual(console.raw, "héllo €")


class Endings(unittest.TestCase):
    """The runs that end without a status: EDK2's CPU exception dumps, each
    firmware's form read for its kind and every address it names, whole or
    cut short; and a shell-mode boot on firmware that has no shell."""

    DUMPS = [
        # console, arch, kind, addresses (the PC first)
        ("aa64-2025.02-strict-nx-write-probe-removable", "aa64", "Synchronous Exception", {"PC": 0x4E58D5DC}),
        ("x64-2025.02-undefined-instruction-removable", "x64", "X64 Exception Type - 06(#UD - Invalid Opcode)",
         {"RIP": 0xE023000, "CR2": 0, "ImageBase": 0xE022000, "EntryPoint": 0xE023000}),
        ("ia32-2025.02-undefined-instruction-removable", "ia32", "IA32 Exception Type - 06(#UD - Invalid Opcode)",
         {"EIP": 0xE9B7000, "CR2": 0, "ImageBase": 0xE9B6000, "EntryPoint": 0xE9B7000}),
        ("arm-2025.02-undefined-instruction-removable", "arm", "Undefined OpCode Exception", {"PC": 0x4F38D000}),
        ("rv64-2025.02-undefined-instruction-removable", "rv64",
         "RISCV64 Exception Type - 0000000000000002(EXCEPT_RISCV_ILLEGAL_INST)", {"sepc": 0x8F2D4000, "stval": 0}),
    ]

    def test_dumps(self) -> None:
        for name, arch, kind, addresses in self.DUMPS:
            with self.subTest(console=name):
                got = console_of(arch, "2025.02", "removable", name, 1)
                dump = got.exception()
                self.assertEqual(dump.to_json(), {"kind": kind, "pc": next(iter(addresses.values())),
                                                  "addresses": addresses})
                self.assertTrue(dump.complete)
                self.assertTrue(got.over())
                self.assertIsNone(got.status())

    # console, arch, cut before (or after) this text, keep it, what is read: the dump's addresses, complete
    CUT_DUMPS = [
        # Before the dump's last line: the registers, but not over until the console goes quiet.
        ("x64-2025.02-undefined-instruction-removable", "x64", "!!!! Find image", False,
         {"RIP": 0xE023000, "CR2": 0}, False),
        ("rv64-2025.02-undefined-instruction-removable", "rv64", "stval", False, {"sepc": 0x8F2D4000}, False),
        # Its first line alone: the kind, no address yet.
        ("ia32-2025.02-undefined-instruction-removable", "ia32", "EIP ", False, {}, False),
        # In the middle of the address: no dump yet.
        ("aa64-2025.02-strict-nx-write-probe-removable", "aa64", "5DC", False, None, False),
        ("arm-2025.02-undefined-instruction-removable", "arm", "Undefined OpCode Exception PC at 0x4F38D000", True,
         None, False),
    ]

    def test_cut_dumps(self) -> None:
        for name, arch, at, keep_it, addresses, complete in self.CUT_DUMPS:
            with self.subTest(console=name, at=at):
                raw = read(name)
                cut = raw.index(at) + (len(at) if keep_it else 0)
                got = transcript(arch, "removable", raw[:cut], 1, "2025.02")
                dump = got.exception()
                self.assertFalse(got.over())
                if addresses is None:
                    self.assertIsNone(dump)
                    continue
                self.assertEqual((dump.addresses, dump.complete), (addresses, complete))
                self.assertTrue(got.why_no_status(0, "QEMU ended").startswith("an exception dump ended the run: "))

    def test_no_dump_in_a_boot_that_ended(self) -> None:
        for console in CONSOLES_READ:
            if "instruction" not in console.name and "write-probe" not in console.name:
                with self.subTest(console.name):
                    got = transcript(console.arch, console.mode, read(console.name), len(console.runs),
                                     console.generation)
                    self.assertIsNone(got.exception())

    def test_which_run_the_dump_ended(self) -> None:
        # The second image of a shell boot faults: the first keeps its status, the third never ran.
        shell = read("aa64-2025.02-shell")
        second = shell.index(edk2.RUN_MARK + "2\r\n") + len(edk2.RUN_MARK + "2\r\n")
        dump = "\r\n\r\nSynchronous Exception at 0x000000004E58D5DC\r\n"
        got = transcript("aa64", "shell", shell[:second] + dump, 3, "2025.02")
        self.assertTrue(got.over())
        self.assertEqual(got.status(0).value, 0)
        self.assertEqual(got.exception_run(), 1)
        self.assertEqual(got.why_no_status(1, "QEMU ended"),
                         "an exception dump ended the run: Synchronous Exception at PC 0x4E58D5DC")
        self.assertEqual(got.why_no_status(2, "QEMU ended"), "never ran: run 2 of 3 did not end (an exception "
                         "dump ended the run: Synchronous Exception at PC 0x4E58D5DC)")
        # Before the shell ran any image: the firmware's own fault, not the image's.
        early = shell[:shell.index(edk2.RUN_MARK + "1")] + dump
        got = transcript("aa64", "shell", early, 1, "2025.02")
        self.assertIsNone(got.exception_run())
        self.assertTrue(got.why_no_status(0, "QEMU ended").startswith(
            "the firmware stopped in an exception dump before the shell ran the image: "))
        # The boot manager's modes: before its "starting" line for our drive, the same.
        removable = read("aa64-2025.02-removable")
        at = removable.index("BdsDxe: loading Boot0001")
        early = removable[:at] + dump + removable[at:]
        got = transcript("aa64", "removable", early, 1, "2025.02")
        self.assertTrue(got.why_no_status(0, "QEMU ended").startswith(
            "the firmware stopped in an exception dump before it started the image: "))

    def test_no_shell(self) -> None:
        for arch in ("x64", "aa64", "ia32"):
            with self.subTest(arch=arch):
                raw = read("%s-2025.02-strict-nx-shell" % arch)
                got = transcript(arch, "shell", raw, 1, "2025.02")
                self.assertEqual(got.no_shell(), "BdsDxe: No bootable option or device was found.")
                # Not before the line is whole, and never in the boot manager's modes.
                cut = transcript(arch, "shell", raw[:raw.index("No bootable")], 1, "2025.02")
                self.assertIsNone(cut.no_shell())
                self.assertFalse(cut.over())
                self.assertIsNone(transcript(arch, "removable", raw, 1, "2025.02").no_shell())
        # A firmware with a shell: its boot manager failed our drive first, then started the shell.
        for name, arch in (("x64-2025.02-shell", "x64"), ("aa64-2025.02-shell", "aa64")):
            with self.subTest(console=name):
                self.assertIsNone(transcript(arch, "shell", read(name), 2, "2025.02").no_shell())

    def test_failure_names(self) -> None:
        # Both end a run without a status: exit 2, with a failure of their own.
        for fields, failure in (({"exception": {"kind": "Synchronous Exception", "pc": 1, "addresses": {"PC": 1}}},
                                 "exception"),
                                ({"no_shell": edk2.NOTHING_TO_BOOT}, "no shell"),
                                ({"timed_out": True}, "timeout")):
            with self.subTest(failure=failure):
                got = result.Result(arch="aa64", firmware="2025.02", mode="removable", cpu="cortex-a57",
                                    memory_mib=256, runs=[result.Run(image="x", error="why")], **fields)
                self.assertEqual((got.settle(), got.failure, got.failure_message), (2, failure, "why"))
                self.assertIn(failure, result.FAILURES)


# By their ctest names.
def pe_with_entry(code: Union[bytes, Sequence[int]], entry: int = 0x200, raw_at: Optional[int] = None) -> bytes:
    """A PE image just large enough to carry its entry point and the code there:
    bytes, or 32-bit words. raw_at: the code in one section at that file
    offset, its RVA the entry (the NX layout: RVA 0x1000 at file offset 0x200);
    else at the file offset of its RVA, in the headers."""
    if not isinstance(code, bytes):
        code = b"".join(word.to_bytes(4, "little") for word in code)
    at = entry if raw_at is None else raw_at
    image = bytearray(at) + code
    image[:2] = b"MZ"
    image[0x3C:0x40] = (0x40).to_bytes(4, "little")
    image[0x40:0x44] = b"PE\0\0"
    image[0x40 + 24:0x40 + 26] = (0x20B).to_bytes(2, "little")  # PE32+
    image[0x40 + 24 + 16:0x40 + 24 + 20] = entry.to_bytes(4, "little")
    if raw_at is not None:
        optional_bytes = 0xF0
        image[0x40 + 6:0x40 + 8] = (1).to_bytes(2, "little")
        image[0x40 + 20:0x40 + 22] = optional_bytes.to_bytes(2, "little")
        header = 0x40 + 24 + optional_bytes
        image[header + 8:header + 24] = b"".join(value.to_bytes(4, "little")
                                                 for value in (len(code), entry, len(code), raw_at))
    return bytes(image)


class LoadProof(unittest.TestCase):
    """Where the image ran, from the blocks QEMU logged as it translated them."""
    ENTRY = (0xA9BE7BFD, 0x910003FD, 0xA90107E0, 0x10FFEFA0)
    # push ebp; mov esp, ebp; and $-16, esp; sub $16, esp; call 1f; 1: pop eax; lea ...
    # addi sp,sp,-32; sd ra,24(sp); sd a0,0(sp); sd a1,8(sp); auipc a0,0; addi a0,a0,-520
    RV64_ENTRY = bytes.fromhex("0111" "06ec" "2ae0" "2ee4" "17050000" "130585df")
    IA32_ENTRY = bytes.fromhex("5589e583e4f083ec10e80000000058 8d88f2fdffff".replace(" ", ""))

    def test_the_entry_block_names_the_load_address(self):
        with open(os.path.join(CONSOLES, "aa64-high-memory.in_asm")) as f:
            log = f.read()
        with open(os.path.join(CONSOLES, "ia32-high-memory.in_asm")) as f:
            ia32_log = f.read()
        with open(os.path.join(CONSOLES, "rv64-high-memory.in_asm")) as f:
            rv64_log = f.read()
        cases = [
            ("the image's entry", self.ENTRY, log, [0x13C743000]),
            # Translated again after a flush: still one address.
            ("the entry translated twice", self.ENTRY, log + log, [0x13C743000]),
            # The firmware's own code at an address ending in 0x200 is no match, nor the rest of the entry.
            ("another image", (0xAA1303E0, 0xA94153F3, 0xAA0203F0, 0xA8C27BFD), log, []),
            ("three words alike", self.ENTRY[:3] + (0,), log, []),
            ("the entry at two places", self.ENTRY, log + log.replace("0x13c7432", "0x15c7432"),
             [0x13C743000, 0x15C743000]),
            ("no log", self.ENTRY, "", []),
            # x86: the block ends at the entry's first call, 14 bytes in, and must match whole.
            ("the IA32 image's entry", self.IA32_ENTRY, ia32_log, [0x9D8D6000]),
            # RISC-V: halfwords and words mixed; the firmware's routine shares the first two.
            ("the RISC-V image's entry", self.RV64_ENTRY, rv64_log, [0x17F294000]),
            ("an IA32 entry one byte off", self.IA32_ENTRY[:8] + b"\x0c" + self.IA32_ENTRY[9:], ia32_log, []),
        ]
        # The NX layout: the entry at RVA 0x1000 is read at file offset 0x200, from its section.
        nx_log = log.replace("0x13c7432", "0x13c7410")
        cases += [
            ("the NX image's entry", self.ENTRY, nx_log, [0x13C740000], {"entry": 0x1000, "raw_at": 0x200}),
            # IA32's classic and NX entries start alike: run in one boot, each finds its own page-aligned load only.
            ("the IA32 classic image beside the NX one", self.IA32_ENTRY, ia32_log + ia32_log.replace("0x9d8d62", "0x9d8d20"),
             [0x9D8D6000], {}),
            ("the IA32 NX image beside the classic one", self.IA32_ENTRY, ia32_log + ia32_log.replace("0x9d8d62", "0x9d8d20"),
             [0x9D8D1000], {"entry": 0x1000, "raw_at": 0x200}),
        ]
        for label, words, text, expected, *layout in cases:
            with self.subTest(case=label):
                self.assertEqual(load_proof.load_addresses(text, pe_with_entry(words, **(layout or [{}])[0])), expected)


def console_of(arch, generation, mode, name, runs):
    machine = MACHINES[arch]
    return edk2.Transcript(read(name), machine, machine.generations[generation], mode, runs)


class ScriptErrors(unittest.TestCase):
    """The shell's Script Error Status (it could not load the image, or
    the line does not parse) ends the run: read from real consoles, the
    failing run has the shell's words, the ones before keep their status,
    the ones after never ran."""

    CASES = [
        # console, arch, generation, runs, each run's (status, script error), why run 1 has none
        ("arm-shell-unsupported", "arm", "2022.11", 1, [(None, "Unsupported (line number 4)")],
         "the shell could not run the image: Script Error Status: Unsupported (line number 4)"),
        ("arm-shell-invalid-parameter", "arm", "2022.11", 1, [(None, "Invalid Parameter (line number 4)")],
         "the shell could not run the image: Script Error Status: Invalid Parameter (line number 4)"),
        ("x64-2025.02-shell-then-unsupported", "x64", "2025.02", 2,
         [(0, None), (None, "Unsupported (line number 7)")], None),
        # A third run the script never reached says why.
        ("x64-2025.02-shell-then-unsupported", "x64", "2025.02", 3,
         [(0, None), (None, "Unsupported (line number 7)"), (None, None)], None),
    ]

    def test_the_run_ends_with_the_shells_words(self):
        for name, arch, generation, runs, wanted, why in self.CASES:
            with self.subTest(console=name, runs=runs):
                got = console_of(arch, generation, "shell", name, runs)
                self.assertTrue(got.over())
                for number, (status, words) in enumerate(wanted):
                    found = got.status(number)
                    self.assertEqual(found and found.value, status, "run %d" % (number + 1))
                    self.assertEqual(got.script_error(number), words, "run %d" % (number + 1))
                if why:
                    self.assertEqual(got.why_no_status(0, "QEMU ended"), why)
                if runs == 3:
                    self.assertEqual(got.why_no_status(2, "QEMU ended"),
                                     "never ran: run 2 of 3 did not end (the shell could not run the image: "
                                     "Script Error Status: Unsupported (line number 7))")

    def test_not_over_before_the_shells_words(self):
        raw = read("arm-shell-unsupported")
        machine = MACHINES["arm"]
        got = edk2.Transcript(raw[:raw.index("Script Error")], machine, machine.generations["2022.11"], "shell", 1)
        self.assertFalse(got.over())
        self.assertIsNone(got.script_error(0))
        # The boot manager's modes have no script.
        self.assertIsNone(console_of("arm", "2022.11", "removable", "arm-shell-unsupported", 1).script_error())


def pe_file(machine_value=0x01C2, sections=((0x200, 0x400),), cut=None, lfanew=0x40, optional_bytes=0xE0):
    """A PE image's headers with the given COFF Machine and sections
    (PointerToRawData, SizeOfRawData), padded to the end of its last
    section's data, then cut to cut bytes if given."""
    image = bytearray(0x40)
    image[:2] = b"MZ"
    image[0x3C:0x40] = lfanew.to_bytes(4, "little")
    image += bytes(lfanew - 0x40)
    image += b"PE\0\0" + machine_value.to_bytes(2, "little") + len(sections).to_bytes(2, "little") + bytes(12)
    optional = bytearray(optional_bytes)
    optional[:2] = (0x10B).to_bytes(2, "little")[:optional_bytes]  # PE32
    image += optional_bytes.to_bytes(2, "little") + bytes(2) + optional
    for number, (raw_at, raw_size) in enumerate(sections):
        header = bytearray(40)
        header[:8] = (".s%d" % number).encode().ljust(8, b"\0")
        header[16:24] = raw_size.to_bytes(4, "little") + raw_at.to_bytes(4, "little")
        image += header
    end = max([len(image)] + [at + size for at, size in sections])
    image += bytes(end - len(image))
    return bytes(image[:cut] if cut is not None else image)


def firmware_volume(length, at=0):
    """A firmware volume header naming its length, at offset at of a zeroed file."""
    header = bytearray(56)
    header[32:40] = length.to_bytes(8, "little")
    header[40:44] = b"_FVH"
    return bytes(at) + bytes(header)


class InputFiles(unittest.TestCase):
    """The checks before QEMU starts: each file's fault named, a whole
    file for the machine passed."""

    ARM = MACHINES["arm"]

    def files(self, cases, check):
        with tempfile.TemporaryDirectory() as work:
            for label, content, wanted in cases:
                with self.subTest(case=label):
                    path = os.path.join(work, label)
                    if content is None:
                        os.mkdir(path)
                    else:
                        with open(path, "wb") as f:
                            f.write(content)
                    problem = check(path)
                    if wanted is None:
                        self.assertIsNone(problem)
                    else:
                        self.assertIsNotNone(problem)
                        self.assertIn(wanted, problem)

    def test_pe_images(self):
        self.files([
            ("whole", pe_file(), None),
            # Sections in any order: the one ending last counts.
            ("two_sections", pe_file(sections=((0x600, 0x200), (0x200, 0x400))), None),
            ("empty", b"", "is empty, not a PE image"),
            ("bare_mz", b"MZ", "is not a PE image (2 bytes, too short for its headers)"),
            ("random", bytes(range(256)) * 12, "is not a PE image (3072 bytes, no MZ header)"),
            ("no_pe_signature", pe_file()[:0x40] + bytes(0x400), "no PE signature at 0x40"),
            ("header_past_the_end", pe_file(lfanew=0x1000, sections=())[:0x80], "no PE signature at 0x1000"),
            ("x64_image", pe_file(machine_value=0x8664), "is a PE image for x64 (Machine 0x8664), not for arm (0x01C2)"),
            ("unknown_machine", pe_file(machine_value=0x1234), "for another machine (Machine 0x1234)"),
            # The first 1000 bytes of a 3072-byte image.
            ("cut_in_its_data", pe_file(sections=((0x200, 0xA00),), cut=1000),
             "is cut short: 1000 bytes, but its section .s0 ends at 3072"),
            ("one_byte_short", pe_file(cut=0x5FF), "ends at 1536"),
            ("cut_in_its_section_table", pe_file(cut=0x40 + 24 + 0xE0 + 20), "its section table ends at"),
            ("folder", None, "is a folder, not a file"),
        ], lambda path: input_files.pe_problem(path, self.ARM))
        self.assertEqual(input_files.pe_problem("/no/such.efi", self.ARM), "no such file")

    def test_disks(self):
        boot_sector = bytes(510) + b"\x55\xaa" + bytes(512)
        self.files([
            ("mbr_or_gpt", boot_sector, None),
            ("empty", b"", "is empty, not a disk image"),
            ("no_signature", bytes(1024), "no 0x55 0xAA at byte 510"),
            ("too_short", b"\x55\xaa", "no 0x55 0xAA at byte 510"),
            ("folder", None, "is a folder"),
        ], input_files.disk_problem)

    def test_secure_boot_vars(self):
        with tempfile.TemporaryDirectory() as work:
            template = os.path.join(work, "VARS.fd")
            with open(template, "wb") as f:
                f.write(bytes(0x84000))
            self.files([
                ("same_size", bytes(0x84000), None),
                ("another_size", bytes(0xC0000), "is 786432 bytes; this generation's vars (%s) are 540672" % template),
                ("empty", b"", "is 0 bytes"),
            ], lambda path: input_files.vars_problem(path, template))

    def test_firmware_files(self):
        # OVMF's code: two volumes back to back, to the file's end; AAVMF's: one after 4 KiB of reset code.
        x86 = firmware_volume(0x2000) + bytes(0x2000 - 56) + firmware_volume(0x2000) + bytes(0x2000 - 56)
        arm = firmware_volume(0x3000, at=0x1000) + bytes(0x4000 - 0x1000 - 56)
        self.files([
            ("x86_code", x86, None),
            ("arm_code", arm, None),
            ("vars_without_volume", bytes(0x4000), None),
            ("empty", b"", "is empty"),
            ("not_whole_sectors", x86 + b"x", "is 16385 bytes, not a whole number of 4 KiB sectors"),
            ("cut_in_a_volume", x86[:0x3000], "is cut short: 12288 bytes, but its firmware volumes run to 16384"),
            ("arm_code_cut", arm[:0x2000], "its firmware volumes run to 16384"),
            ("folder", None, "is a folder"),
        ], lambda path: input_files.firmware_problem(path, None))
        self.files([("another_size", bytes(0x2000), "is 8192 bytes; QEMU's machine takes 16384"),
                    ("its_size", bytes(0x4000), None)],
                   lambda path: input_files.firmware_problem(path, 0x4000))


def driver(arguments, env=None):
    return subprocess.run(["/usr/bin/python3", QEMU_RUN] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=30, env=dict(os.environ, **(env or {})))


class Refusals(unittest.TestCase):
    """What the driver refuses before QEMU starts: one line (a usage error
    one more, the hint), nothing on standard output, the exit status --help
    lists, and the JSON written over any older one, the failure named."""

    def cases(self, work, image):
        folder = os.path.join(work, "a folder")
        os.mkdir(folder)
        missing = os.path.join(work, "no such folder", "out")
        disk = os.path.join(work, "disk.img")
        with open(disk, "wb") as f:
            f.write(bytes(510) + b"\x55\xaa")
        return [
            # arguments, failure, exit status, the line's words
            (["--arch", "arm", "--timeout", "0"], "usage", 64, "argument --timeout: 0: must be more than 0 seconds"),
            (["--arch", "arm", "--timeout", "-5"], "usage", 64, "must be more than 0 seconds"),
            (["--arch", "arm", "--memory", "0"], "usage", 64, "argument --memory: 0: give the size in MiB"),
            (["--arch", "arm", "--memory", "2x"], "usage", 64, "'2x' is not a size"),
            (["--arch", "arm", "--firmware", "2022.11", "--memory", "16"], "usage", 64,
             "--memory 16: EDK2 2022.11 for arm boots its shell with 128 MiB or more (machines/arm.mk)"),
            (["--arch", "aa64", "--firmware", "2022.11", "--cpu", "cortex-a15"], "usage", 64,
             "--cpu cortex-a15: EDK2 2022.11 for aa64 does not boot on it: a 32-bit core"),
            (["--mode", "shell"], "usage", 64, "the following arguments are required: --arch"),
            (["--arch", "arm", "--image", folder], "input", 64, "--image %s: is a folder, not a file" % folder),
            (["--arch", "arm", "--image", image, "--raw", missing], "input", 64,
             "--raw %s: there is no folder %s" % (missing, os.path.dirname(missing))),
            (["--arch", "arm", "--image", image, "--dump-ram", folder], "input", 64,
             "--dump-ram %s: is a folder, not a file" % folder),
            (["--arch", "aa64", "--image", image], "input", 64, "is a PE image for arm (Machine 0x01C2), not for aa64"),
            (["--arch", "arm", "--mode", "disk", "--disk", IMAGE], "input", 64, "is not a disk image"),
            (["--arch", "arm", "--mode", "removable", "--shim", "--secure-boot", IMAGE], "usage", 64,
             "--shim: Debian 12 signs no shim for arm (armhf): machines/arm.mk names none"),
            (["--arch", "x64", "--shim"], "usage", 64, "--shim needs --mode removable or disk"),
            (["--arch", "x64", "--mode", "removable", "--shim"], "usage", 64,
             "--shim needs --secure-boot VARS.fd with Microsoft's keys"),
            (["--arch", "x64", "--mode", "removable", "--shim", "--secure-boot", IMAGE, "--enroll-mok"], "usage", 64,
             "--enroll-mok needs --mode disk: MokManager enrolls the disk's \\mok.der"),
            (["--arch", "x64", "--mode", "disk", "--enroll-mok"], "usage", 64, "--enroll-mok needs --shim"),
            # The size of the generation's empty vars, which the entry was written into.
            (["--arch", "x64", "--firmware", "2022.11", "--mode", "disk", "--disk", disk, "--vars", image], "input", 64,
             "--vars %s: is %d bytes; this generation's vars" % (image, len(pe_file()))),
        ]

    def test_one_line_and_the_json(self):
        with tempfile.TemporaryDirectory() as work:
            image = os.path.join(work, "bootreport.efi")
            with open(image, "wb") as f:
                f.write(pe_file())
            out = os.path.join(work, "result.json")
            for arguments, failure, code, words in self.cases(work, image):
                with self.subTest(arguments=arguments):
                    # A stale result from an earlier run, which must not survive.
                    with open(out, "w") as f:
                        json.dump({"failure": None, "exit_status": 0}, f)
                    # A refusal missed reaches this QEMU, which boots nothing.
                    done = driver(arguments + ["--json", out, "--qemu", STAND_IN_CPUS])
                    self.assertEqual(done.returncode, code, done.stderr)
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 2 if failure == "usage" else 1, done.stderr)
                    self.assertIn(words, lines[0])
                    if failure == "usage":
                        self.assertEqual(lines[1], "qemu_run: tools/qemu_run.py --help shows every option")
                    self.assertEqual(done.stdout, "")
                    with open(out) as f:
                        written = json.load(f)
                    self.assertEqual((written["failure"], written["exit_status"]), (failure, code))
                    self.assertIn(words, written["failure_message"])
            self.assertEqual(sorted(os.listdir(work)), ["a folder", "bootreport.efi", "disk.img", "result.json"],
                             "the JSON's temporary file was left behind")

    def test_a_shim_not_fetched(self):
        # The host's own firmware, but no shim in an empty cache: the fetcher's command, exit 2, before QEMU.
        with tempfile.TemporaryDirectory() as work:
            image, vars_file = os.path.join(work, "grubx64.efi"), os.path.join(work, "vars.fd")
            with open(image, "wb") as f:
                f.write(pe_file(machine_value=0x8664))
            own = firmware_files.host_generation() or "2022.11"
            generation = firmware_files.installed(MACHINES["x64"].generations[own])
            with open(generation.microsoft_vars, "rb") as src, open(vars_file, "wb") as out:
                out.write(src.read())
            done = driver(["--arch", "x64", "--firmware", own, "--mode", "removable", "--shim", "--secure-boot",
                           vars_file, "--image", image, "--qemu", STAND_IN_CPUS],
                          env={firmware_files.CACHE_VARIABLE: os.path.join(work, "cache")})
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("Debian 12's signed shim for amd64 (shim-signed, shim-helpers-amd64-signed) could not be "
                          "found: it is not fetched into %s. Fetch it with tools/fetch_firmware.py --shim"
                          % os.path.join(work, "cache", "shim-amd64"), done.stderr)

    def test_a_json_path_that_cannot_be_written(self):
        with tempfile.TemporaryDirectory() as work:
            missing = os.path.join(work, "no such folder", "result.json")
            done = driver(["--arch", "arm", "--json", missing])
            self.assertEqual(done.returncode, 64)
            self.assertEqual(done.stderr, "qemu_run: --json %s: there is no folder %s\n" % (
                missing, os.path.dirname(missing)))
            self.assertFalse(os.path.exists(os.path.dirname(missing)))


class CoresAndMemory(unittest.TestCase):
    """--cpu takes what QEMU lists for the machine, --memory what QEMU's -m
    takes; only what the entry records as not booting is refused."""

    def test_the_lists_qemu_writes(self):
        for form, wanted in (("arm", ["cortex-a15", "cortex-a53", "cortex-a7", "max"]),
                             ("x86", ["486", "qemu64-v1", "max"]), ("riscv", ["any", "rv64", "sifive-u54"])):
            with self.subTest(form=form):
                os.environ["FAKE_CPU_FORMAT"] = form
                try:
                    self.assertEqual(qemu.cpu_names(STAND_IN_CPUS, "virt"), wanted)
                finally:
                    del os.environ["FAKE_CPU_FORMAT"]

    def test_taken_beyond_the_tested_ones(self):
        # A listed core and a size outside the entry's lists get as far as the image check.
        for arguments in (["--arch", "aa64", "--cpu", "cortex-a53", "--qemu", STAND_IN_CPUS],
                          ["--arch", "aa64", "--cpu", "cortex-a53,pauth=off", "--qemu", STAND_IN_CPUS],
                          ["--arch", "arm", "--firmware", "2022.11", "--memory", "1024"],
                          ["--arch", "arm", "--firmware", "2022.11", "--memory", "3071"],
                          ["--arch", "arm", "--firmware", "2025.02", "--memory", "3G"],
                          ["--arch", "x64", "--firmware", "2022.11", "--memory", "46", "--mode", "removable"]):
            with self.subTest(arguments=arguments):
                done = driver(arguments + ["--image", "/no/such.efi"])
                self.assertEqual(done.stderr, "qemu_run: --image /no/such.efi: no such file\n")

    def test_memory_sizes(self):
        for text, mib in (("2048", 2048), ("2g", 2048), ("4G", 4096), ("512M", 512), ("1T", 1 << 20)):
            with self.subTest(text=text):
                self.assertEqual(cli.memory_size(text), mib)
        for text in ("0", "0G", "-1", "1.5G", "2K", ""):
            with self.subTest(text=text), self.assertRaises(argparse.ArgumentTypeError):
                cli.memory_size(text)

    def test_each_entry_refuses_only_what_it_measured(self):
        for key, machine in sorted(MACHINES.items()):
            for name, generation in machine.generations.items():
                with self.subTest(machine=key, generation=name):
                    # The cores and sizes the tests boot are never refused.
                    for cpu in machine.cpus:
                        self.assertNotIn(cpu, generation.cpus_not_booting)
                    self.assertEqual(len(generation.memory_least_mib), 2)
                    for memory in machine.memory_mib:
                        self.assertGreaterEqual(memory, max(generation.memory_least_mib))
                        self.assertTrue(generation.memory_below_mib is None or memory < generation.memory_below_mib)
                    self.assertEqual(bool(generation.cpus_not_booting), bool(generation.cpus_not_booting_why))


class Accelerator(unittest.TestCase):
    """--accel auto's choice and the reason it gives, without KVM: a
    device that opens but answers no KVM question stands for a KVM without
    SMM."""

    def test_choices(self):
        x64, arm = MACHINES["x64"], MACHINES["arm"]
        cases = [
            (arm, (), "x86_64", "/dev/null", "tcg", "machines/arm.mk names no host that runs it under KVM"),
            (x64, (), "aarch64", "/dev/null", "tcg", "KVM runs x64 on an x86_64 host, and this one is aarch64"),
            (x64, (), "x86_64", "/no/such/kvm", "tcg", "/no/such/kvm does not open (No such file or directory)"),
            (x64, ("smm=on",), "x86_64", "/dev/null", "tcg", "this host's KVM has no System Management Mode"),
            (x64, ("smm=off",), "x86_64", "/dev/null", "kvm", "an x86_64 host whose /dev/null opens"),
            (x64, (), "x86_64", "/dev/null", "kvm", "an x86_64 host whose /dev/null opens"),
        ]
        for machine, options, host, device, wanted, why in cases:
            with self.subTest(machine=machine.key, options=options, host=host, device=device):
                choice, reason = qemu.kvm_choice(machine, options, host=host, device=device)
                self.assertEqual(choice, wanted)
                self.assertIn(why, reason)


GPT = "/HD(1,GPT,6B6F6F62-7265-706F-7274-2D6573700000,0x800,0x1F7DF)"
SECURITY_VIOLATION = ["Verification failed: (0x1A) Security Violation", "Failed to load image: Security Policy Violation"]
# The keys the driver sent on each shim console, as its JSON gave them: (screen, key, choice, the console's length).
REFUSED_WALK = [("error dialog", "Enter", None, 3582), ("countdown", "Enter", None, 7073),
                ("menu", "Enter", "Continue boot", 10560), ("error dialog", "Enter", None, 13051)]
SHIM_WALKS = {
    "x64-shim-disk": [],
    "x64-2025.02-shim-no-mok-removable": REFUSED_WALK,
    "aa64-2025.02-shim-classic-removable": [("error dialog", "Enter", None, 4762)],
    "ia32-shim-flipped-removable": [("error dialog", "Enter", None, 3705), ("countdown", "Enter", None, 7195),
                                    ("menu", "Enter", "Continue boot", 10679), ("error dialog", "Enter", None, 13167)],
    "x64-shim-enroll-mok-disk": [
        ("error dialog", "Enter", None, 3705), ("countdown", "Enter", None, 7195),
        ("menu", "Down", "Enroll key from disk", 10679), ("menu", "Enter", "Enroll key from disk", 10880),
        ("select key", "Enter", None, 14647), ("select key", "Down", "mok.der", 18325),
        ("select key", "Enter", "mok.der", 18437), ("enroll", "Down", "Continue", 21957),
        ("enroll", "Enter", "Continue", 22081), ("confirm", "Down", "Yes", 25585), ("confirm", "Enter", "Yes", 25681),
        ("menu", "Enter", "Reboot", 29262)],
}
# (console, machine, generation, mode, the run's report, refused, shim's lines, the boot manager's line for our drive)
SHIM_CONSOLES = [
    ("x64-shim-disk", "x64", "2022.11", "disk",
     report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\grubx64.efi", GPT), None, [], None),
    ("x64-2025.02-shim-no-mok-removable", "x64", "2025.02", "removable", (),
     "Verification failed: (0x1A) Security Violation",
     SECURITY_VIOLATION * 2 + ["start_image() returned Security Policy Violation"],
     'BdsDxe: failed to start Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Security Violation'),
    ("aa64-2025.02-shim-classic-removable", "aa64", "2025.02", "removable", (),
     "Verification failed: (0x3) Unsupported",
     ["Section 0 is inside image headers", "Malformed section header", "Verification failed: (0x3) Unsupported",
      "Failed to load image: Unsupported", "start_image() returned Unsupported"],
     'BdsDxe: failed to start Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Unsupported'),
    ("ia32-shim-flipped-removable", "ia32", "2022.11", "removable", (),
     "Verification failed: (0x8000001A) Security Violation",
     ["Verification failed: (0x8000001A) Security Violation", "Failed to load image: Security Policy Violation"] * 2
     + ["start_image() returned Security Policy Violation"],
     'BdsDxe: failed to start Boot0002 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0): Security Violation'),
    # After the reset: the next boot's report; before it, shim's refusal that sent the walk to MokManager.
    ("x64-shim-enroll-mok-disk", "x64", "2022.11", "disk",
     report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\grubx64.efi", GPT), None, SECURITY_VIOLATION, None),
]
# Frame characters of every firmware: CP437's (read as U+FFFD), UTF-8's box drawing, AAVMF's ASCII runs.
FRAME = re.compile(r"[\ufffd\u2500-\u257f|]|[-/\\]{2,}")


def walk_of(name: str) -> shim.Walk:
    return shim.Walk(enroll=shim.MOK_CERTIFICATE if "enroll" in name else None)


def replay(walk: shim.Walk, raw: str, at: int, quiet: float = 1.0) -> Optional[str]:
    """The walk's key when the console was that long and quiet that long."""
    return walk.next_key(raw[:at], quiet, 0.0)


class ShimConsoles(unittest.TestCase):
    """Boots through shim: each console read as the driver reads it (shim's
    refusal and lines, the boot manager's line after them, the report), and
    the walk through shim's and MokManager's screens replayed at the
    console's length when each key went: the same key, and none sooner."""

    def test_transcripts(self):
        for name, arch, generation, mode, report_lines, refused, messages, failed in SHIM_CONSOLES:
            with self.subTest(name):
                raw = read(name)
                walk = SHIM_WALKS[name]
                # The run's part of the console starts where the walk chose Reboot.
                cut = walk[-1][3] if walk and walk[-1][2] == "Reboot" else 0
                got = edk2.Transcript(raw[cut:], MACHINES[arch], MACHINES[arch].generations[generation], mode,
                                      shim=True)
                whole = edk2.Transcript(raw, MACHINES[arch], MACHINES[arch].generations[generation], mode, shim=True)
                self.assertEqual(got.report(), list(report_lines))
                self.assertEqual(got.refused(), refused)
                self.assertEqual(got.refused_by(), "shim" if refused else None)
                self.assertEqual(whole.shim_messages(), messages)
                self.assertTrue(got.over())
                ours = [line for line in whole.boot_manager if MACHINES[arch].drive in line and "failed to" in line]
                self.assertEqual(ours, [failed] if failed else [])
                if refused:
                    self.assertIsNone(got.status())
                    self.assertTrue(got.why_no_status(0, "").startswith("shim refused to start the image: " + refused))
                else:
                    self.assertEqual(got.status().value, 0)
                # Read as no shim boot: the same refusal is no refusal, and the run not over before it.
                plain = edk2.Transcript(raw, MACHINES[arch], MACHINES[arch].generations[generation], mode)
                self.assertIsNone(plain.shim_refusal())

    def test_a_refusal_is_not_over_until_the_boot_manager_moves_on(self):
        raw = read("x64-2025.02-shim-no-mok-removable")
        machine = MACHINES["x64"]
        cut = raw.index("BdsDxe: failed to start Boot0001")
        early = edk2.Transcript(raw[:cut], machine, machine.generations["2025.02"], "removable", shim=True)
        self.assertEqual(early.refused(), "Verification failed: (0x1A) Security Violation")
        self.assertFalse(early.over(), "the driver would stop QEMU at shim's first dialog")

    def check_walk(self, name, raw, answers):
        walk = walk_of(name)
        earlier = 0
        for screen_name, key, choice, at in answers:
            with self.subTest(name, screen=screen_name, at=at):
                # Nothing is sent while the screen is still coming, nor before it settles.
                self.assertIsNone(replay(walk, raw, at, quiet=shim.SETTLE_SECONDS / 2))
                sent = replay(walk, raw, at)
                self.assertEqual(shim.KEY_NAMES.get(sent or ""), key, walk.problem)
                self.assertEqual((walk.answers[-1].screen, walk.answers[-1].choice), (screen_name, choice))
                earlier = at
        # Nothing more to answer: the rest is shim's lines and the boot manager's, or the next boot.
        self.assertIsNone(replay(walk, raw, len(raw), quiet=shim.PATIENCE_SECONDS + 1))
        self.assertIsNone(walk.problem)
        self.assertEqual(len(walk.answers), len(answers))
        return earlier

    def test_each_walk_replayed(self):
        for name, answers in SHIM_WALKS.items():
            self.check_walk(name, read(name), answers)

    def test_no_frame_character_is_read(self):
        # Every frame character swapped for another: the same keys, the same choices.
        for name, answers in SHIM_WALKS.items():
            raw = read(name)
            swapped = FRAME.sub(lambda found: "#" * len(found.group(0)), raw)
            if answers:
                self.assertNotEqual(swapped, raw, "%s: no frame was swapped" % name)
            self.check_walk(name, swapped, answers)

    def test_a_choice_that_is_never_drawn_stops_the_walk(self):
        raw = read("x64-shim-enroll-mok-disk")
        confirm = [at for screen_name, _, _, at in SHIM_WALKS["x64-shim-enroll-mok-disk"] if screen_name == "confirm"][0]
        start = raw.rindex("Enroll the key(s)?", 0, confirm)
        raw = raw[:start] + raw[start:confirm].replace("Yes", "Oui") + raw[confirm:]
        walk = walk_of("x64-shim-enroll-mok-disk")
        for _, _, _, at in SHIM_WALKS["x64-shim-enroll-mok-disk"]:
            if at == confirm:
                break
            replay(walk, raw, at)
        self.assertIsNone(replay(walk, raw, confirm), "waits while the choice may still be drawn")
        self.assertIsNone(walk.problem)
        self.assertIsNone(replay(walk, raw, confirm, quiet=shim.PATIENCE_SECONDS))
        self.assertTrue(walk.problem and walk.problem.startswith("MokManager's confirm shows no 'Yes'"), walk.problem)

    def test_a_menu_half_redrawn_after_down_is_waited_for(self):
        # The console cut while MokManager redraws its menu after Down, the
        # new choice not drawn yet: no key, or a second Down would pass it by.
        name = "x64-shim-enroll-mok-disk"
        raw, answers = read(name), SHIM_WALKS[name]
        walk = walk_of(name)
        for _, _, _, at in answers[:3]:
            replay(walk, raw, at)
        self.assertEqual(walk.answers[-1].key, "Down")
        # Before the old choice is drawn again (it still shows highlighted), and after it.
        for row in (14, 15):
            self.assertIsNone(replay(walk, raw, raw.index("\x1b[%d;39H" % row, answers[2][3])), row)
        self.assertEqual(replay(walk, raw, answers[3][3]), shim.ENTER)
        self.assertEqual(walk.answers[-1].choice, "Enroll key from disk")

    def test_one_firmware_reset_then_a_second_powers_qemu_off(self):
        # --enroll-mok's QEMU runs without -no-reboot: the first RESET the monitor
        # announces is counted and answered by set-action once, so that a second
        # reset powers QEMU off; queries that fail count nothing.
        class Monitor:
            def __init__(self):
                self.events, self.sent, self.fails = [], [], False

            def command(self, name, arguments=None, timeout=10.0):
                if self.fails:
                    raise qemu.MonitorError("%s: QEMU closed its monitor" % name)
                self.sent.append((name, arguments))
                return {}

        class Vm:
            monitor = Monitor()

        vm, run = Vm(), result.Result()
        boot.count_resets(vm, run)
        self.assertEqual((run.resets, [name for name, _ in vm.monitor.sent]), (0, ["query-status"]))
        vm.monitor.events.append({"event": "RESET", "data": {"guest": True, "reason": "guest-reset"}})
        boot.count_resets(vm, run)
        self.assertEqual(run.resets, 1)
        self.assertEqual(vm.monitor.sent[-1], ("set-action", {"reboot": "shutdown"}))
        vm.monitor.events.append({"event": "RESET", "data": {"guest": True, "reason": "guest-reset"}})
        boot.count_resets(vm, run)
        self.assertEqual(run.resets, 2)
        self.assertEqual([name for name, _ in vm.monitor.sent].count("set-action"), 1)
        vm.monitor.fails = True
        boot.count_resets(vm, run)
        self.assertEqual(run.resets, 2)
        self.assertIn("-no-reboot", qemu.command_line(None, MACHINES["x64"], MACHINES["x64"].generations["2022.11"],
                                                      "qemu64", 256, (), "vars", "drive", "sock", "tcg", False))
        self.assertNotIn("-no-reboot", qemu.command_line(None, MACHINES["x64"], MACHINES["x64"].generations["2022.11"],
                                                         "qemu64", 256, (), "vars", "drive", "sock", "tcg", False,
                                                         reboot=True))

    def test_the_screen_reads_the_same_however_the_console_comes(self):
        # Before and after Down on "Enroll the key(s)?": the highlight moved from No to Yes.
        raw = read("x64-shim-enroll-mok-disk")
        for at, highlighted in ((25585, "No"), (25681, "Yes")):
            whole, bit_by_bit = screen.Screen(), screen.Screen()
            whole.feed(raw[:at])
            # Seven characters at a time: escape sequences cut in two.
            for start in range(0, at, 7):
                bit_by_bit.feed(raw[start:min(start + 7, at)])
            shown = [(i.text, i.row, i.highlighted) for i in whole.items()]
            self.assertEqual([(i.text, i.row, i.highlighted) for i in bit_by_bit.items()], shown)
            self.assertEqual([(text, lit) for text, row, lit in shown if row > 1][-3:],
                             [("Enroll the key(s)?", False), ("No", highlighted == "No"), ("Yes", highlighted == "Yes")])


GROUPS = {"load_proof": LoadProof, "transcripts": Transcripts, "cut_consoles": CutConsoles, "endings": Endings,
          "statuses": Statuses,
          "command_line": CommandLine, "shell_script": ShellScript, "script_errors": ScriptErrors,
          "input_files": InputFiles, "refusals": Refusals, "cores_and_memory": CoresAndMemory,
          "accelerator": Accelerator, "shim_consoles": ShimConsoles, "hold_key": HoldKey}

if __name__ == "__main__":
    project.run_groups(GROUPS)
