#!/usr/bin/python3
"""Writes a boot entry into a copy of a firmware's empty variable store,
offline, as these two efibootmgr commands leave it on a running machine:

  efibootmgr --create-only --disk DISK --part N --loader PATH --label LABEL [--unicode] ['TEXT']
  efibootmgr --bootnext NUMBER

Boot<NUMBER> (the global variable GUID; NV, BS, RT) holds one EFI_LOAD_OPTION,
packed: UINT32 Attributes (LOAD_OPTION_ACTIVE), UINT16 FilePathListLength,
the description (UCS-2, NUL-terminated), the file path list (the HD() node
of the disk's partition as its GPT gives it, the file path node, the end
node), then the optional data: TEXT in ASCII bytes, or in UCS-2 with
--unicode, without a NUL, as efibootmgr 17 writes one argument. BootNext
(UINT16, the same attributes) names the entry, so that the firmware starts
it once. BootOrder is not written: --create-only leaves it as it is, and
the firmware writes its own. The store is written by secure_boot_vars.py's
writer, into a copy of the generation's empty vars.

usage: tools/boot_entry_vars.py --arch KEY --firmware GENERATION --disk DISK.img [--part N]
           --loader '\\EFI\\...\\NAME.efi' --label TEXT [--number HEX] [--unicode] [TEXT] --out VARS.fd
"""
import argparse
import struct
import sys
import uuid
import zlib
from dataclasses import dataclass
from typing import BinaryIO, List, NoReturn, Optional, TYPE_CHECKING

from secure_boot_vars import (BS, GLOBAL_VARIABLE, NV, RT, InputError, OutputError, StoreError, UsageError, Variable,
                              described_generation, enroll, exit_status, write_atomically)

if TYPE_CHECKING:
    from qemurun.machines import Generation

LOAD_OPTION_ACTIVE = 0x00000001
ENTRY_ATTRIBUTES = NV | BS | RT
# Device path nodes: type, subtype, UINT16 length (its header included).
NODE_HEADER = struct.Struct("<BBH")
MEDIA_DEVICE_PATH = 0x04
HARD_DRIVE = 0x01
FILE_PATH = 0x04
# Partition number, start and size in blocks, signature, partition format, signature type.
HARD_DRIVE_BODY = struct.Struct("<IQQ16sBB")
GPT_FORMAT = 0x02
GUID_SIGNATURE = 0x02
END_NODE = bytes((0x7F, 0xFF, 0x04, 0x00))

# A disk image's blocks: efibootmgr reads the block size from the device;
# an image file has 512-byte blocks, as make-disk.sh writes it.
BLOCK_BYTES = 512
GPT_SIGNATURE = b"EFI PART"
# Signature, revision, header size, header CRC32, reserved, this LBA, backup
# LBA, first and last usable LBA, disk GUID, entries' LBA, entry count, entry
# size, entries' CRC32.
GPT_HEADER = struct.Struct("<8sIII4xQQQQ16sQIII")
# Type GUID, unique GUID, first LBA, last LBA (inclusive); attributes and name follow.
GPT_ENTRY = struct.Struct("<16s16sQQ")

EXIT_STATUS = """exit status: 0 written; 64 bad usage: an unknown --arch or --firmware,
a generation whose vars layout the description does not give, a missing
option, a --number that is not 1 to 4 hex digits, a --loader that is not a
path from the partition's root, a TEXT that cannot be written in the form
asked for, more than one TEXT; 65 a --disk without a GPT or without that
partition; 66 a file that cannot be read (the disk, the generation's empty
vars); 1 a vars file that cannot take the entry, or an --out that cannot be
written."""
EXIT_USAGE, EXIT_DISK, EXIT_NO_INPUT, EXIT_STORE = 64, 65, 66, 1


class DiskError(Exception):
    """A disk image whose partition the entry cannot name."""


@dataclass(frozen=True)
class Partition:
    number: int
    first_block: int
    blocks: int
    guid: uuid.UUID       # the partition's unique GUID, the HD() node's signature


def read_at(disk: BinaryIO, block: int, count: int) -> bytes:
    disk.seek(block * BLOCK_BYTES)
    return disk.read(count * BLOCK_BYTES)


