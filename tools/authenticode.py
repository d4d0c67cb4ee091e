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
from typing import List

from qemurun import pe_file

SECURITY_DIRECTORY = 4


class NotAnImage(Exception):
    pass


def digest(data: bytes) -> bytes:
    """The Authenticode SHA-256 of the image bytes, as bytes."""
    try:
        headers = pe_file.read_headers(data)
    except pe_file.NotPe as e:
        raise NotAnImage(str(e))
    checksum = headers.checksum_at
    pieces = [(0, checksum)]
    certificate_bytes = 0
    entry = headers.directory_at(SECURITY_DIRECTORY)
    if entry is not None:
        certificate_bytes = struct.unpack_from("<I", data, entry + 4)[0] if entry + 8 <= len(data) else 0
        pieces += [(checksum + 4, entry), (entry + 8, headers.size_of_headers)]
    else:
        pieces.append((checksum + 4, headers.size_of_headers))
    raw = sorted((s.raw_pointer, s.raw_pointer + s.raw_size) for s in headers.sections if s.raw_size)
    hashed = headers.size_of_headers
    for start, end in raw:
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
