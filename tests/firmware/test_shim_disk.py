#!/usr/bin/python3
"""make disk SHIM=1 KEY=mok.key CERT=mok.crt, without QEMU (the boots through
shim are test_shim.py's), with a Machine Owner Key made at test time (a PEM
key, a DER certificate) and the disk read back file by file:
- each machine Debian signs a shim for: \\EFI\\BOOT\\BOOT<ARCH>.EFI the signed
  shim as its package holds it, MokManager (mm<arch>.efi) as its package holds
  it, grub<arch>.efi the machine's NX image signed with the MOK (sbverify takes
  it with the certificate, its Authenticode digest the NX image's), and no
  fallback (fb<arch>.efi, which shim would run instead); the other machines'
  NX images as built; \\mok.der the certificate in DER; nothing else on the disk;
  and a line for each machine, the ones without a signed shim saying so;
- KEY or CERT missing: one line, nothing fetched, no disk; a fetch that fails:
  its line, no disk; a certificate that is not the key's: sign-images.sh's
  refusal, no disk.
usage: test_shim_disk.py
"""
import os
import subprocess
import sys
import tempfile
from typing import List

import authenticode
from qemurun import firmware_files, shim
from support import disks, keys, project

ROOT = str(project.SOURCE_DIR)
failures: List[str] = []


def check(ok: bool, message: str) -> None:
    print(("ok: " if ok else "FAIL: ") + message)
    if not ok:
        failures.append(message)


def make(shim_dir: str, *words: str) -> subprocess.CompletedProcess:
    command = ["make", "-s", "--no-print-directory", "-C", ROOT, "BUILD=" + str(project.build_dir()),
               "SHIM_DIR=" + shim_dir, "disk", "SHIM=1"] + list(words)
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
    print("$ %s -> %d\n%s" % (" ".join(command), proc.returncode, proc.stdout.rstrip()))
    return proc


def listing(disk: str) -> List[str]:
    """Every file on the disk's FAT, by its path."""
    out = subprocess.run(["mdir", "-/", "-b", "-i", disks.file_system(disk), "::"], stdout=subprocess.PIPE,
                         text=True, check=True, env=disks.MTOOLS_ENV).stdout
    return sorted(line.strip() for line in out.splitlines() if line.strip() and not line.strip().endswith("/"))


def root_file(disk: str, name: str) -> bytes:
    return subprocess.run(["mcopy", "-n", "-i", disks.file_system(disk), "::/" + name, "-"], stdout=subprocess.PIPE,
                          check=True, env=disks.MTOOLS_ENV).stdout


def check_disk(disk: str, cert: str, output: str) -> None:
    machines = project.machines().values()
    expected = {"::/%s" % shim.MOK_CERTIFICATE}
    for machine in machines:
        nx_image = project.image_file(machine, edition="nx").read_bytes()
        expected.add("::/EFI/BOOT/" + machine.removable)
        started = disks.boot_file(disk, machine.removable)
        if not machine.shim:
            check(started == nx_image, "%s: %s is its NX image as built" % (machine.key, machine.removable))
            check("%s: Debian 12 signs no shim for %s" % (machine.key, machine.debian_architecture) in output,
                  "%s: make says it has no signed shim" % machine.key)
            continue
        package = [firmware_files.shim_file(machine.debian_architecture, path).read_bytes()
                   for path in (machine.shim, machine.shim_mok_manager)]
        manager = shim.mok_manager_name(machine.shim_mok_manager)
        expected |= {"::/EFI/BOOT/" + manager, "::/EFI/BOOT/" + machine.shim_loader}
        check(started == package[0], "%s: %s is Debian's signed shim" % (machine.key, machine.removable))
        check(disks.boot_file(disk, manager) == package[1], "%s: %s is its MokManager" % (machine.key, manager))
        loader = disks.boot_file(disk, machine.shim_loader)
        with tempfile.NamedTemporaryFile(suffix=".efi") as copy:
            copy.write(loader)
            copy.flush()
            verified = subprocess.run(["sbverify", "--cert", cert_pem(cert), copy.name], capture_output=True)
        check(verified.returncode == 0, "%s: sbverify takes %s with the MOK's certificate" % (machine.key,
                                                                                            machine.shim_loader))
        check(authenticode.digest(loader) == authenticode.digest(nx_image),
              "%s: %s is the NX image, signed" % (machine.key, machine.shim_loader))
        check("%s: \\EFI\\BOOT\\%s Debian's signed shim" % (machine.key, machine.removable) in output,
              "%s: make names its shim" % machine.key)
    found = listing(disk)
    check(set(found) == expected, "the disk holds exactly %s (it holds %s)" % (sorted(expected), found))
    check(not any("/fb" in name.lower() for name in found), "no fallback beside shim")
    check(root_file(disk, shim.MOK_CERTIFICATE) == keys.der_certificate(cert), "\\mok.der is the certificate in DER")


def cert_pem(cert: str) -> str:
    """The certificate as PEM, which sbverify reads, beside it."""
    pem = cert + ".pem"
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert, "-out", pem], check=True)
    return pem


def main() -> None:
    project.require_built([project.image_file(m, edition="nx") for m in project.machines().values()])
    with tempfile.TemporaryDirectory(prefix="bootreport-shim-disk-") as work:
        key, cert = keys.new_key(work, "mok", "PEM", "DER")
        _, other_cert = keys.new_key(work, "other")
        shim_dir = os.path.join(work, "shim")
        disk = os.path.join(shim_dir, "bootreport.img")
        for words, said in (((), "no KEY"), (("KEY=" + key,), "no CERT")):
            proc = make(shim_dir, "FETCH_FIRMWARE=/bin/false", *words)
            check(proc.returncode != 0 and "disk: SHIM=1 signs the NX images with your Machine Owner Key for shim: "
                  "make disk SHIM=1 KEY=mok.key CERT=mok.crt" in proc.stdout.splitlines()
                  and "no signed shim" not in proc.stdout, "%s: its line, before any fetch" % said)
            check(not os.path.exists(disk), "%s: no disk" % said)
        proc = make(shim_dir, "FETCH_FIRMWARE=/bin/false", "KEY=" + key, "CERT=" + cert)
        check(proc.returncode != 0 and "disk: no signed shim to put on the disk: make disk SHIM=1 fetches them while "
              "Debian's package mirror is reachable" in proc.stdout and not os.path.exists(disk),
              "a failed fetch: its line, no disk")
        proc = make(shim_dir, "KEY=" + key, "CERT=" + other_cert)
        check(proc.returncode != 0 and "sign: %s is not the key of %s" % (key, other_cert) in proc.stdout
              and not os.path.exists(disk), "another key's certificate: refused, no disk")
        proc = make(shim_dir, "KEY=" + key, "CERT=" + cert)
        check(proc.returncode == 0 and os.path.exists(disk), "make disk SHIM=1 writes %s" % disk)
        if proc.returncode == 0:
            check_disk(disk, cert, proc.stdout)
    if failures:
        print("FAIL: firmware.shim_disk: %d problems" % len(failures))
        sys.exit(1)
    print("PASS: firmware.shim_disk")


if __name__ == "__main__":
    main()
