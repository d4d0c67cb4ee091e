#!/usr/bin/python3
"""tools/make-disk.sh: a GPT disk whose one EFI system partition holds each
machine's image under its name in \\EFI\\BOOT (BOOTARM.EFI, BOOTAA64.EFI,
BOOTX64.EFI, ...), the same bytes on every build, whatever order the images
are named in; and make disk EDITION=nx, the same disk holding each
machine's NX image, no classic one.
usage: test_disk_image.py
"""

import os
import shutil
import subprocess
import tempfile
import time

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
    print("PASS: disk image")


if __name__ == "__main__":
    main()
