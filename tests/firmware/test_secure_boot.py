#!/usr/bin/python3
"""bootreport under Secure Boot, on every machine and EDK2 generation whose
firmware enforces it (the description's secure_boot_code), through
tools/qemu_run.py --secure-boot. Each case makes its keys at test time
(openssl, in a temporary directory: no key is kept), enrolls them into a
copy of the firmware's empty vars with tools/secure_boot_vars.py (PK, KEK
and db our certificate, or db the image's Authenticode hash alone), and
boots one image as removable media or the disk:
  signed_removable, signed_disk  signed with the db key (sbsign): the whole report, exact
  unsigned_removable             the image as built: refused
  flipped_removable              signed, then one byte of its code flipped: refused
  other_key_removable            signed with a key that is not in db: refused
  hash_in_db_removable           unsigned, its hash in db: the whole report
A refusal is the boot manager's "failed to load ...: Access Denied" for our
drive, the driver's refused field and its exit status 3. Debian's firmware
refuses its own UEFI Shell under Secure Boot, so no case boots the shell.
No two cases boot the same QEMU command line, so each boots alone.

usage: test_secure_boot.py --list
       test_secure_boot.py NAME --build DIR
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
from dataclasses import replace

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import test_boot  # noqa: E402  (its machine cases, expected reports and disk helpers)
import authenticode  # noqa: E402
import secure_boot_vars  # noqa: E402
from qemurun import cli  # noqa: E402
from qemurun.machines import MACHINES  # noqa: E402

# case: (mode, how the image is made, what db holds, refused)
CASES = {
    "signed_removable": ("removable", "signed", "certificate", False),
    "signed_disk": ("disk", "signed", "certificate", False),
    "unsigned_removable": ("removable", "unsigned", "certificate", True),
    "flipped_removable": ("removable", "flipped", "certificate", True),
    "other_key_removable": ("removable", "other_key", "certificate", True),
    "hash_in_db_removable": ("removable", "unsigned", "hash", False),
}
REFUSAL = "Access Denied"
REFUSED_EXIT = 3


def test_name(key, generation, case):
    return "firmware.%s.%s.secure_boot.%s" % (key, generation, case)


def all_cases():
    for key, machine in sorted(MACHINES.items()):
        for generation_name, generation in machine.generations.items():
            if generation.secure_boot_code:
                for case in CASES:
                    yield test_name(key, generation_name, case), machine, generation_name, case


fail = test_boot.fail


def run(command, **kwargs):
    print("$ " + " ".join(command))
    return subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)


def new_key(work, name):
    key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".crt")
    run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
         "-subj", "/CN=bootreport test %s/" % name, "-keyout", key, "-out", cert])
    return key, cert


def sign(key, cert, image, out):
    run(["sbsign", "--key", key, "--cert", cert, "--output", out, image])
    return out


def flip_code_byte(signed, out):
    """The signed copy with the byte at its entry point inverted."""
    with open(signed, "rb") as f:
        data = bytearray(f.read())
    entry = struct.unpack_from("<I", data, struct.unpack_from("<I", data, 0x3C)[0] + 24 + 16)[0]
    data[entry] ^= 0xFF
    with open(out, "wb") as f:
        f.write(data)
    return out


def enrolled_vars(generation, db_cert, hash_of, out):
    """A copy of the empty vars with our PK and KEK, and db our certificate
    or (hash_of) that image's Authenticode digest alone."""
    certificate = secure_boot_vars.read_certificate(db_cert)
    if hash_of:
        with open(hash_of, "rb") as f:
            db = ([], [authenticode.digest(f.read())])
    else:
        db = ([certificate], [])
    with open(cli.installed(generation).secure_boot_vars, "rb") as f:
        empty = f.read()
    with open(out, "wb") as f:
        f.write(secure_boot_vars.enroll(empty, generation.secure_boot_store,
                                        secure_boot_vars.secure_boot_variables(certificate, certificate, *db)))
    return out