def gpt_partition(disk: BinaryIO, number: int) -> Partition:
    """Partition number (from 1) as the disk's primary GPT gives it, its header's and entries' CRC32 checked."""
    header = read_at(disk, 1, 1)
    if len(header) < GPT_HEADER.size or header[:8] != GPT_SIGNATURE:
        raise DiskError("no GPT: block 1 does not start with \"EFI PART\"")
    (_, _, header_size, header_crc, _, _, _, _, _, entries_at, count, entry_size,
     entries_crc) = GPT_HEADER.unpack_from(header)
    if not GPT_HEADER.size <= header_size <= BLOCK_BYTES:
        raise DiskError("the GPT header's size %d is not that of a header" % header_size)
    checked = header[:16] + bytes(4) + header[20:header_size]
    if zlib.crc32(checked) != header_crc:
        raise DiskError("the GPT header's CRC32 is wrong")
    if entry_size < GPT_ENTRY.size or entry_size % 8:
        raise DiskError("the GPT's entries are %d bytes each" % entry_size)
    entries = read_at(disk, entries_at, -(-count * entry_size // BLOCK_BYTES))[:count * entry_size]
    if len(entries) != count * entry_size or zlib.crc32(entries) != entries_crc:
        raise DiskError("the GPT's partition entries are cut short or their CRC32 is wrong")
    if not 1 <= number <= count:
        raise DiskError("the GPT has room for partitions 1 to %d, not %d" % (count, number))
    kind, unique, first, last = GPT_ENTRY.unpack_from(entries, (number - 1) * entry_size)
    if kind == bytes(16):
        raise DiskError("the GPT has no partition %d" % number)
    return Partition(number, first, last - first + 1, uuid.UUID(bytes_le=unique))


def node(subtype: int, body: bytes) -> bytes:
    return NODE_HEADER.pack(MEDIA_DEVICE_PATH, subtype, NODE_HEADER.size + len(body)) + body


def hard_drive_node(partition: Partition) -> bytes:
    """HD(number,GPT,guid,start,size): the partition a short-form path starts from."""
    return node(HARD_DRIVE, HARD_DRIVE_BODY.pack(partition.number, partition.first_block, partition.blocks,
                                                 partition.guid.bytes_le, GPT_FORMAT, GUID_SIGNATURE))


def ucs2(text: str) -> bytes:
    return text.encode("utf-16-le")


def file_path_node(path: str) -> bytes:
    return node(FILE_PATH, ucs2(path + "\0"))


def optional_data(text: Optional[str], unicode: bool) -> bytes:
    """One argument as efibootmgr 17 writes it: ASCII bytes, or UCS-2 with
    --unicode; no NUL after either (none: no optional data)."""
    if text is None:
        return b""
    return ucs2(text) if unicode else text.encode("ascii")


def load_option(description: str, file_path_list: bytes, data: bytes) -> bytes:
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(file_path_list)) + ucs2(description + "\0")
            + file_path_list + data)


def entry_variables(number: int, option: bytes) -> List[Variable]:
    """Boot#### with the option, and BootNext naming it."""
    return [Variable("Boot%04X" % number, GLOBAL_VARIABLE, ENTRY_ATTRIBUTES, option),
            Variable("BootNext", GLOBAL_VARIABLE, ENTRY_ATTRIBUTES, struct.pack("<H", number))]


def text_problem(text: str, ascii_only: bool) -> Optional[str]:
    """Why text cannot be written as UEFI text (or ASCII bytes), or None."""
    if "\0" in text:
        return "a NUL character ends UEFI text"
    if ascii_only and any(ord(char) > 0x7E or ord(char) < 0x20 for char in text):
        return "the ASCII form takes printable ASCII only (give --unicode for text beyond it)"
    if any(ord(char) > 0xFFFF for char in text):
        return "UEFI text is UCS-2, characters up to U+FFFF"
    return None


