#!/usr/bin/python3
"""The QEMU driver without QEMU: what it reads from real EDK2 consoles, how
it names statuses, and the command lines it makes and refuses.

consoles/ holds raw consoles as tools/qemu_run.py --raw wrote them on this
project's bench (CR LF and escapes kept), under TCG; a name without a
generation is EDK2 2022.11's, <arch>-2025.02-... is 2025.02's:
  <arch>-shell              --mode shell --args 'a b c  "d e"' --then broken.efi ''
  <arch>-removable          --mode removable
  <arch>-broken-removable   --mode removable --image broken.efi
  <arch>-garbage-removable  --mode removable --image (3072 bytes of 'Z')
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
broken.efi is the image with DT_REL/DT_RELA and no entry size added to its
dynamic section (tests/firmware/test_boot.py's broken copy). A console cut
short stands for a boot that hung or was stopped there.
usage: test_driver.py --list   (the groups' names, one a line)
       test_driver.py GROUP
"""
import os
import subprocess
import sys
import unittest
from dataclasses import dataclass, replace
from typing import Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CONSOLES = os.path.join(HERE, "consoles")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from qemurun import edk2, load_proof, qemu, result  # noqa: E402
from qemurun.machines import MACHINES  # noqa: E402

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
    # Another drive's image refused first: not ours, which then runs to the end.
    Console("x64-2022.11-secure-boot-other-drive-refused", "x64", "removable",
            (Seen(report(X64_TABLES, "<none>", X64_DRIVE, "\\EFI\\BOOT\\BOOTX64.EFI"), 0, WENT_ON),),
            None, None,
            ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x5,0x0): Access Denied',
             'BdsDxe: starting Boot0002 "UEFI Misc Device 2" from PciRoot(0x0)/Pci(0x2,0x0)',
             'BdsDxe: loading Boot0000 "UiApp"')),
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


QEMU_RUN = os.path.join(ROOT, "tools", "qemu_run.py")
IMAGE = os.path.join(HERE, "consoles", "arm-shell.console")  # any file will do: nothing boots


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
        (["--arch", "x64", "--cpu", "cortex-a15"], "--cpu cortex-a15: x64 takes %s" % ", ".join(MACHINES["x64"].cpus)),
        (["--arch", "arm", "--memory", "3072"], "--memory 3072: arm takes"),
        (["--arch", "aa64", "--mode", "removable", "--args", "x"], "--args and --then need --mode shell"),
        (["--arch", "aa64", "--mode", "removable", "--then", IMAGE, ""], "--args and --then need --mode shell"),
        (["--arch", "arm", "--then", IMAGE, ""], "the shell runs .efi files only"),
        (["--arch", "arm", "--then", "/no/such/bootreport.efi", ""], "another image already has the name bootreport.efi"),
        (["--arch", "arm", "--image", "/no/such.efi"], "no such file: /no/such.efi"),
        (["--mode", "shell"], "--arch"),
        (["--arch", "x64", "--secure-boot", IMAGE], "--secure-boot needs --mode removable or disk"),
        (["--arch", "arm", "--firmware", "2025.02", "--mode", "removable", "--secure-boot", IMAGE],
         "--secure-boot: arm on EDK2 2025.02 does not enforce Secure Boot"),
        (["--arch", "x64", "--mode", "removable", "--secure-boot", "/no/such.fd"], "no such file: /no/such.fd"),
    ]

    def test_refused(self):
        for arguments, words in self.REFUSED:
            with self.subTest(arguments=arguments):
                done = subprocess.run(["/usr/bin/python3", QEMU_RUN] + arguments, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(done.returncode, 64, done.stderr)
                self.assertIn(words, done.stderr)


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


# By their ctest names.
def pe_with_entry(code, entry=0x200):
    """A PE image just large enough to carry its entry point and the code there:
    bytes, or 32-bit words."""
    if not isinstance(code, bytes):
        code = b"".join(word.to_bytes(4, "little") for word in code)
    image = bytearray(entry) + code
    image[0x3C:0x40] = (0x40).to_bytes(4, "little")
    image[0x40 + 24 + 16:0x40 + 24 + 20] = entry.to_bytes(4, "little")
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
        for label, words, text, expected in cases:
            with self.subTest(case=label):
                self.assertEqual(load_proof.load_addresses(text, pe_with_entry(words)), expected)


GROUPS = {"load_proof": LoadProof, "transcripts": Transcripts, "cut_consoles": CutConsoles, "statuses": Statuses,
          "command_line": CommandLine, "shell_script": ShellScript}

if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print("\n".join(GROUPS))
    elif len(sys.argv) == 2 and sys.argv[1] in GROUPS:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[sys.argv[1]])
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    else:
        unittest.main()
