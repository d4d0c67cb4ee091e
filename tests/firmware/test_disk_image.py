#!/usr/bin/python3
"""tools/make-disk.sh: a GPT disk whose one EFI system partition holds each
image under its name in \\EFI\\BOOT (BOOTARM.EFI, BOOTAA64.EFI, BOOTX64.EFI),
the same bytes on every build, whatever order the images are named in.
usage: test_disk_image.py --disk-file NAME=FILE [--disk-file NAME=FILE ...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_DISK = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "make-disk.sh")
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def make_disk(out, files):
    subprocess.run([MAKE_DISK, out] + ["%s=%s" % item for item in files], check=True, stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def partition(disk):
    info = subprocess.run(["sgdisk", "-i", "1", disk], stdout=subprocess.PIPE, text=True, check=True).stdout
    return dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--disk-file", action="append", required=True, metavar="NAME=FILE")
    opts = parser.parse_args()
    files = [tuple(item.split("=", 1)) for item in opts.disk_file]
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
        first = make_disk(os.path.join(work, "one", "bootreport.img"), copies)
        time.sleep(2.5)
        second = make_disk(os.path.join(work, "two", "disk.img"), files[::-1])
        if first != second:
            diff = next(i for i in range(min(len(first), len(second))) if first[i] != second[i]) \
                if len(first) == len(second) else None
            fail("two builds differ (%d and %d bytes, first difference at %s)"
                 % (len(first), len(second), hex(diff) if diff is not None else "length"))

        disk = os.path.join(work, "one", "bootreport.img")
        verify = subprocess.run(["sgdisk", "-v", disk], stdout=subprocess.PIPE, text=True)
        if verify.returncode != 0 or "No problems found" not in verify.stdout:
            fail("sgdisk finds problems:\n" + verify.stdout)
        fields = partition(disk)
        if not fields.get("Partition GUID code", "").startswith(ESP_TYPE):
            fail("partition 1 is not an EFI system partition: %r" % fields.get("Partition GUID code"))
        if subprocess.run(["sgdisk", "-i", "2", disk], stdout=subprocess.PIPE, text=True).stdout.count("First sector"):
            fail("more than one partition")

        first_sector = int(fields["First sector"].split()[0])
        fs = "%s@@%d" % (disk, first_sector * 512)
        listing = subprocess.run(["mdir", "-b", "-i", fs, "::/EFI/BOOT"], stdout=subprocess.PIPE, text=True,
                                 check=True, env=MTOOLS_ENV).stdout.split()
        names = sorted(os.path.basename(path) for path in listing)
        if names != sorted(name for name, _ in files):
            fail("\\EFI\\BOOT holds %s, expected %s" % (names, sorted(name for name, _ in files)))
        for name, efi in files:
            copied = os.path.join(work, name)
            subprocess.run(["mcopy", "-n", "-i", fs, "::/EFI/BOOT/" + name, copied], check=True, env=MTOOLS_ENV)
            with open(copied, "rb") as f, open(efi, "rb") as g:
                if f.read() != g.read():
                    fail("\\EFI\\BOOT\\%s differs from %s" % (name, efi))
        info = subprocess.run(["minfo", "-i", fs, "::"], stdout=subprocess.PIPE, text=True, check=True,
                              env=MTOOLS_ENV).stdout
        if 'disk type="FAT32' not in info:
            fail("the partition does not hold FAT32:\n" + info)
    print("PASS: disk image")


if __name__ == "__main__":
    main()
