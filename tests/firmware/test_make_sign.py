#!/usr/bin/python3
"""make sign and make disk SIGNED=1, on the built images with keys made at
test time: every image signed under its own name (sbverify accepts each
with the certificate, and each covers its image's Authenticode digest); a
missing key, a missing or unreadable file and a certificate of another key
each stop with a message naming the fault and leave no file behind, nor
change an earlier copy; the signed disk holds the signed copies, and make
disk without SIGNED the images again.
usage: test_make_sign.py --build DIR
"""

import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import authenticode  # noqa: E402
from qemurun.machines import MACHINES  # noqa: E402

# make-disk.sh's partition starts at sector 2048.
PARTITION_OFFSET = 2048 * 512
failures = []


def check(ok, message):
    print(("ok: " if ok else "FAIL: ") + message)
    if not ok:
        failures.append(message)


def make(build, signed, *words):
    command = ["make", "-s", "--no-print-directory", "-C", ROOT, "BUILD=" + build, "SIGNED_DIR=" + signed] + list(words)
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL)
    print("$ %s -> %d\n%s" % (" ".join(command), proc.returncode, proc.stdout.rstrip()))
    return proc


def new_key(work, name):
    key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".crt")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                    "-subj", "/CN=bootreport %s/" % name, "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return key, cert


def disk_file(disk, name):
    return subprocess.run(["mcopy", "-n", "-i", "%s@@%d" % (disk, PARTITION_OFFSET), "::/EFI/BOOT/" + name, "-"],
                          stdout=subprocess.PIPE, check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    build = os.path.abspath(parser.parse_args().build)
    images = {m.image + ".efi": os.path.join(build, m.image + ".efi") for m in MACHINES.values()}
    with tempfile.TemporaryDirectory(prefix="bootreport-sign-") as work:
        key, cert = new_key(work, "db")
        other_key, other_cert = new_key(work, "other")
        signed = os.path.join(work, "signed")
        refusals = [
            ([], "make sign KEY=db.key CERT=db.crt"),
            (["KEY=" + key], "make sign KEY=db.key CERT=db.crt"),
            (["KEY=" + os.path.join(work, "none.key"), "CERT=" + cert], "cannot read " + os.path.join(work, "none.key")),
            (["KEY=" + key, "CERT=" + other_cert], "is not the key of " + other_cert),
            (["KEY=" + cert, "CERT=" + cert], "is not a PEM private key"),
            (["KEY=" + key, "CERT=" + other_key], "is not a PEM X.509 certificate"),
        ]
        for words, message in refusals:
            proc = make(build, signed, "sign", *words)
            check(proc.returncode != 0 and message in proc.stdout, "refused %s saying %r" % (words, message))
            check(not os.path.exists(signed) or not os.listdir(signed), "no file left after %s" % words)

        proc = make(build, signed, "sign", "KEY=" + key, "CERT=" + cert)
        check(proc.returncode == 0, "signed with a matching key and certificate")
        check(sorted(os.listdir(signed)) == sorted(images), "one copy per image, under its name: %s" % os.listdir(signed))
        for name, image in sorted(images.items()):
            copy = os.path.join(signed, name)
            verify = subprocess.run(["sbverify", "--cert", cert, copy], capture_output=True, text=True)
            check(verify.returncode == 0, "sbverify accepts %s (%s)" % (name, verify.stdout.strip() or verify.stderr.strip()))
            with open(image, "rb") as f, open(copy, "rb") as g:
                check(authenticode.digest(f.read()) == authenticode.digest(g.read()), "%s covers its image's digest" % name)

        before = {name: open(os.path.join(signed, name), "rb").read() for name in images}
        proc = make(build, signed, "sign", "KEY=" + key, "CERT=" + other_cert)
        after = {name: open(os.path.join(signed, name), "rb").read() for name in os.listdir(signed)}
        check(proc.returncode != 0 and after == before, "a refused signing leaves the earlier copies as they were")

        disk = os.path.join(work, "bootreport.img")
        for words, source in ((["SIGNED=1"], signed), ([], build)):
            proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, *words)
            check(proc.returncode == 0, "make disk %s" % words)
            for machine in MACHINES.values():
                with open(os.path.join(source, machine.image + ".efi"), "rb") as f:
                    check(disk_file(disk, machine.removable) == f.read(),
                          "make disk %s holds %s from %s" % (words, machine.removable, source))

        os.remove(os.path.join(signed, next(iter(images))))
        proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, "SIGNED=1")
        check(proc.returncode != 0 and "run make sign KEY=db.key CERT=db.crt first" in proc.stdout,
              "make disk SIGNED=1 without every signed copy says to sign first")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
