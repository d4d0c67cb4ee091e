#!/usr/bin/python3
"""tools/make-disk.sh: a GPT disk whose one EFI system partition holds each
machine's image under its name in \\EFI\\BOOT (BOOTARM.EFI, BOOTAA64.EFI,
BOOTX64.EFI, ...), the same bytes on every build, whatever order the images
are named in; make disk EDITION=nx, the same disk holding each
machine's NX image, no classic one; and a disk of files at paths of their
own (a boot entry's \\EFI\\bootreport\\...), its folders made, no \\EFI\\BOOT,
the same bytes whatever order they are named in, and the paths it refuses.
usage: test_disk_image.py
"""

import os
import shutil
import subprocess
import tempfile
import time
from typing import List, Tuple

from support import disks, project

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"


def main() -> None:
    files = disks.disk_files()
    project.require_built([efi for _, efi in files])
    with tempfile.TemporaryDirectory(prefix="bootreport-disk-") as work:
        # Same image bytes, other file times, other directory, other clock time
        # (FAT keeps seconds in steps of two), the images named in the other
        # order: none of that may reach the disk.
        copies = []
        for i, (name, efi) in enumerate(files):
            copy = os.path.join(work, "%d.efi" % i)
            shutil.copyfile(efi, copy)
            os.utime(copy, (1500000000 + i, 1500000000 + i))
            copies.append((name, copy))
        first = disks.make_disk(os.path.join(work, "one", "bootreport.img"), copies)
        time.sleep(2.5)
        second = disks.make_disk(os.path.join(work, "two", "disk.img"), files[::-1])
        if first != second:
            diff = next(i for i in range(min(len(first), len(second))) if first[i] != second[i]) \
                if len(first) == len(second) else None
            project.fail("two builds differ (%d and %d bytes, first difference at %s)"
                         % (len(first), len(second), hex(diff) if diff is not None else "length"))

        disk = os.path.join(work, "one", "bootreport.img")
        verify = subprocess.run(["sgdisk", "-v", disk], stdout=subprocess.PIPE, text=True)
        if verify.returncode != 0 or "No problems found" not in verify.stdout:
            project.fail("sgdisk finds problems:\n" + verify.stdout)
        fields = disks.partition(disk)
        if not fields.get("Partition GUID code", "").startswith(ESP_TYPE):
            project.fail("partition 1 is not an EFI system partition: %r" % fields.get("Partition GUID code"))
        if disks.partition(disk, 2):
            project.fail("more than one partition")

        fs = disks.file_system(disk)
        listing = subprocess.run(["mdir", "-b", "-i", fs, "::/EFI/BOOT"], stdout=subprocess.PIPE, text=True,
                                 check=True, env=disks.MTOOLS_ENV).stdout.split()
        names = sorted(os.path.basename(path) for path in listing)
        if names != sorted(name for name, _ in files):
            project.fail("\\EFI\\BOOT holds %s, expected %s" % (names, sorted(name for name, _ in files)))
        for name, efi in files:
            with open(efi, "rb") as f:
                if disks.boot_file(disk, name) != f.read():
                    project.fail("\\EFI\\BOOT\\%s differs from %s" % (name, efi))
        info = subprocess.run(["minfo", "-i", fs, "::"], stdout=subprocess.PIPE, text=True, check=True,
                              env=disks.MTOOLS_ENV).stdout
        if 'disk type="FAT32' not in info:
            project.fail("the partition does not hold FAT32:\n" + info)
        # make disk EDITION=nx: each firmware finds its NX image under the same name.
        nx_disk = os.path.join(work, "nx", "bootreport.img")
        made = subprocess.run(["make", "-s", "--no-print-directory", "-C", str(project.SOURCE_DIR),
                               "BUILD=" + str(project.build_dir()), "disk", "EDITION=nx", "DISK_IMAGE=" + nx_disk],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
        print(made.stdout, end="")
        if made.returncode != 0 or "the unsigned NX images from %s/nx" % project.build_dir() not in made.stdout:
            project.fail("make disk EDITION=nx did not say it wrote the NX images (exit %d)" % made.returncode)
        for name, efi in disks.disk_files(edition="nx"):
            with open(efi, "rb") as f:
                if disks.boot_file(nx_disk, name) != f.read():
                    project.fail("make disk EDITION=nx: \\EFI\\BOOT\\%s differs from %s" % (name, efi))
        check_paths(work, files)
    print("PASS: disk image")


def check_paths(work: str, files: List[Tuple[str, str]]) -> None:
    """Files at paths of their own: exactly those paths and their folders, each file's bytes, in any order."""
    placed = [("/EFI/bootreport/" + os.path.basename(efi), efi) for _, efi in files[:2]] + \
        [("/EFI/other/deeper/one.efi", files[2][1])]
    disk = os.path.join(work, "paths", "disk.img")
    written = disks.make_disk(disk, placed)
    if disks.make_disk(os.path.join(work, "paths", "again.img"), placed[::-1]) != written:
        project.fail("a disk of paths differs with its files named in the other order")
    folders = {"/EFI/", "/EFI/bootreport/", "/EFI/other/", "/EFI/other/deeper/"}
    if disks.listing(disk) != sorted(folders | {path for path, _ in placed}):
        project.fail("the disk of paths holds %s" % disks.listing(disk))
    for path, efi in placed:
        with open(efi, "rb") as f:
            if disks.esp_file(disk, path) != f.read():
                project.fail("%s differs from %s" % (path, efi))
    refused = [("a folder ..", "/EFI/../x.efi"), ("a name with a blank", "/EFI/a b.efi"),
               ("no leading /", "EFI/bootreport/x.efi"), ("an empty name", "/EFI//x.efi"),
               ("a file named twice", "/EFI/BOOT/BOOTX64.EFI")]
    for why, path in refused:
        pairs = ["%s=%s" % (path, files[0][1])] + (["BOOTX64.EFI=%s" % files[0][1]] if "twice" in why else [])
        made = subprocess.run([str(project.MAKE_DISK), os.path.join(work, "paths", "refused.img")] + pairs,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
        if made.returncode != 64 or os.path.exists(os.path.join(work, "paths", "refused.img")):
            project.fail("%s (%s): exit %d, expected 64 and no disk: %s" % (why, path, made.returncode, made.stdout))


if __name__ == "__main__":
    main()
