#!/usr/bin/python3
"""Writes Secure Boot keys into a copy of a firmware's empty variable store,
offline, as an enrollment in the firmware's setup would leave them: PK and
KEK (the global variable GUID) and db (the image security database) as
signature lists, authenticated by time (attributes NV, BS, RT and
time-based authenticated), SecureBootEnable 1 and CustomMode 0 (NV, BS).
Records of an earlier PK, KEK, db or of those two are marked deleted.

EDK2 keeps its variables in a firmware volume at the start of the vars
file: the volume header (its block map and a 16-bit checksum), a variable
store header naming the authenticated format, then one 60-byte header per
variable (StartId 0x55AA, State 0x3F when added), each followed by its
UCS-2 name and its data, the next header 4-aligned. The first bytes that
do not start with 0x55AA end the list, so the free space stays erased
(0xFF). A store of zeros, as Debian ships ARM's, is formatted first, at the
sizes its firmware uses (the machine's secure_boot_store).

For Debian's Microsoft-signed shim it writes instead what a stock PC holds
(--microsoft): a copy of the generation's vars with Microsoft's keys
enrolled as Debian ships them, or where Debian ships none (OVMF IA32) the
empty vars with PK, KEK, db and dbx copied as found from the machine the
description names; and with --mok-cert, MokList, shim's list of Machine
Owner Keys: one EFI_CERT_X509 signature list per certificate, under shim's
GUID, non-volatile and boot-service only (NV, BS), as MokManager leaves it.

usage: tools/secure_boot_vars.py --arch KEY --firmware GENERATION --out VARS.fd
           [--pk CERT] [--kek CERT] [--db-cert CERT]... [--db-sha256 HEX]...
       tools/secure_boot_vars.py --arch KEY --firmware GENERATION --out VARS.fd
           --microsoft [--mok-cert CERT]...
       tools/secure_boot_vars.py --list VARS.fd
A CERT is PEM or DER; with no --pk or --kek, the first --db-cert is used;
--mok-cert implies --microsoft.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import uuid
from dataclasses import dataclass
from typing import Callable, List, NoReturn, Optional, Sequence, TYPE_CHECKING, Tuple, Type

# The driver's package is imported where it is used (--list needs none of
# it); the annotations only name its Generation.
if TYPE_CHECKING:
    from qemurun.machines import Generation

FV_SIGNATURE = b"_FVH"
# The volume that holds non-volatile variables, and the store format with
# authenticated variable headers.
NV_DATA_VOLUME = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")
AUTHENTICATED_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
FV_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
BLOCK_ENTRY = struct.Struct("<II")
# Read, write, sticky-write, memory-mapped and alignment capabilities: what
# the firmware writes into a volume it formats itself.
FV_ATTRIBUTES = 0x0004FEFF
FV_REVISION = 2
STORE_HEADER = struct.Struct("<16sIBBHI")
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
START_ID = 0x55AA
VAR_ADDED = 0x3F
VAR_DELETED_BIT = 0x02
HEADER_ALIGNMENT = 4

GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
SECURE_BOOT_ENABLE = uuid.UUID("f0a30bc7-af08-4556-99c4-001009c93a44")
CUSTOM_MODE = uuid.UUID("c076ec0c-7028-4399-a072-71ee5c448b9f")
CERT_X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
CERT_SHA256 = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328")
# shim's own variables, MokList among them.
SHIM_LOCK = uuid.UUID("605dab50-e046-4300-abb6-3dd810dd8b23")
# Ours, written as each signature's owner: "bootreport-owner" in ASCII.
OWNER = uuid.UUID("6b6f6f62-7265-706f-7274-2d6f776e6572")

NV, BS, RT, TIME_AUTHENTICATED = 0x01, 0x02, 0x04, 0x20
KEY_ATTRIBUTES = NV | BS | RT | TIME_AUTHENTICATED
SETTING_ATTRIBUTES = NV | BS


EXIT_STATUS = """exit status: 0 written (or listed); 64 bad usage: an unknown --arch or
--firmware, a generation whose firmware has no Secure Boot, a missing
option, a --db-sha256 that is not 64 hex digits, --microsoft or --mok-cert
with our own keys, or for a generation without Microsoft's keys or a
machine without a signed shim; 65 a certificate that
openssl x509 cannot read, PEM or DER; 66 a file that cannot be read (a
certificate, --list's file, the generation's firmware); 1 a vars file that
cannot take the keys, or an --out that cannot be written."""
EXIT_USAGE, EXIT_CERTIFICATE, EXIT_NO_INPUT, EXIT_STORE = 64, 65, 66, 1


class StoreError(Exception):
    pass


class CertificateError(Exception):
    pass


class UsageError(Exception):
    pass


class InputError(Exception):
    """A file to read that is not there or cannot be opened."""


class OutputError(Exception):
    pass


@dataclass(frozen=True)
class Variable:
    name: str
    guid: uuid.UUID
    attributes: int
    data: bytes
    state: int = VAR_ADDED
    offset: int = 0          # where its header lies in the file (read back)

    @property
    def added(self) -> bool:
        return self.state == VAR_ADDED


def signature_list(kind: uuid.UUID, entries: Sequence[bytes]) -> bytes:
    """One EFI_SIGNATURE_LIST of entries of one size, each owned by us."""
    size = 16 + len(entries[0])
    if any(len(entry) + 16 != size for entry in entries):
        raise StoreError("one signature list holds entries of one size only")
    body = b"".join(OWNER.bytes_le + entry for entry in entries)
    return kind.bytes_le + struct.pack("<III", 28 + len(body), 0, size) + body


def read_certificate(path: str) -> bytes:
    """A certificate's DER bytes, from a PEM or DER file that openssl x509
    reads as one: a truncated or damaged file is refused, not enrolled."""
    with open(path, "rb") as f:
        data = f.read()
    for form in ("PEM", "DER"):
        proc = subprocess.run(["openssl", "x509", "-inform", form, "-outform", "DER"], input=data,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if proc.returncode == 0 and proc.stdout:
            return proc.stdout
    raise CertificateError("%s: not an X.509 certificate, PEM or DER (openssl x509 cannot read it)" % path)


def checksum16(data: bytes) -> int:
    return (-sum(struct.unpack("<%dH" % (len(data) // 2), data))) & 0xFFFF


def volume_header(volume_bytes: int, block_bytes: int) -> bytes:
    blocks = BLOCK_ENTRY.pack(volume_bytes // block_bytes, block_bytes) + BLOCK_ENTRY.pack(0, 0)
    length = FV_HEADER.size + len(blocks)
    header = FV_HEADER.pack(bytes(16), NV_DATA_VOLUME.bytes_le, volume_bytes, FV_SIGNATURE, FV_ATTRIBUTES,
                            length, 0, 0, 0, FV_REVISION) + blocks
    return header[:50] + struct.pack("<H", checksum16(header)) + header[52:]


def format_store(image: bytearray, layout: Sequence[int]) -> None:
    """A zeroed vars file formatted as its firmware would: the volume and
    store headers, the rest of the volume erased."""
    volume_bytes, block_bytes, store_bytes = layout
    if len(image) < volume_bytes or volume_bytes % block_bytes:
        raise StoreError("a volume of 0x%x bytes in blocks of 0x%x does not fit a file of 0x%x"
                         % (volume_bytes, block_bytes, len(image)))
    header = volume_header(volume_bytes, block_bytes)
    store = STORE_HEADER.pack(AUTHENTICATED_STORE.bytes_le, store_bytes - len(header), STORE_FORMATTED,
                              STORE_HEALTHY, 0, 0)
    image[:volume_bytes] = (header + store).ljust(volume_bytes, b"\xff")


def store_bounds(image: bytes, layout: Optional[Sequence[int]] = None) -> Tuple[int, int]:
    """(first variable, end of the store) in a formatted file; checks the
    headers, and their sizes against layout when one is given."""
    zero, guid, volume_bytes, signature, _, header_bytes, _, _, _, revision = FV_HEADER.unpack_from(image)
    if signature != FV_SIGNATURE or uuid.UUID(bytes_le=guid) != NV_DATA_VOLUME:
        raise StoreError("no variable volume at the start of the file")
    if checksum16(bytes(image[:header_bytes])) != 0:
        raise StoreError("the volume header's checksum is wrong")
    store_guid, store_size, form, state, _, _ = STORE_HEADER.unpack_from(image, header_bytes)
    if uuid.UUID(bytes_le=store_guid) != AUTHENTICATED_STORE:
        raise StoreError("the store is not in the authenticated variable format")
    if (form, state) != (STORE_FORMATTED, STORE_HEALTHY):
        raise StoreError("the store is not formatted and healthy (format 0x%x, state 0x%x)" % (form, state))
    if layout is not None and (volume_bytes, header_bytes + store_size) != (layout[0], layout[2]):
        raise StoreError("volume 0x%x bytes, store 0x%x: the machine description says 0x%x and 0x%x"
                         % (volume_bytes, header_bytes + store_size, layout[0], layout[2]))
    first = header_bytes + STORE_HEADER.size
    return first + (-first) % HEADER_ALIGNMENT, header_bytes + store_size


def variables(image: bytes) -> Tuple[List[Variable], int]:
    """Every record in the store, deleted ones included, in file order."""
    at, end = store_bounds(image)
    found = []
    while at + VARIABLE_HEADER.size <= end:
        start_id, state, _, attributes, _, _, _, name_size, data_size, guid = VARIABLE_HEADER.unpack_from(image, at)
        if start_id != START_ID:
            break
        name_at = at + VARIABLE_HEADER.size
        data_at = name_at + name_size
        if data_at + data_size > end:
            raise StoreError("the variable at 0x%x runs past the store" % at)
        name = bytes(image[name_at:data_at]).decode("utf-16-le").rstrip("\0")
        found.append(Variable(name, uuid.UUID(bytes_le=guid), attributes, bytes(image[data_at:data_at + data_size]),
                              state, at))
        at = data_at + data_size
        at += (-at) % HEADER_ALIGNMENT
    return found, at


def enroll(original: bytes, layout: Sequence[int], new: Sequence[Variable]) -> bytes:
    """The vars file with the new variables written after the last record,
    any added record of the same name and GUID marked deleted."""
    image = bytearray(original)
    if not any(image[:FV_HEADER.size]):
        format_store(image, layout)
    _, end = store_bounds(image, layout)
    existing, at = variables(image)
    names = {(v.name, v.guid) for v in new}
    for old in existing:
        if old.added and (old.name, old.guid) in names:
            image[old.offset + 2] = old.state & ~VAR_DELETED_BIT & 0xFF
    for variable in new:
        name = (variable.name + "\0").encode("utf-16-le")
        record = VARIABLE_HEADER.pack(START_ID, VAR_ADDED, 0, variable.attributes, 0, bytes(16), 0,
                                      len(name), len(variable.data), variable.guid.bytes_le) + name + variable.data
        record += b"\xff" * ((-len(record)) % HEADER_ALIGNMENT)
        if at + len(record) > end:
            raise StoreError("the store is full: %s does not fit" % variable.name)
        if any(b != 0xFF for b in image[at:at + len(record)]):
            raise StoreError("the free space at 0x%x is not erased" % at)
        image[at:at + len(record)] = record
        at += len(record)
    return bytes(image)


def secure_boot_variables(pk: bytes, kek: bytes, db_certificates: Sequence[bytes],
                          db_hashes: Sequence[bytes]) -> List[Variable]:
    """PK, KEK and db as an enrollment leaves them, Secure Boot on, custom mode off."""
    db = b"".join(signature_list(CERT_X509, [cert]) for cert in db_certificates)
    if db_hashes:
        db += signature_list(CERT_SHA256, db_hashes)
    if not db:
        raise StoreError("db needs a certificate or a hash")
    return [Variable("PK", GLOBAL_VARIABLE, KEY_ATTRIBUTES, signature_list(CERT_X509, [pk])),
            Variable("KEK", GLOBAL_VARIABLE, KEY_ATTRIBUTES, signature_list(CERT_X509, [kek])),
            Variable("db", IMAGE_SECURITY_DATABASE, KEY_ATTRIBUTES, db),
            Variable("SecureBootEnable", SECURE_BOOT_ENABLE, SETTING_ATTRIBUTES, b"\x01"),
            Variable("CustomMode", CUSTOM_MODE, SETTING_ATTRIBUTES, b"\x00")]


def mok_list(certificates: List[bytes]) -> Variable:
    """MokList as MokManager enrolls it: one X.509 signature list per certificate."""
    return Variable("MokList", SHIM_LOCK, SETTING_ATTRIBUTES,
                    b"".join(signature_list(CERT_X509, [cert]) for cert in certificates))


# What a Microsoft-keyed store holds that Secure Boot reads, in the order enrolled.
MICROSOFT_KEYS = (("PK", GLOBAL_VARIABLE), ("KEK", GLOBAL_VARIABLE), ("db", IMAGE_SECURITY_DATABASE),
                  ("dbx", IMAGE_SECURITY_DATABASE))


def copied_keys(donor: bytes) -> List[Variable]:
    """PK, KEK, db and dbx as another store holds them (data and attributes
    as found; dbx only where it has one), Secure Boot on, custom mode off."""
    found = {(v.name, v.guid): v for v in variables(donor)[0] if v.added}
    missing = [name for name, guid in MICROSOFT_KEYS[:3] if (name, guid) not in found]
    if missing:
        raise StoreError("the store to copy Microsoft's keys from holds no %s" % ", ".join(missing))
    copied = [Variable(name, guid, found[(name, guid)].attributes, found[(name, guid)].data)
              for name, guid in MICROSOFT_KEYS if (name, guid) in found]
    return copied + [Variable("SecureBootEnable", SECURE_BOOT_ENABLE, SETTING_ATTRIBUTES, b"\x01"),
                     Variable("CustomMode", CUSTOM_MODE, SETTING_ATTRIBUTES, b"\x00")]


def write_atomically(path: str, data: bytes) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".vars-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


class Parser(argparse.ArgumentParser):
    # One line and a hint, not the whole usage block before it.
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def described_generation(arch: str, firmware: str) -> "Generation":
    """The machine's generation by name, as the description has it; an
    unknown machine or generation is a usage error."""
    from qemurun.machines import MACHINES
    if arch not in MACHINES:
        raise UsageError("--arch %s: one of %s" % (arch, ", ".join(sorted(MACHINES))))
    generations = MACHINES[arch].generations
    if firmware not in generations:
        raise UsageError("--firmware %s: %s has %s" % (firmware, arch, ", ".join(generations)))
    return generations[firmware]


def generation_of(arch: str, firmware: str) -> "Generation":
    """The machine's generation by name, one that enforces Secure Boot."""
    generation = described_generation(arch, firmware)
    if not generation.secure_boot_code:
        raise UsageError("%s on EDK2 %s does not enforce Secure Boot" % (arch, firmware))
    return generation


