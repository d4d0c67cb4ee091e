#!/usr/bin/python3
"""Writes the disk that boots on a PC whose Secure Boot admits Microsoft's
keys alone (make disk SHIM=1 KEY=mok.key CERT=mok.crt): for each machine
that Debian 12 signs a shim for, \\EFI\\BOOT\\BOOT<ARCH>.EFI is that
Microsoft-signed shim, MokManager (mm<arch>.efi) lies beside it, and the
file shim starts (grub<arch>.efi) is the machine's NX image signed with
your Machine Owner Key; the machines without a signed shim get their NX
image as BOOT<ARCH>.EFI, as make disk EDITION=nx gives it; and \\mok.der,
the certificate in DER, is at the root for MokManager's "Enroll key from
disk" on the first boot. The images are signed by tools/sign-images.sh,
with its checks, into the disk's folder; the shims come from the cache
tools/fetch_firmware.py --shim fills (make fetches them first).

usage: tools/shim_disk.py --build BUILD --out DISK.img KEY CERT

Exit status: 0 written; 64 KEY or CERT not given; 2 a signed shim not in
the cache; what tools/sign-images.sh or tools/make-disk.sh exit with when
they refuse.
"""
import argparse
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from qemurun import firmware_files, shim
from qemurun.machines import MACHINES, Machine

TOOLS = Path(__file__).resolve().parent
MISSING = "disk: SHIM=1 signs the NX images with your Machine Owner Key for shim: make disk SHIM=1 KEY=mok.key CERT=mok.crt"


def say(line: str) -> None:
    print(line, flush=True)


def shim_files(machine: Machine) -> Tuple[str, str, str]:
    """The machine's signed shim and MokManager from the cache, and the shim package's version."""
    architecture = machine.debian_architecture
    found = tuple(str(firmware_files.shim_file(architecture, path)) for path in (machine.shim, machine.shim_mok_manager))
    version = firmware_files.read_versions(firmware_files.shim_dir(architecture) / "versions").get("shim-signed", "?")
    return found[0], found[1], version


def der_certificate(cert: str, out: Path) -> str:
    """The certificate in DER, as MokManager reads it; its subject."""
    for form in ("PEM", "DER"):
        done = subprocess.run(["openssl", "x509", "-inform", form, "-in", cert, "-outform", "DER", "-out", str(out)],
                              capture_output=True, stdin=subprocess.DEVNULL)
        if done.returncode == 0:
            subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(out), "-noout", "-subject",
                                      "-nameopt", "RFC2253"], capture_output=True, text=True, check=True).stdout
            return subject.strip().replace("subject=", "", 1)
    raise RuntimeError("%s: not an X.509 certificate" % cert)


def disk_files(build: Path, signed_dir: Path, shims: Dict[str, Tuple[str, str, str]]) -> Tuple[List[str], List[str]]:
    """make-disk.sh's NAME=FILE arguments, and a line for each machine."""
    arguments: List[str] = []
    lines: List[str] = []
    for machine in MACHINES.values():
        image = build / "nx" / (machine.image + ".efi")
        if machine.shim:
            shim_file, mok_manager, version = shims[machine.key]
            manager = shim.mok_manager_name(machine.shim_mok_manager)
            arguments += ["%s=%s" % (machine.removable, shim_file), "/EFI/BOOT/%s=%s" % (manager, mok_manager),
                          "/EFI/BOOT/%s=%s" % (machine.shim_loader, signed_dir / image.name)]
            lines.append("  DISK    %s: \\EFI\\BOOT\\%s Debian's signed shim (shim-signed %s), %s the NX image "
                         "signed with your MOK, %s MokManager" % (machine.key, machine.removable, version,
                                                                  machine.shim_loader, manager))
        else:
            arguments.append("%s=%s" % (machine.removable, image))
            lines.append("  DISK    %s: Debian 12 signs no shim for %s: \\EFI\\BOOT\\%s is the NX image as built, "
                         "which Secure Boot with Microsoft's keys refuses" % (machine.key, machine.debian_architecture,
                                                                              machine.removable))
    return arguments, lines


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build folder (its nx/ holds the NX images)")
    parser.add_argument("--out", required=True, help="the disk image to write; the signed copies go beside it")
    parser.add_argument("key", help="your MOK's private key, PEM or DER (make's KEY)")
    parser.add_argument("cert", help="its certificate, PEM or DER (make's CERT)")
    opts = parser.parse_args(argv)
    missing = [name for name, given in (("KEY", opts.key), ("CERT", opts.cert)) if not given]
    if missing:
        say("%s (no %s given)" % (MISSING, " or ".join(missing)))
        return 64
    build, out = Path(opts.build), Path(opts.out)
    signed_dir = out.parent
    shims: Dict[str, Tuple[str, str, str]] = {}
    for machine in MACHINES.values():
        if machine.shim:
            try:
                shims[machine.key] = shim_files(machine)
            except firmware_files.FirmwareMissing as e:
                say("disk: %s" % e)
                return 2
    images = [str(build / "nx" / (machine.image + ".efi")) for machine in MACHINES.values() if machine.shim]
    signing = subprocess.run([str(TOOLS / "sign-images.sh"), "--from", str(build / "nx"), "--then", "",
                              opts.key, opts.cert, str(signed_dir)] + images, stdin=subprocess.DEVNULL)
    if signing.returncode != 0:
        return signing.returncode
    subject = der_certificate(opts.cert, signed_dir / shim.MOK_CERTIFICATE)
    arguments, lines = disk_files(build, signed_dir, shims)
    arguments.append("/%s=%s" % (shim.MOK_CERTIFICATE, signed_dir / shim.MOK_CERTIFICATE))
    writing = subprocess.run([str(TOOLS / "make-disk.sh"), str(out)] + arguments, stdin=subprocess.DEVNULL)
    if writing.returncode != 0:
        return writing.returncode
    for line in lines:
        say(line)
    say("  DISK    \\%s: the certificate of your MOK (%s), for MokManager's \"Enroll key from disk\" at the first boot"
        % (shim.MOK_CERTIFICATE, subject))
    say("  DISK    %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