def checked_arguments(opts: argparse.Namespace) -> int:
    """Every option the entry is made of, checked; the entry's number."""
    if not (opts.arch and opts.firmware and opts.disk and opts.loader and opts.label and opts.out):
        raise UsageError("--arch, --firmware, --disk, --loader, --label and --out are needed")
    if not (1 <= len(opts.number) <= 4 and all(char in "0123456789abcdefABCDEF" for char in opts.number)):
        raise UsageError("--number %s: 1 to 4 hex digits, as Boot#### has them" % opts.number)
    if opts.part < 1:
        raise UsageError("--part %d: partitions count from 1" % opts.part)
    if not opts.loader.startswith("\\") or "/" in opts.loader or opts.loader.endswith("\\"):
        raise UsageError("--loader %s: a file's path from the partition's root, \\ between its names"
                         % opts.loader)
    for option, text in (("--loader", opts.loader), ("--label", opts.label)):
        problem = text_problem(text, ascii_only=False)
        if problem:
            raise UsageError("%s: %s" % (option, problem))
    if len(opts.text) > 1:
        raise UsageError("one TEXT, quoted: efibootmgr 17 writes several with NUL bytes between them, and "
                         "under --unicode shifts each after the first by a byte")
    if opts.text:
        if not opts.text[0]:
            raise UsageError("an empty TEXT: leave it out for no optional data")
        problem = text_problem(opts.text[0], ascii_only=not opts.unicode)
        if problem:
            raise UsageError("TEXT: %s" % problem)
    return int(opts.number, 16)


def generation_of(arch: str, firmware: str) -> "Generation":
    """The machine's generation by name, one whose empty vars have a known layout."""
    generation = described_generation(arch, firmware)
    # The layout the description gives is that of the Secure Boot vars; it holds where the two are one file.
    if not generation.secure_boot_store or generation.vars != generation.secure_boot_vars:
        raise UsageError("%s on EDK2 %s: machines/%s.mk gives no layout of its vars (secure_boot_store)"
                         % (arch, firmware, arch))
    return generation


def read_partition(path: str, number: int) -> Partition:
    try:
        with open(path, "rb") as disk:
            found = gpt_partition(disk, number)
    except OSError as e:
        raise InputError("cannot read %s: %s" % (path, e.strerror)) from e
    except DiskError as e:
        raise DiskError("%s: %s" % (path, e)) from e
    return found


def run(opts: argparse.Namespace) -> int:
    number = checked_arguments(opts)
    generation = generation_of(opts.arch, opts.firmware)
    partition = read_partition(opts.disk, opts.part)
    from qemurun import firmware_files
    try:
        with open(firmware_files.installed(generation).vars, "rb") as f:
            empty = f.read()
    except (OSError, firmware_files.FirmwareMissing) as e:
        raise InputError(str(e)) from e
    path_list = hard_drive_node(partition) + file_path_node(opts.loader) + END_NODE
    option = load_option(opts.label, path_list, optional_data(opts.text[0] if opts.text else None, opts.unicode))
    image = enroll(empty, generation.secure_boot_store, entry_variables(number, option))
    try:
        write_atomically(opts.out, image)
    except OSError as e:
        raise OutputError("cannot write %s: %s" % (opts.out, e.strerror)) from e
    return 0


class Parser(argparse.ArgumentParser):
    # One line and a hint, not the whole usage block before it.
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def main(argv: List[str]) -> int:
    p = Parser(description=__doc__.split("\n\n")[0], epilog=EXIT_STATUS,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arch", help="the machine, by its key (its file's name in machines/)")
    p.add_argument("--firmware", metavar="GENERATION", help="its EDK2 generation, e.g. 2022.11")
    p.add_argument("--disk", metavar="DISK.img", help="the disk image whose partition the entry names")
    p.add_argument("--part", type=int, default=1, metavar="N", help="its partition (default 1)")
    p.add_argument("--loader", metavar="PATH", help="the image's path on the partition: \\EFI\\bootreport\\...")
    p.add_argument("--label", metavar="TEXT", help="the entry's description")
    p.add_argument("--number", default="0000", metavar="HEX", help="the entry's Boot#### (default 0000)")
    p.add_argument("--unicode", action="store_true", help="TEXT in UCS-2 (default ASCII), as efibootmgr's -u")
    p.add_argument("--out", metavar="VARS.fd")
    p.add_argument("text", nargs="*", metavar="TEXT", help="the optional data, one argument")
    failures = ((UsageError, EXIT_USAGE), (DiskError, EXIT_DISK), (InputError, EXIT_NO_INPUT),
                (OutputError, EXIT_STORE), (StoreError, EXIT_STORE))
    return exit_status("boot_entry_vars", lambda: run(p.parse_args(argv)), failures, UsageError)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
