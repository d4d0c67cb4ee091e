#!/usr/bin/python3
"""One boot of bootreport on EDK2 in QEMU, checked line by line.

Each case boots once through tools/qemu_run.py (as a user would, with no
stdin) and compares the whole report and the exit status with what this
firmware must give. What EDK2 passes and prints was observed on Debian's
qemu-efi-arm, qemu-efi-aarch64 and ovmf 2022.11:
  - the shell passes its command line verbatim as load options, image name
    first (quotes and repeated spaces kept);
  - the boot manager passes no load options to \\EFI\\BOOT\\BOOTARM.EFI
    (BOOTAA64.EFI, BOOTX64.EFI);
  - on 32-bit ARM the configuration table holds SMBIOS ahead of the device
    tree, no ACPI; on AArch64 ACPI 2.0 and SMBIOS 3.0 (which the report does
    not name), or with acpi=off the device tree alone; on x86-64 (q35)
    SMBIOS 2.x, ACPI 1.0 and ACPI 2.0 in that order, so SMBIOS comes first;
  - QEMU's FAT directory drive is an MBR disk with a fixed signature, at
    PCI slot 0x1 on ARM's virt and 0x2 on q35 (its graphics take 0x1).
Cases named aa64.* boot the AArch64 image on AArch64 firmware, x64.* the
x86-64 image on OVMF. OVMF's RAM keeps no copy of the image that ran, and it
loads below 4 GiB whatever the memory size, so no x64 case proves a load address.
usage: test_boot.py CASE --efi FILE --elf FILE [--disk-file NAME=FILE ...]
"""

import argparse
import json
import mmap
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
QEMU_RUN = os.path.join(ROOT, "tools", "qemu_run.py")
MAKE_DISK = os.path.join(ROOT, "tools", "make-disk.sh")

# The image checks' ELF reader finds the dynamic section to break.
sys.path.insert(0, os.path.join(ROOT, "tests", "image"))
import image_files  # noqa: E402

FAT_DRIVE = "%s/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"  # after the machine's drive
# What differs between the machines: the firmware's revision and tables, in
# the order the firmware lists them, the virtio drive's device path, and
# EFI_LOAD_ERROR at UINTN's width.
MACHINES = {
    "arm": {"firmware_lines": ["Running on UEFI 2.7", "Have SMBIOS table", "Have device tree"],
            "removable_file": "BOOTARM.EFI", "drive": "PciRoot(0x0)/Pci(0x1,0x0)", "load_error": 0x80000001},
    "aa64": {"firmware_lines": ["Running on UEFI 2.7", "Have ACPI 2.0 table"],
             "removable_file": "BOOTAA64.EFI", "drive": "PciRoot(0x0)/Pci(0x1,0x0)",
             "load_error": 0x8000000000000001},
    "x64": {"firmware_lines": ["Running on UEFI 2.7", "Have SMBIOS table", "Have ACPI 2.0 table"],
            "removable_file": "BOOTX64.EFI", "drive": "PciRoot(0x0)/Pci(0x2,0x0)",
            "load_error": 0x8000000000000001},
}
# The AArch64 virt machine without ACPI: QEMU's device tree instead.
NO_ACPI_LINES = ["Running on UEFI 2.7", "Have device tree"]
# The driver's whole run, its stall guard's nudges and boots again included.
BOOT_TIMEOUT = 60

