"""The report a boot must show, from the machine description, and the
comparison of a boot's report with it, line by line."""
from typing import List, Optional, Sequence

from support import disks
from support.project import Machine

# The report's line for each kind of configuration table the description names.
TABLE_LINES = {"smbios": "Have SMBIOS table", "acpi20": "Have ACPI 2.0 table", "dtb": "Have device tree"}
# QEMU's FAT directory drive: one MBR partition, always the same.
FAT_PARTITION = {"partition": 1, "scheme": "MBR", "signature": "0xBE1AFDFA", "start": "0x3F", "size": "0xFBFC1"}
NO_LINE = "(no line)"


def fat_boot_device(machine: Machine, generation: str) -> str:
    """The boot device of a boot from QEMU's FAT directory drive (the shell and removable modes)."""
    return machine.drive + "/" + machine.generations[generation].partition_text.format(**FAT_PARTITION)


def disk_boot_device(machine: Machine, generation: str, disk: str) -> str:
    """The boot device of a boot from the disk, from its partition as written."""
    fields = disks.partition(disk)
    first = int(fields["First sector"].split()[0])
    last = int(fields["Last sector"].split()[0])
    return machine.drive + "/" + machine.generations[generation].partition_text.format(
        partition=1, scheme="GPT", signature=fields["Partition unique GUID"], start="0x%X" % first,
        size="0x%X" % (last - first + 1))


def load_option_units(data: bytes) -> List[int]:
    """Load options as the image reads them: UCS-2 units, little-endian, a
    trailing odd byte dropped, up to the first NUL unit."""
    units = [data[at] | data[at + 1] << 8 for at in range(0, len(data) - 1, 2)]
    return units[:units.index(0)] if 0 in units else units


def drawn(units: Sequence[int], terminal: str) -> str:
    """UCS-2 units as EDK2's serial terminal of that type writes them (a
    generation's serial_terminal): vtutf8 each as itself, in UTF-8; pcansi,
    vt100 and ttyterm ASCII as itself, any other unit as its low byte where
    that is printable ASCII or 0, else as "?". Measured: U+7266 as "f" on
    all three, U+6200 as a NUL byte on pcansi and vt100, U+00E9 and U+20AC
    as "?" on all three."""
    if terminal == "vtutf8":
        return "".join(map(chr, units))

    def one(unit: int) -> str:
        low = unit & 0xFF
        return chr(unit) if unit < 0x80 else chr(low) if low == 0 or 0x20 <= low < 0x7F else "?"
    return "".join(map(one, units))


def expected_report(machine: Machine, generation: str, tables: Sequence[str], boot_device: str,
                    image_name: Optional[str] = None, load_options: str = "",
                    file_path: Optional[str] = None) -> List[str]:
    """The whole report: started from the shell as image_name with those load
    options after its name, or (image_name None) by the boot manager as
    \\EFI\\BOOT\\<removable>, which passes none, or as the file_path and
    load_options of a boot entry."""
    if image_name is None:
        options, file_path = load_options or "<none>", file_path or "\\EFI\\BOOT\\" + machine.removable
    else:
        options, file_path = image_name + (" " + load_options if load_options else ""), "\\" + image_name
    return (["Hello, world!", "Running on UEFI " + machine.generations[generation].uefi_revision]
            + [TABLE_LINES[kind] for kind in tables]
            + ["Load options: " + options, "Boot device: " + boot_device, "File path: " + file_path])


def report_difference(expected: Sequence[str], got: Sequence[str]) -> Optional[str]:
    """The first line where got is not the expected report, a line missing
    or one too many included; None when they are the same."""
    for number in range(max(len(expected), len(got))):
        want = expected[number] if number < len(expected) else NO_LINE
        have = got[number] if number < len(got) else NO_LINE
        if want != have:
            return "report line %d: expected %r, got %r" % (number + 1, want, have)
    return None
