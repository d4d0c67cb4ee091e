#!/usr/bin/python3
"""make sign, make disk SIGNED=1 and make run MODE=disk, on the built images
with keys made at test time (no QEMU: the driver is a stand-in):
- every image of both editions signed under its own name, the NX edition's
  under nx/ (sbverify accepts each with the certificate, and each covers its
  image's Authenticode digest), from key
  and certificate paths holding spaces, quotes, an apostrophe, $ and
  non-ASCII, PEM or DER, and no copy of the key left anywhere;
- a missing key, a missing or unreadable file, a truncated one and a
  certificate of another key each stop with a message naming the fault,
  leave no file behind and change no earlier copy; a signing that fails
  halfway leaves the earlier copies whole, not half of them re-signed; two
  images for one copy, or one outside --from, are refused before any signing;
- the signed disk holds the signed copies once each verifies with CERT; no
  CERT, or a copy signed by another key, stops it; make disk without SIGNED
  writes the images again;
- make run MODE=disk names the disk it boots and what it holds, and keeps a
  signed disk as it is unless SIGNED= is given.
usage: test_make_sign.py
"""

import json
import os
import re
import subprocess
import sys
import tempfile

import authenticode
from support import disks, keys, project

ROOT = str(project.SOURCE_DIR)
PRINT_ARGV = "/usr/bin/python3 -c 'import json, sys; print(\"ARGV \" + json.dumps(sys.argv[1:]))'"
# Folder names a path may hold, each of which broke or could break the recipe's
# quoting, or that make would expand; with the key and certificate forms used there.
PATHS = [
    ("spaces", "my  keys", "PEM", "PEM"),
    ("double quotes", 'the "db" keys', "DER", "PEM"),
    ("an apostrophe", "it's mine", "PEM", "DER"),
    ("dollars", "$HOME $(SIGNED_DIR) a$b $$ ${x}", "DER", "DER"),
    ("non-ASCII", "clés é€ ü", "PEM", "PEM"),
    ("all of them, a backslash and a leading blank", " it's \"$x\" é € back\\slash", "DER", "DER"),
]
failures = []


def check(ok, message):
    print(("ok: " if ok else "FAIL: ") + message)
    if not ok:
        failures.append(message)


def run(command, env=None):
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL, env=env)
    print("$ %s -> %d\n%s" % (" ".join(command), proc.returncode, proc.stdout.rstrip()))
    return proc


def make(build, signed, *words, env=None):
    return run(["make", "-s", "--no-print-directory", "-C", ROOT, "BUILD=" + build, "SIGNED_DIR=" + signed]
               + list(words), env)


def key_bytes(key):
    """The key in both forms, as any copy of it would hold it."""
    der = subprocess.run(["openssl", "pkey", "-in", key, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    pem = subprocess.run(["openssl", "pkey", "-in", key], check=True, capture_output=True).stdout
    return [der, b"".join(pem.splitlines()[1:-1])]


def key_copies(key, folders):
    """Files under folders that hold the key, in either form."""
    forms = key_bytes(key)
    found = []
    for folder in folders:
        for parent, _, names in os.walk(folder):
            for name in names:
                with open(os.path.join(parent, name), "rb") as f:
                    data = b"".join(f.read().split())
                if any(form in data for form in forms):
                    found.append(os.path.join(parent, name))
    return found


def verifies(copy, cert):
    pem = subprocess.run(["openssl", "x509", "-in", cert], capture_output=True).stdout
    with tempfile.NamedTemporaryFile(suffix=".crt") as f:
        f.write(pem)
        f.flush()
        return subprocess.run(["sbverify", "--cert", f.name, copy], capture_output=True).returncode == 0


def files(folder):
    """Every file under folder, by its path there."""
    return sorted(os.path.relpath(os.path.join(parent, name), folder)
                  for parent, _, names in os.walk(folder) for name in names)


def contents(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in files(folder)}


def check_signed(signed, images, cert, what):
    check(files(signed) == sorted(images), "%s: one copy per image, under its name, nothing else: %s"
          % (what, files(signed)))
    for name, image in sorted(images.items()):
        copy = os.path.join(signed, name)
        if not os.path.exists(copy):
            continue
        check(verifies(copy, cert), "%s: sbverify accepts %s with the certificate" % (what, name))
        with open(image, "rb") as f, open(copy, "rb") as g:
            check(authenticode.digest(f.read()) == authenticode.digest(g.read()),
                  "%s: %s covers its image's digest" % (what, name))


def test_paths(build, work, images):
    """Every path of the table signs, as typed; no copy of the key is left."""
    for what, folder_name, key_form, cert_form in PATHS:
        folder = os.path.join(work, "paths", folder_name)
        key, cert = keys.new_key(folder, "db", key_form, cert_form)
        signed = os.path.join(work, "paths-signed")
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp, exist_ok=True)
        proc = make(build, signed, "sign", "KEY=" + key, "CERT=" + cert, env=dict(os.environ, TMPDIR=tmp))
        what = "%s (%s key, %s certificate)" % (what, key_form, cert_form)
        check(proc.returncode == 0, "make sign from a path with %s" % what)
        check(("signed with %s (%s key) and verified with %s (%s" % (key, key_form, cert, cert_form)) in proc.stdout,
              "make sign says what it signed with, the paths as typed: %s" % what)
        check_signed(signed, images, cert, what)
        left = key_copies(key, [tmp, signed])
        check(not left, "no copy of the %s key left in TMPDIR or beside the copies: %s" % (key_form, left))
    # The disk's check quotes CERT the same way.
    disk = os.path.join(work, "paths.img")
    proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, "SIGNED=1", "CERT=" + cert)
    check(proc.returncode == 0 and os.path.exists(disk), "make disk SIGNED=1 CERT= a path with %s" % PATHS[-1][0])