def boot_case(machine, generation_name, case, build, work):
    mode, making, db, refused = CASES[case]
    generation = machine.generations[generation_name]
    image = os.path.join(build, machine.image + ".efi")
    for path in [image] + [file for _, file in test_boot.disk_files(build)]:
        if not os.path.isfile(path):
            fail("missing %s: run make first" % path)
    key, cert = new_key(work, "db")
    if making == "signed":
        booted = sign(key, cert, image, os.path.join(work, "signed.efi"))
    elif making == "flipped":
        booted = flip_code_byte(sign(key, cert, image, os.path.join(work, "signed.efi")),
                                os.path.join(work, "flipped.efi"))
    elif making == "other_key":
        other_key, other_cert = new_key(work, "other")
        booted = sign(other_key, other_cert, image, os.path.join(work, "other.efi"))
    else:
        booted = image
    vars_file = enrolled_vars(generation, cert, booted if db == "hash" else None, os.path.join(work, "vars.fd"))
    out = os.path.join(work, "result.json")
    command = ["/usr/bin/python3", test_boot.QEMU_RUN, "--arch", machine.key, "--firmware", generation_name,
               "--accel", "tcg", "--mode", mode, "--timeout", str(test_boot.BOOT_TIMEOUT),
               "--secure-boot", vars_file, "--json", out]
    disk_text = None
    if mode == "disk":
        # Every machine's image signed with the db key, as make disk SIGNED=1 holds them.
        signed_dir = os.path.join(work, "signed")
        os.makedirs(signed_dir)
        files = [(name, sign(key, cert, file, os.path.join(signed_dir, name))) for name, file in test_boot.disk_files(build)]
        disk = os.path.join(work, "bootreport.img")
        test_boot.make_disk(disk, files)
        command += ["--disk", disk]
        disk_text = machine.drive + "/" + test_boot.gpt_partition_text(disk, generation)
    else:
        command += ["--image", booted]
    print("$ " + " ".join(command))
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=test_boot.BOOT_TIMEOUT + 30)
    print(proc.stdout, end="")
    if not os.path.exists(out):
        fail("qemu_run.py wrote no result (exit %d)" % proc.returncode)
    with open(out) as f:
        result = json.load(f)
    print("stall guard: %d nudges, %d boots again" % (result.get("nudges", 0), result.get("stalled_boots", 0)))
    return proc.returncode, result, disk_text


def check_case(name, machine, generation_name, case, code, result, disk_text):
    mode, _, _, refused = CASES[case]

    def say(message):
        fail("%s: %s" % (name, message), result)

    if result.get("secure_boot") is None:
        say("the driver did not boot with Secure Boot")
    runs = result.get("runs", [])
    if len(runs) != 1:
        say("the driver reported %d runs for one image" % len(runs))
    got = runs[0]
    ours = [line for line in result["boot_manager"] if machine.drive in line and "failed to" in line]
    if refused:
        if got["refused"] != REFUSAL or code != REFUSED_EXIT:
            say("expected refused %r and exit %d, got %r and exit %d (%s)"
                % (REFUSAL, REFUSED_EXIT, got["refused"], code, got["status_name"] or got["error"]))
        if got["report"]:
            say("a refused image wrote %r" % got["report"])
        if not any(line.startswith("BdsDxe: failed to load ") and line.endswith(": " + REFUSAL) for line in ours):
            say("no \"failed to load ...: %s\" line for our drive: %s" % (REFUSAL, ours))
        return
    if got["refused"] is not None or code != 0 or got["status"] != 0:
        say("expected EFI_SUCCESS and exit 0, got exit %d, refused %r, status %s"
            % (code, got["refused"], got["status_name"] or got["error"]))
    if ours:
        say("boot manager reported: " + ours[0])
    plain = test_boot.machine_cases(machine, generation_name)[0]
    row = replace(plain, name=case, mode=mode, args="")
    generation = machine.generations[generation_name]
    boot_device = disk_text if mode == "disk" else (
        machine.drive + "/" + generation.partition_text.format(**test_boot.FAT_PARTITION))
    expected = test_boot.expected_report(row, boot_device)
    for i in range(max(len(expected), len(got["report"]))):
        want = expected[i] if i < len(expected) else "(no line)"
        have = got["report"][i] if i < len(got["report"]) else "(no line)"
        if want != have:
            say("report line %d: expected %r, got %r" % (i + 1, want, have))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name", nargs="?")
    parser.add_argument("--list", action="store_true", help="print each case's test name")
    parser.add_argument("--build", help="where make put the images")
    opts = parser.parse_args()
    cases = {name: rest for name, *rest in all_cases()}
    if opts.list:
        print("\n".join(cases))
        return
    if opts.name not in cases or not opts.build:
        parser.error("NAME (see --list) and --build are needed")
    machine, generation_name, case = cases[opts.name]
    with tempfile.TemporaryDirectory(prefix="bootreport-sb-") as work:
        code, result, disk_text = boot_case(machine, generation_name, case, os.path.abspath(opts.build), work)
    check_case(opts.name, machine, generation_name, case, code, result, disk_text)
    print("PASS: " + opts.name)


if __name__ == "__main__":
    main()
