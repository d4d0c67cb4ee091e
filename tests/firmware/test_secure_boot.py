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
       test_secure_boot.py NAME
"""

import os
import tempfile
from dataclasses import replace
from typing import Any, Dict, Iterator, Optional, Tuple

import boot_cases
from support import disks, driver_runs, keys, project, reports
from support.project import Machine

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


def test_name(key: str, generation: str, case: str) -> str:
    return "firmware.%s.%s.secure_boot.%s" % (key, generation, case)


def all_cases() -> Iterator[Tuple[str, Machine, str, str]]:
    for key, machine in sorted(project.machines().items()):
        for generation_name, generation in machine.generations.items():
            if generation.secure_boot_code:
                for case in CASES:
                    yield test_name(key, generation_name, case), machine, generation_name, case



def boot_case(name: str, machine: Machine, generation_name: str, case: str, work: str
              ) -> Tuple[driver_runs.DriverRun, Optional[str]]:
    mode, making, db, refused = CASES[case]
    generation = machine.generations[generation_name]
    image = str(project.image_file(machine))
    project.require_built([image] + [file for _, file in disks.disk_files()])
    key, cert = keys.new_key(work, "db")
    if making == "signed":
        booted = keys.sign(key, cert, image, os.path.join(work, "signed.efi"))
    elif making == "flipped":
        booted = keys.flip_entry_byte(keys.sign(key, cert, image, os.path.join(work, "signed.efi")),
                                os.path.join(work, "flipped.efi"))
    elif making == "other_key":
        other_key, other_cert = keys.new_key(work, "other")
        booted = keys.sign(other_key, other_cert, image, os.path.join(work, "other.efi"))
    else:
        booted = image
    vars_file = keys.enrolled_vars(generation, cert, booted if db == "hash" else None, os.path.join(work, "vars.fd"))
    arguments = ["--secure-boot", vars_file]
    disk_text = None
    if mode == "disk":
        # Every machine's image signed with the db key, as make disk SIGNED=1 holds them.
        signed_dir = os.path.join(work, "signed")
        os.makedirs(signed_dir)
        files = [(file_name, keys.sign(key, cert, file, os.path.join(signed_dir, file_name)))
                 for file_name, file in disks.disk_files()]
        disk = os.path.join(work, "bootreport.img")
        disks.make_disk(disk, files)
        arguments += ["--disk", disk]
        disk_text = reports.disk_boot_device(machine, generation_name, disk)
    else:
        arguments += ["--image", booted]
    return driver_runs.run_driver(name, machine.key, generation_name, mode, arguments, work), disk_text


def check_case(name: str, machine: Machine, generation_name: str, case: str, code: int, result: Dict[str, Any],
               disk_text: Optional[str]) -> None:
    mode, _, _, refused = CASES[case]

    def say(message: str) -> None:
        project.fail("%s: %s" % (name, message), result.get("console", ""))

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
    plain = boot_cases.machine_cases(machine, generation_name)[0]
    row = replace(plain, name=case, mode=mode, args="")
    boot_device = disk_text if mode == "disk" else reports.fat_boot_device(machine, generation_name)
    difference = reports.report_difference(boot_cases.expected_report(row, boot_device), got["report"])
    if difference:
        say(difference)


def main() -> None:
    name, (machine, generation_name, case) = project.chosen_case({name: rest for name, *rest in all_cases()})
    with tempfile.TemporaryDirectory(prefix="bootreport-sb-") as work:
        booted, disk_text = boot_case(name, machine, generation_name, case, work)
    check_case(name, machine, generation_name, case, booted.exit, booted.result, disk_text)
    print("PASS: " + name)


if __name__ == "__main__":
    main()