def test_refusals(build, work, key, cert):
    """Each bad input stops make sign with its message and leaves no file."""
    other_key, other_cert = keys.new_key(work, "other")
    truncated = {}
    for name, source, size in (("half.key", key, 800), ("half.crt", cert, 600), ("half-der.crt", other_cert, 0)):
        with open(source, "rb") as f:
            data = f.read()
        if size == 0:
            data = keys.der_certificate(source)
            size = len(data) // 2
        truncated[name] = os.path.join(work, name)
        with open(truncated[name], "wb") as f:
            f.write(data[:size])
    missing = os.path.join(work, "none.key")
    signed = os.path.join(work, "refused-signed")
    cases = [
        ("no key or certificate", [], "make sign KEY=db.key CERT=db.crt"),
        ("no certificate", ["KEY=" + key], "make sign KEY=db.key CERT=db.crt"),
        ("a missing key", ["KEY=" + missing, "CERT=" + cert], "sign: cannot read " + missing),
        ("a folder as the key", ["KEY=" + work, "CERT=" + cert], "sign: cannot read " + work),
        ("the key of another certificate", ["KEY=" + key, "CERT=" + other_cert],
         "sign: %s is not the key of %s: their public keys differ" % (key, other_cert)),
        ("a certificate as the key", ["KEY=" + cert, "CERT=" + cert], "sign: %s is not a private key, PEM or DER" % cert),
        ("a key as the certificate", ["KEY=" + key, "CERT=" + other_key],
         "sign: %s is not an X.509 certificate, PEM or DER" % other_key),
        ("a truncated PEM key", ["KEY=" + truncated["half.key"], "CERT=" + cert],
         "sign: %s is not a private key, PEM or DER" % truncated["half.key"]),
        ("a truncated PEM certificate", ["KEY=" + key, "CERT=" + truncated["half.crt"]],
         "sign: %s is not an X.509 certificate, PEM or DER" % truncated["half.crt"]),
        ("a truncated DER certificate", ["KEY=" + other_key, "CERT=" + truncated["half-der.crt"]],
         "sign: %s is not an X.509 certificate, PEM or DER" % truncated["half-der.crt"]),
    ]
    for what, words, message in cases:
        proc = make(build, signed, "sign", *words)
        # make's own "make: *** ... Error" line aside (make[1] when make test runs it).
        lines = [line for line in proc.stdout.splitlines() if not re.match(r"make(\[\d+\])?: \*\*\* ", line)]
        check(proc.returncode != 0 and lines == [line for line in lines if message in line] and lines,
              "%s refused in one line saying %r" % (what, message))
        check(not os.path.exists(signed) or not os.listdir(signed), "no file left after %s" % what)
    return other_key, other_cert


