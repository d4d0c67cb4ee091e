#!/usr/bin/python3
"""The Authenticode SHA-256 of PE images, as firmware checks it against db:
the headers without CheckSum and the security directory entry, then each
section's raw data in file order, then whatever follows them up to the
certificate table. Prints one "digest  file" line per image, as sha256sum
does, so that the hash can be enrolled instead of a certificate.

usage: tools/authenticode.py IMAGE.efi...
"""
import hashlib
import struct
import sys
from typing import List, Tuple

PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
SECURITY_DIRECTORY = 4


class NotAnImage(Exception):
    pass


def _unpack(form: str, data: bytes, offset: int) -> Tuple[int, ...]:
    if offset + struct.calcsize(form) > len(data):
        raise NotAnImage("truncated at 0x%x" % offset)
    return struct.unpack_from(form, data, offset)


def digest(data: bytes) -> bytes:
    """The Authenticode SHA-256 of the image bytes, as bytes."""
    if data[:2] != b"MZ":
        raise NotAnImage("no MZ header")
    pe = _unpack("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotAnImage("no PE signature at 0x%x" % pe)
    sections, optional_size = _unpack("<2xH12xH", data, pe + 4)
    optional = pe + 24
    magic = _unpack("<H", data, optional)[0]
    if magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
        raise NotAnImage("optional header magic 0x%x" % magic)
    header_bytes = _unpack("<I", data, optional + 60)[0]
    checksum = optional + 64
    # The data directories follow the fields whose width differs.
    count_at = optional + (92 if magic == PE32_MAGIC else 108)
    directories = _unpack("<I", data, count_at)[0]
    pieces = [(0, checksum)]
    certificate_bytes = 0
    if directories > SECURITY_DIRECTORY:
        entry = count_at + 4 + 8 * SECURITY_DIRECTORY
        certificate_bytes = _unpack("<I", data, entry + 4)[0]
        pieces += [(checksum + 4, entry), (entry + 8, header_bytes)]
    else:
        pieces.append((checksum + 4, header_bytes))
    table = optional + optional_size
    raw = []
    for number in range(sections):
        size, pointer = _unpack("<16xII", data, table + 40 * number)
        if size:
            raw.append((pointer, pointer + size))
    hashed = header_bytes
    for start, end in sorted(raw):
        pieces.append((start, end))
        hashed += end - start
    if len(data) > hashed + certificate_bytes:
        pieces.append((hashed, len(data) - certificate_bytes))
    sha = hashlib.sha256()
    for start, end in pieces:
        if end > len(data) or start > end:
            raise NotAnImage("range 0x%x..0x%x is outside the file" % (start, end))
        sha.update(data[start:end])
    return sha.digest()


def main(paths: List[str]) -> int:
    if not paths:
        sys.stderr.write(__doc__.split("usage: ")[1])
        return 64
    for path in paths:
        try:
            with open(path, "rb") as f:
                print("%s  %s" % (digest(f.read()).hex(), path))
        except (OSError, NotAnImage) as e:
            sys.stderr.write("authenticode: %s: %s\n" % (path, e))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
