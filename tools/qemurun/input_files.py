"""The files a run is given, checked before QEMU starts: each image a PE
file for the machine and whole, the disk a disk image, a Secure Boot vars
file the generation's size, and the firmware's own files whole. Each check
reads a few headers only and returns what is wrong in words, or None."""
import os
import struct
from typing import BinaryIO, Dict, Optional

from . import pe_file
from .machines import MACHINES, Machine

# A firmware volume header names its own length, so a cut copy shows.
FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_AT = 40
FV_LENGTH_AT = 32
# EDK2's ARM code files put their first volume after 4 KiB of reset code.
FV_SEARCH_BYTES = 0x10000
FV_ALIGN = 0x1000
# QEMU's pflash and its loader take whole 4 KiB sectors ("its size must be a
# non-zero multiple of 0x1000", QEMU 7.2 on q35).
SECTOR_BYTES = 0x1000
# Enough of the file for any header a PE image here has: the rest is section data.
HEADER_READ_BYTES = 0x10000
DISK_SIGNATURE = b"\x55\xaa"
DISK_SIGNATURE_AT = 510


def machine_names() -> Dict[int, str]:
    """Each PE Machine value the machine description knows, by its key."""
    return {machine.pe_machine: key for key, machine in MACHINES.items()}


def opened(path: str) -> Optional[str]:
    """Why path cannot be read as a file, or None."""
    if os.path.isdir(path):
        return "is a folder, not a file"
    if not os.path.lexists(path):
        return "no such file"
    try:
        with open(path, "rb"):
            return None
    except OSError as e:
        return "cannot be read (%s)" % (e.strerror or e)


def pe_problem(path: str, machine: Machine) -> Optional[str]:
    """What keeps path from being a whole PE image for machine: its COFF
    Machine must be the machine's, and the file must hold every section's
    raw data (PointerToRawData + SizeOfRawData)."""
    problem = opened(path)
    if problem:
        return problem
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(HEADER_READ_BYTES)
    if size == 0:
        return "is empty, not a PE image"
    if head[:2] != b"MZ":
        return "is not a PE image (%d bytes, no MZ header)" % size
    if len(head) < pe_file.DOS_HEADER_BYTES:
        return "is not a PE image (%d bytes, too short for its headers)" % size
    try:
        headers = pe_file.read_headers(head)
    except pe_file.NotPe as e:
        pe = struct.unpack_from("<I", head, pe_file.E_LFANEW_AT)[0]
        if isinstance(e, pe_file.CutShort) and e.what != "its COFF header":
            return "is cut short: %d bytes, but %s ends at %d" % (size, e.what, e.needed)
        if isinstance(e, pe_file.CutShort) or head[pe:pe + 4] != b"PE\0\0":
            return "is not a PE image (%d bytes, no PE signature at 0x%X)" % (size, pe)
        return "is not a PE image (%d bytes, %s)" % (size, e)
    if headers.machine != machine.pe_machine:
        known = machine_names().get(headers.machine)
        return "is a PE image for %s (Machine 0x%04X), not for %s (0x%04X)" % (
            known or "another machine", headers.machine, machine.key, machine.pe_machine)
    needed, last = headers.raw_end()
    if size < needed:
        return "is cut short: %d bytes, but its section %s ends at %d" % (size, last, needed)
    return None


def disk_problem(path: str) -> Optional[str]:
    """What keeps path from being a disk the firmware can read: an MBR, a
    GPT's protective MBR and a FAT boot sector all end their first sector
    with 0x55 0xAA."""
    problem = opened(path)
    if problem:
        return problem
    size = os.path.getsize(path)
    if size == 0:
        return "is empty, not a disk image"
    with open(path, "rb") as f:
        f.seek(DISK_SIGNATURE_AT)
        signature = f.read(2)
    if signature != DISK_SIGNATURE:
        return "is not a disk image (%d bytes): its first sector has no partition table or boot sector " \
               "(no 0x55 0xAA at byte %d)" % (size, DISK_SIGNATURE_AT)
    return None


def vars_problem(path: str, template: str) -> Optional[str]:
    """A vars file for --secure-boot must be the size of the generation's
    empty vars, which it was enrolled into."""
    problem = opened(path)
    if problem:
        return problem
    size, wanted = os.path.getsize(path), os.path.getsize(template)
    if size != wanted:
        return "is %d bytes; this generation's vars (%s) are %d" % (size, template, wanted)
    return None


def volumes_end(f: BinaryIO, size: int) -> Optional[int]:
    """Where the file's firmware volumes end, read one header after another
    from the first; None when it holds none."""
    f.seek(0)
    head = f.read(min(size, FV_SEARCH_BYTES + FV_SIGNATURE_AT + 4))
    first = next((at for at in range(0, len(head) - FV_SIGNATURE_AT - 3, FV_ALIGN)
                  if head[at + FV_SIGNATURE_AT:at + FV_SIGNATURE_AT + 4] == FV_SIGNATURE), None)
    if first is None:
        return None
    at = first
    while at + FV_SIGNATURE_AT + 4 <= size:
        f.seek(at)
        header = f.read(FV_SIGNATURE_AT + 4)
        if header[FV_SIGNATURE_AT:] != FV_SIGNATURE:
            break
        length = struct.unpack_from("<Q", header, FV_LENGTH_AT)[0]
        if length == 0:
            break
        at += length
    return at


def firmware_problem(path: str, exact_bytes: Optional[int]) -> Optional[str]:
    """What keeps a firmware file from being whole: empty, not whole
    sectors, not the size QEMU's machine maps (exact_bytes), or shorter
    than the firmware volumes it holds say."""
    problem = opened(path)
    if problem:
        return problem
    size = os.path.getsize(path)
    if size == 0:
        return "is empty"
    if size % SECTOR_BYTES:
        return "is %d bytes, not a whole number of 4 KiB sectors" % size
    if exact_bytes is not None and size != exact_bytes:
        return "is %d bytes; QEMU's machine takes %d" % (size, exact_bytes)
    with open(path, "rb") as f:
        end = volumes_end(f, size)
    if end is not None and end > size:
        return "is cut short: %d bytes, but its firmware volumes run to %d" % (size, end)
    return None