REMOVABLE = "\\EFI\\BOOT\\%s"  # with the machine's removable_file
# name: (mode, qemu_run options, load options line, boot device, file path,
#        firmware lines or None for the machine's own)
CASES = {
    "shell_args": ("shell", ["--args", "a b c"],
                   "bootreport.efi a b c", FAT_DRIVE, "\\bootreport.efi", None),
    # Above 0x80000000: a signed address compare or sign-extended offset breaks here.
    "shell_high_memory": ("shell", ["--memory", "2048"],
                          "bootreport.efi", FAT_DRIVE, "\\bootreport.efi", None),
    "shell_cortex_a7": ("shell", ["--cpu", "cortex-a7", "--args", 'x  "y z"'],
                        'bootreport.efi x  "y z"', FAT_DRIVE, "\\bootreport.efi", None),
    "removable": ("removable", [], "<none>", FAT_DRIVE, REMOVABLE, None),
    "disk": ("disk", [], "<none>", None, REMOVABLE, None),
    "aa64.shell_args": ("shell", ["--args", 'a b c  "d e"'],
                        'bootreport.efi a b c  "d e"', FAT_DRIVE, "\\bootreport.efi", None),
    # Above 4 GiB: a pointer or handle cut to 32 bits breaks here.
    "aa64.shell_no_acpi_high_memory": ("shell", ["--machine-options", "acpi=off", "--memory", "4096"],
                                       "bootreport.efi", FAT_DRIVE, "\\bootreport.efi", NO_ACPI_LINES),
    "aa64.shell_cpu_max": ("shell", ["--cpu", "max", "--args", "x"],
                           "bootreport.efi x", FAT_DRIVE, "\\bootreport.efi", None),
    "aa64.removable": ("removable", [], "<none>", FAT_DRIVE, REMOVABLE, None),
    "aa64.disk": ("disk", [], "<none>", None, REMOVABLE, None),
    "x64.shell_args": ("shell", ["--args", 'a b c  "d e"'],
                       'bootreport.efi a b c  "d e"', FAT_DRIVE, "\\bootreport.efi", None),
    # The boot manager fails its SATA DVD-ROM first ("failed to load", not ours), then starts ours.
    "x64.removable": ("removable", [], "<none>", FAT_DRIVE, REMOVABLE, None),
    "x64.disk": ("disk", [], "<none>", None, REMOVABLE, None),
}
# Cases whose loaded copy must lie at or above an address, found in the guest RAM after the run.
LOADED_AT_OR_ABOVE = {"shell_high_memory": 0x80000000, "aa64.shell_no_acpi_high_memory": 0x100000000}
# Written by the image at run time: zero in the file and in the firmware's copy
# of the file, non-zero only in the loaded copy that ran.
SAVED_REFERENCES = ("SavedConOut", "SavedBootServices", "SavedSystemTable")
# A dynamic section that names a relocation table but no entry size: the
# image must write nothing and end with EFI_LOAD_ERROR, and the driver must
# see that status both through %lasterror% and through the boot manager.
# The 64-bit shell shows only the low 32 bits (0x1, which a warning would
# also give), so there the boot manager's line is the proof.
BROKEN_CASES = {"broken_shell": "shell", "broken_removable": "removable",
                "aa64.broken_shell": "shell", "aa64.broken_removable": "removable",
                "x64.broken_shell": "shell", "x64.broken_removable": "removable"}


def arch_of(case):
    return case.split(".", 1)[0] if "." in case else "arm"


def fail(message, result=None):
    print("FAIL: " + message)
    if result is not None:
        print("---- console ----")
        print(result.get("console", ""))
    sys.exit(1)


def boot(arch, mode, options, work, image=None, disk=None):
    out = os.path.join(work, "result.json")
    # TCG always: CI may have no KVM, and a test must not depend on it.
    command = ["/usr/bin/python3", QEMU_RUN, "--arch", arch, "--accel", "tcg", "--mode", mode,
               "--timeout", str(BOOT_TIMEOUT), "--json", out]
    command += ["--disk", disk] if disk else ["--image", image]
    command += options
    print("$ " + " ".join(command))
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=BOOT_TIMEOUT + 30)
    print(proc.stdout, end="")
    if not os.path.exists(out):
        fail("qemu_run.py wrote no result (exit %d)" % proc.returncode)
    with open(out) as f:
        result = json.load(f)
    # One image a boot: its run's fields read as the boot's.
    result.update(result["runs"][0])
    # Counted on every boot, zero or not, so that make test can add them up.
    print("stall guard: %d nudges, %d boots again" % (result.get("nudges", 0), result.get("stalled_boots", 0)))
    return proc.returncode, result