def test_stale_copies(build, work, images, key, cert, other_key, other_cert):
    """Copies of another key are replaced whole, never mixed, never put on a disk."""
    signed = os.path.join(work, "signed")
    proc = make(build, signed, "sign", "KEY=" + other_key, "CERT=" + other_cert)
    check(proc.returncode == 0, "signed with the other key first")
    proc = make(build, signed, "sign", "KEY=" + key, "CERT=" + cert)
    check(proc.returncode == 0 and all("SIGN    %s" % os.path.join(signed, name) in proc.stdout for name in images),
          "signed again with the db key, each copy named")
    check_signed(signed, images, cert, "signed again")
    check(not any(verifies(os.path.join(signed, name), other_cert) for name in images),
          "no copy signed by the other key is left")

    before = contents(signed)
    proc = make(build, signed, "sign", "KEY=" + key, "CERT=" + other_cert)
    check(proc.returncode != 0 and contents(signed) == before, "a refused signing leaves the earlier copies as they were")
    # sbsign failing on the last image, after the others were signed with the
    # other key: none of those may replace a copy.
    sign_images = os.path.join(ROOT, "tools", "sign-images.sh")
    classic = sorted(path for name, path in images.items() if "/" not in name)
    not_pe = os.path.join(work, "zz-not-an-image.efi")
    with open(not_pe, "wb") as f:
        f.write(b"MZ" + bytes(100))
    proc = run([sign_images, other_key, other_cert, signed] + classic + [not_pe])
    check(proc.returncode != 0 and "sbsign failed on %s, so no copy in %s was changed" % (not_pe, signed) in proc.stdout,
          "a signing that fails halfway says so")
    check(contents(signed) == before, "a signing that fails halfway leaves every earlier copy, none re-signed")
    # Both editions share their file names: named by their own names alone,
    # one copy would overwrite the other.
    name = os.path.basename(classic[0])
    nx_image, nx_dir = images["nx/" + name], os.path.join(build, "nx")
    keys_and_folder = [other_key, other_cert, signed]
    for what, arguments, message in (
            ("two images for one copy", keys_and_folder + [classic[0], nx_image],
             "sign: two images would be signed to one copy, %s" % os.path.join(signed, name)),
            ("an image outside --from", ["--from", nx_dir] + keys_and_folder + [nx_image, classic[0]],
             "sign: %s is not under %s" % (classic[0], nx_dir))):
        proc = run([sign_images] + arguments)
        check(proc.returncode != 0 and proc.stdout.strip() == message and contents(signed) == before,
              "%s refused in one line, no copy changed" % what)
    return signed


def test_disk(build, work, images, signed, cert, other_key, other_cert):
    """make disk SIGNED=1 checks each copy against CERT; make disk writes the images."""
    disk = os.path.join(work, "bootreport.img")
    first = sorted(images)[0]
    proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, "SIGNED=1")
    check(proc.returncode != 0 and "make disk SIGNED=1 CERT=db.crt" in proc.stdout and not os.path.exists(disk),
          "make disk SIGNED=1 without CERT says to give it, and writes no disk")
    proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, "SIGNED=1", "CERT=" + other_cert)
    check(proc.returncode != 0 and not os.path.exists(disk) and
          "disk: %s and %d more are not signed by the key of %s" % (os.path.join(signed, first), len(images) - 1, other_cert)
          in proc.stdout, "make disk SIGNED=1 refuses copies that CERT does not verify, naming them")

    for words, source in ((["SIGNED=1", "CERT=" + cert], signed), ([], build)):
        proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, *words)
        kind = "the signed copies from " + signed if source == signed else "the unsigned images from " + build
        check(proc.returncode == 0 and "DISK    %s: %s" % (disk, kind) in proc.stdout, "make disk %s says it wrote %s"
              % (words, kind))
        for machine in project.machines().values():
            with open(os.path.join(source, machine.image + ".efi"), "rb") as f:
                check(disks.boot_file(disk, machine.removable) == f.read(),
                      "make disk %s holds %s from %s" % (words, machine.removable, source))

    # One copy re-signed by another key, the rest still the db key's.
    copy = os.path.join(signed, first)
    before = open(copy, "rb").read()
    keys.sign(other_key, other_cert, images[first], copy)
    disk_before = open(disk, "rb").read()
    proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, "SIGNED=1", "CERT=" + cert)
    check(proc.returncode != 0 and "disk: %s is not signed by the key of %s: make sign KEY=... CERT=%s signs it again" % (copy, cert, cert) in proc.stdout,
          "make disk SIGNED=1 refuses the one copy signed by another key, naming it")
    check(open(disk, "rb").read() == disk_before, "the refused disk is not written")
    with open(copy, "wb") as f:
        f.write(before)

    os.remove(copy)
    proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, "SIGNED=1", "CERT=" + cert)
    check(proc.returncode != 0 and "run make sign KEY=db.key CERT=db.crt first" in proc.stdout,
          "make disk SIGNED=1 without every signed copy says to sign first")
    with open(copy, "wb") as f:
        f.write(before)
    os.utime(copy, (os.path.getmtime(images[first]) + 1,) * 2)
    return disk