def read_file(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise InputError("cannot read %s: %s" % (path, e.strerror)) from e


def installed(generation: "Generation") -> "Generation":
    """The generation with its files where this host has them (a missing one is an input error)."""
    from qemurun import firmware_files
    try:
        return firmware_files.installed(generation)
    except firmware_files.FirmwareMissing as e:
        raise InputError(str(e)) from e


def microsoft_store(arch: str, generation: "Generation", moks: List[bytes]) -> bytes:
    """The generation's vars with Microsoft's keys as a stock PC holds them,
    and MokList when there are MOKs."""
    from qemurun.machines import MACHINES
    if not MACHINES[arch].shim:
        raise UsageError("%s has no signed shim in Debian, which --microsoft and --mok-cert are for" % arch)
    if generation.microsoft_vars:
        image = read_file(installed(generation).microsoft_vars)
        new: List[Variable] = []
    elif generation.microsoft_keys_from:
        donor = MACHINES[generation.microsoft_keys_from].generations[generation.name]
        image = read_file(installed(generation).secure_boot_vars)
        new = copied_keys(read_file(installed(donor).microsoft_vars))
    else:
        raise UsageError("%s on EDK2 %s: Debian ships no vars with Microsoft's keys for it" % (arch, generation.name))
    return enroll(image, generation.secure_boot_store, new + ([mok_list(moks)] if moks else []))


def run(opts: argparse.Namespace) -> int:
    if opts.list:
        try:
            with open(opts.list, "rb") as f:
                image = f.read()
        except OSError as e:
            raise InputError("cannot read %s: %s" % (opts.list, e.strerror)) from e
        for v in variables(image)[0]:
            print("%-6s %s %-20s attributes 0x%02X, %d bytes" % (
                "added" if v.added else "0x%02X" % v.state, v.guid, v.name, v.attributes, len(v.data)))
        return 0
    if not (opts.arch and opts.firmware and opts.out):
        raise UsageError("--arch, --firmware and --out are needed unless --list")
    generation = generation_of(opts.arch, opts.firmware)
    if opts.microsoft or opts.mok_cert:
        if opts.pk or opts.kek or opts.db_cert or opts.db_sha256:
            raise UsageError("--microsoft and --mok-cert write Microsoft's keys: no --pk, --kek, --db-cert or --db-sha256")
        try:
            moks = [read_certificate(path) for path in opts.mok_cert]
        except OSError as e:
            raise InputError("cannot read %s: %s" % (e.filename, e.strerror)) from e
        image = microsoft_store(opts.arch, generation, moks)
        try:
            write_atomically(opts.out, image)
        except OSError as e:
            raise OutputError("cannot write %s: %s" % (opts.out, e.strerror)) from e
        return 0
    if not (opts.pk or opts.db_cert):
        raise UsageError("give --pk or a --db-cert")
    try:
        hashes = [bytes.fromhex(text) for text in opts.db_sha256]
    except ValueError:
        hashes = []
    if len(hashes) != len(opts.db_sha256) or any(len(h) != 32 for h in hashes):
        raise UsageError("--db-sha256 takes 64 hex digits")
    try:
        certs = [read_certificate(path) for path in opts.db_cert]
        pk = read_certificate(opts.pk) if opts.pk else certs[0]
        kek = read_certificate(opts.kek) if opts.kek else pk
    except OSError as e:
        raise InputError("cannot read %s: %s" % (e.filename, e.strerror)) from e
    from qemurun import firmware_files
    try:
        with open(firmware_files.installed(generation).secure_boot_vars, "rb") as f:
            empty = f.read()
    except (OSError, firmware_files.FirmwareMissing) as e:
        raise InputError(str(e)) from e
    image = enroll(empty, generation.secure_boot_store, secure_boot_variables(pk, kek, certs, hashes))
    try:
        write_atomically(opts.out, image)
    except OSError as e:
        raise OutputError("cannot write %s: %s" % (opts.out, e.strerror)) from e
    return 0


def main(argv: List[str]) -> int:
    p = Parser(description=__doc__.split("\n\n")[0], epilog=EXIT_STATUS,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arch", help="the machine, by its key (its file's name in machines/)")
    p.add_argument("--firmware", metavar="GENERATION", help="its EDK2 generation, e.g. 2022.11")
    p.add_argument("--out", metavar="VARS.fd")
    p.add_argument("--pk", metavar="CERT")
    p.add_argument("--kek", metavar="CERT")
    p.add_argument("--db-cert", metavar="CERT", action="append", default=[])
    p.add_argument("--db-sha256", metavar="HEX", action="append", default=[])
    p.add_argument("--microsoft", action="store_true",
                   help="Microsoft's keys as a stock PC holds them, for Debian's signed shim")
    p.add_argument("--mok-cert", metavar="CERT", action="append", default=[],
                   help="a Machine Owner Key for shim's MokList (implies --microsoft)")
    p.add_argument("--list", metavar="VARS.fd", help="print the variables a vars file holds")
    failures = ((UsageError, EXIT_USAGE), (CertificateError, EXIT_CERTIFICATE), (InputError, EXIT_NO_INPUT),
                (OutputError, EXIT_STORE), (StoreError, EXIT_STORE))
    return exit_status("secure_boot_vars", lambda: run(p.parse_args(argv)), failures, UsageError)


def exit_status(prog: str, run: Callable[[], int], failures: Sequence[Tuple[Type[Exception], int]],
                usage: Type[Exception]) -> int:
    """run's exit status, or that of the failure it raised, said in one line
    on standard error (a usage error with the pointer to --help)."""
    kinds: Tuple[Type[Exception], ...] = tuple(kind for kind, _ in failures)
    try:
        return run()
    except kinds as e:
        hint = " (--help for the rest)" if isinstance(e, usage) else ""
        sys.stderr.write("%s: %s%s\n" % (prog, e, hint))
        return next(status for kind, status in failures if isinstance(e, kind))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
