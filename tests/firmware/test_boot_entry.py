#!/usr/bin/python3
"""The README's route from a running Linux, its firmware side: the NX
image copied to \\EFI\\bootreport\\<image>.efi on the EFI system partition,
and a one-time boot entry as these two efibootmgr commands leave it:

  efibootmgr --create-only --disk DISK --part 1 --loader '\\EFI\\bootreport\\<image>.efi'
             --label bootreport [--unicode] 'from efibootmgr'
  efibootmgr --bootnext 0000

written offline into a copy of the generation's empty vars by
tools/boot_entry_vars.py, then booted (tools/qemu_run.py --mode disk
--vars). The disk holds that one file, no \\EFI\\BOOT, so only the entry
can start it. Each case checks the boot manager started Boot0000 from the
partition alone, HD(1,GPT,...)/<the file>, and the whole report: its file
path the entry's, its load options the optional data as efibootmgr stores
it, read as UCS-2 and drawn by the generation's serial terminal:
  ucs2   --unicode: the words as typed
  ascii  ASCII bytes, two to a UCS-2 unit: the low byte of each on a PC-ANSI
         or VT100 terminal ("fo fbom"), each unit itself on a UTF-8 one
         (CJK characters)
On x64 and aa64, each generation; one boot a case: the firmware starts
one entry a boot.

usage: test_boot_entry.py --list
       test_boot_entry.py NAME
"""
import os
import subprocess
import tempfile
from typing import Iterator, List, Tuple

import boot_cases
from support import disks, driver_runs, project, reports
from support.project import Machine

ENTRY_MACHINES = ("aa64", "x64")
TEXT = "from efibootmgr"
LABEL = "bootreport"
NUMBER = "0000"
# form: efibootmgr's arguments after the label, and the optional data it stores for them.
FORMS = {
    "ucs2": (["--unicode", TEXT], TEXT.encode("utf-16-le")),
    "ascii": ([TEXT], TEXT.encode("ascii")),
}
BOOT_ENTRY_VARS = str(project.TOOLS_DIR / "boot_entry_vars.py")


def test_name(key: str, generation: str, form: str) -> str:
    return "firmware.%s.%s.nx.boot_entry_%s" % (key, generation, form)


def all_cases() -> Iterator[Tuple[str, Machine, str, str]]:
    for key in ENTRY_MACHINES:
        machine = project.machine(key)
        for generation in machine.generations:
            for form in FORMS:
                yield test_name(key, generation, form), machine, generation, form


def loader(machine: Machine) -> str:
    return "\\EFI\\bootreport\\%s.efi" % machine.image


def expected_report(machine: Machine, generation: str, form: str, disk: str) -> List[str]:
    shown = reports.drawn(reports.load_option_units(FORMS[form][1]), machine.generations[generation].serial_terminal)
    return reports.expected_report(machine, generation, boot_cases.published_tables(machine, (), machine.tables),
                                   reports.disk_boot_device(machine, generation, disk), load_options=shown,
                                   file_path=loader(machine))


def boot_case(name: str, machine: Machine, generation: str, form: str, work: str) -> None:
    image = str(project.image_file(machine, edition="nx"))
    project.require_built([image])
    disk = os.path.join(work, "esp.img")
    disks.make_disk(disk, [(loader(machine).replace("\\", "/"), image)])
    vars_file = os.path.join(work, "vars.fd")
    command = [project.PYTHON, BOOT_ENTRY_VARS, "--arch", machine.key, "--firmware", generation, "--disk", disk,
               "--part", "1", "--loader", loader(machine), "--label", LABEL, "--number", NUMBER,
               "--out", vars_file] + FORMS[form][0]
    print("$ " + " ".join(command))
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL)
    booted = driver_runs.run_driver(name, machine.key, generation, "disk", ["--disk", disk, "--vars", vars_file], work)
    result = booted.result

    def say(message: str) -> None:
        project.fail("%s: %s" % (name, message), result.get("console", ""))

    runs = result.get("runs", [])
    if len(runs) != 1:
        say("the driver reported %d runs for one entry" % len(runs))
    got = runs[0]
    if booted.exit != 0 or got["status"] != 0:
        say("expected EFI_SUCCESS and exit 0, got exit %d, status %s" % (booted.exit, got["status_name"] or got["error"]))
    # The entry itself, not a fallback: started by its number, from the partition alone, the file it names.
    fields = disks.partition(disk)
    first, last = (int(fields[key].split()[0]) for key in ("First sector", "Last sector"))
    started = 'BdsDxe: starting Boot%s "%s" from HD(1,GPT,%s,0x%X,0x%X)/%s' % (
        NUMBER, LABEL, fields["Partition unique GUID"], first, last - first + 1, loader(machine))
    if started not in result["boot_manager"]:
        say("no line %r among the boot manager's %s" % (started, result["boot_manager"]))
    if got["image"] != loader(machine):
        say("the run's image is %r, not the entry's file" % got["image"])
    difference = reports.report_difference(expected_report(machine, generation, form, disk), got["report"])
    if difference:
        say(difference)


def main() -> None:
    name, (machine, generation, form) = project.chosen_case({name: rest for name, *rest in all_cases()})
    with tempfile.TemporaryDirectory(prefix="bootreport-entry-") as work:
        boot_case(name, machine, generation, form, work)
    print("PASS: " + name)


if __name__ == "__main__":
    main()