def test_run_disk(build, work, images, signed, cert, disk):
    """make run MODE=disk says which disk it boots, and keeps a signed one."""
    def run_disk(*words):
        proc = make(build, signed, "run", "MODE=disk", "DISK_IMAGE=" + disk, "QEMU_RUN=" + PRINT_ARGV, *words)
        argv = [json.loads(line[5:]) for line in proc.stdout.splitlines() if line.startswith("ARGV ")]
        check(proc.returncode == 0 and argv and argv[0][argv[0].index("--disk") + 1] == disk,
              "make run MODE=disk %s boots %s" % (list(words), disk))
        return proc.stdout

    def holds(source):
        return all(disks.boot_file(disk, m.removable) == open(os.path.join(source, m.image + ".efi"), "rb").read()
                   for m in project.machines().values())

    proc = make(build, signed, "disk", "DISK_IMAGE=" + disk, "SIGNED=1", "CERT=" + cert)
    check(proc.returncode == 0 and holds(signed), "the signed disk, before make run")
    said = "run: booting %s, the signed copies from %s, as make disk SIGNED=1 wrote it " \
        "(SIGNED=0 writes it again from the images)" % (disk, signed)
    check(said in run_disk() and holds(signed), "make run MODE=disk keeps the signed disk and says so")
    # An image rebuilt since: the disk is still kept, and the run says it is older.
    os.utime(disk, (os.path.getmtime(images[sorted(images)[0]]) - 10,) * 2)
    out = run_disk("ARCH=x64")
    check(said in out and "is newer than the disk" in out and holds(signed),
          "a kept disk older than an image is booted as it is, and the run says so")
    out = run_disk("SIGNED=1", "CERT=" + cert)
    check("run: booting %s, the signed copies from %s\n" % (disk, signed) in out + "\n" and holds(signed),
          "SIGNED=1 CERT= boots the signed copies")
    out = run_disk("SIGNED=0")
    check("run: booting %s, the unsigned images from %s" % (disk, build) in out and holds(build),
          "SIGNED=0 writes the disk again from the images")
    out = run_disk()
    check("run: booting %s, the unsigned images from %s" % (disk, build) in out and holds(build),
          "an unsigned disk stays unsigned")


def main() -> None:
    if sys.argv[1:]:
        sys.exit(__doc__.split("usage: ", 1)[1])
    build = str(project.build_dir())
    # Both editions' images by their paths under the build, as their copies lie under build/signed/.
    images = {os.path.relpath(project.image_file(m, edition=edition), build): str(project.image_file(m, edition=edition))
              for edition in project.EDITIONS for m in project.machines().values()}
    project.require_built(images.values())
    # The disk holds the classic images.
    classic = {name: path for name, path in images.items() if "/" not in name}
    with tempfile.TemporaryDirectory(prefix="bootreport-sign-") as work:
        key, cert = keys.new_key(work, "db")
        test_paths(build, work, images)
        other_key, other_cert = test_refusals(build, work, key, cert)
        signed = test_stale_copies(build, work, images, key, cert, other_key, other_cert)
        disk = test_disk(build, work, classic, signed, cert, other_key, other_cert)
        test_run_disk(build, work, classic, signed, cert, disk)
    print("%d failed" % len(failures) if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