def image_base_field(image):
    """Where the PE optional header keeps ImageBase, and its format: the
    loader writes the load address there. PE32+ has no BaseOfData before it."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if struct.unpack_from("<H", image, pe + 24)[0] == 0x20B:
        return pe + 24 + 24, "<Q"
    return pe + 24 + 28, "<I"


def loaded_copies(ram, base, image, saved):
    """The copies of image in ram that equal it but for the saved references
    and ImageBase: (address, saved references all non-zero, ImageBase there)."""
    image_base, base_format = image_base_field(image)
    holes = sorted([(s.value, s.value + s.size) for s in saved]
                   + [(image_base, image_base + struct.calcsize(base_format))])
    found = []
    at = ram.find(image[:64])
    while at >= 0:
        start, equal = 0, True
        for hole_start, hole_end in holes + [(len(image), len(image))]:
            if ram[at + start:at + hole_start] != image[start:hole_start]:
                equal = False
                break
            start = hole_end
        if equal:
            ran = all(any(ram[at + s.value:at + s.end]) for s in saved)
            found.append((base + at, ran, struct.unpack_from(base_format, ram, at + image_base)[0]))
        at = ram.find(image[:64], at + 1)
    return found


def check_load_address(name, efi, elf, result):
    """The image that ran lies where the case says, from the guest RAM. The RAM
    holds the firmware's own copies of the file too; the one that ran has the
    saved references written and the load address as its ImageBase."""
    dump = result.get("ram_dump")
    if not dump:
        fail("no RAM dump from the driver: %s" % result.get("ram_dump_error"), result)
    with open(elf, "rb") as f:
        symbols = image_files.Elf(f.read())
    saved = [symbols.symbol(n) for n in SAVED_REFERENCES]
    with open(efi, "rb") as f:
        image = f.read()
    with open(dump["file"], "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as ram:
        copies = loaded_copies(ram, dump["base"], image, saved)
    print("copies of the image in guest RAM: " + ", ".join(
        "0x%08X (%s, ImageBase 0x%08X)" % (a, "ran" if ran else "saved references zero", b) for a, ran, b in copies))
    ran = [(address, image_base) for address, did_run, image_base in copies if did_run]
    if len(ran) != 1:
        fail("expected one copy of the image that ran, found %d" % len(ran), result)
    address, image_base = ran[0]
    # The loader names the address it loaded at: proof that this is the loaded image.
    if image_base != address:
        fail("the copy that ran at 0x%08X has ImageBase 0x%08X" % (address, image_base), result)
    if address < LOADED_AT_OR_ABOVE[name]:
        fail("the image ran at 0x%08X, below 0x%08X" % (address, LOADED_AT_OR_ABOVE[name]), result)
    print("the image ran at 0x%08X" % address)


def make_disk(disk, files):
    command = [MAKE_DISK, disk] + ["%s=%s" % item for item in files]
    print("$ " + " ".join(command))
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL)


def gpt_partition_text(disk, drive):
    """The drive and HD() node the firmware must print, from the partition as written."""
    info = subprocess.run(["sgdisk", "-i", "1", disk], stdout=subprocess.PIPE, text=True, check=True).stdout
    fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
    guid = fields["Partition unique GUID"].strip()
    first = int(fields["First sector"].split()[0])
    last = int(fields["Last sector"].split()[0])
    return "%s/HD(1,GPT,%s,0x%X,0x%X)" % (drive, guid, first, last - first + 1)


def break_relocations(efi, elf, out):
    """Copy the image with DT_REL (DT_RELA on 64-bit) added to its dynamic
    section, and no entry size."""
    with open(elf, "rb") as f:
        parsed = image_files.Elf(f.read())
    dynamic = parsed.section(".dynamic")
    # Elf32_Dyn and DT_REL, or Elf64_Dyn and DT_RELA.
    entry, table_tag = ("<II", 17) if parsed.elf_class == 1 else ("<QQ", 7)
    step = struct.calcsize(entry)
    with open(efi, "rb") as f:
        image = bytearray(f.read())
    # Linked at 0 and flattened: the link address is the file offset.
    addr, size = dynamic.addr, dynamic.size
    tags = [struct.unpack_from(entry, image, addr + step * i) for i in range(size // step)]
    first_null = next(i for i, (tag, _) in enumerate(tags) if tag == 0)
    if first_null + 1 >= len(tags):
        fail("no room in the dynamic section for one more tag")
    struct.pack_into(entry, image, addr + step * first_null, table_tag, 0x100)
    with open(out, "wb") as f:
        f.write(image)


def check_good(name, efi, elf, disk_files, work):
    mode, options, load_options, boot_device, file_path, firmware_lines = CASES[name]
    arch = arch_of(name)
    machine = MACHINES[arch]
    if file_path == REMOVABLE:
        file_path = REMOVABLE % machine["removable_file"]
    if boot_device == FAT_DRIVE:
        boot_device = FAT_DRIVE % machine["drive"]
    if name in LOADED_AT_OR_ABOVE:
        options = options + ["--dump-ram", os.path.join(work, "ram.bin")]
    disk = None
    if mode == "disk":
        # The one disk with every architecture's file: this firmware must pick its own.
        if machine["removable_file"] not in dict(disk_files):
            fail("no --disk-file %s=FILE for the disk" % machine["removable_file"])
        disk = os.path.join(work, "bootreport.img")
        make_disk(disk, disk_files)
        boot_device = gpt_partition_text(disk, machine["drive"])
    code, result = boot(arch, mode, options, work, image=efi, disk=disk)
    expected = ["Hello, world!"] + (firmware_lines or machine["firmware_lines"]) + [
        "Load options: " + load_options,
        "Boot device: " + boot_device,
        "File path: " + file_path,
    ]
    got = result["report"]
    for i in range(max(len(expected), len(got))):
        want = expected[i] if i < len(expected) else "(no line)"
        have = got[i] if i < len(got) else "(no line)"
        if want != have:
            fail("report line %d: expected %r, got %r" % (i + 1, want, have), result)
    if result["status"] != 0 or code != 0:
        fail("status %r, qemu_run exit %d; expected EFI_SUCCESS and 0" % (result["status"], code), result)
    if mode != "shell":
        failed = [line for line in result["boot_manager"] if "failed to start" in line]
        if failed:
            fail("boot manager reported: " + failed[0], result)
        # Proof of success on this path: the boot manager went on to its menu.
        if not any('loading Boot0000 "UiApp"' in line for line in result["boot_manager"]):
            fail("the boot manager did not go on to UiApp after the image", result)
    if name in LOADED_AT_OR_ABOVE:
        check_load_address(name, efi, elf, result)


def check_broken(name, efi, elf, work):
    mode = BROKEN_CASES[name]
    arch = arch_of(name)
    broken = os.path.join(work, "broken.efi")
    break_relocations(efi, elf, broken)
    code, result = boot(arch, mode, [], work, image=broken)
    if result["report"]:
        fail("a failed self-relocation wrote %r" % result["report"], result)
    expected = MACHINES[arch]["load_error"]
    if mode == "shell" and expected > 0xFFFFFFFF:
        # The shell cut the status to its low 32 bits; the driver must say so.
        expected &= 0xFFFFFFFF
        if result.get("status_low_32_of") != 64:
            fail("the driver did not mark %lasterror% as the low 32 bits of a 64-bit status", result)
    if result["status"] != expected or code != 1:
        fail("status %r, qemu_run exit %d; expected 0x%X and 1" % (result["status"], code, expected), result)
    if mode == "removable" and not any("failed to start" in line and line.endswith(": Load Error")
                                       for line in result["boot_manager"]):
        fail("no \"failed to start ...: Load Error\" line", result)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(list(CASES) + list(BROKEN_CASES)))
    parser.add_argument("--efi", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--disk-file", action="append", default=[], metavar="NAME=FILE",
                        help="a file for \\EFI\\BOOT on the disk (disk cases)")
    opts = parser.parse_args()
    disk_files = [tuple(item.split("=", 1)) for item in opts.disk_file]
    for path in [opts.efi, opts.elf] + [file for _, file in disk_files]:
        if not os.path.isfile(path):
            fail("missing %s: run make first" % path)
    with tempfile.TemporaryDirectory(prefix="bootreport-fw-") as work:
        if opts.case in CASES:
            check_good(opts.case, opts.efi, opts.elf, disk_files, work)
        else:
            check_broken(opts.case, opts.efi, opts.elf, work)
    print("PASS: " + opts.case)


if __name__ == "__main__":
    main()
