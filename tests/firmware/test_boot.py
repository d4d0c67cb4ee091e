#!/usr/bin/python3
"""bootreport booted on EDK2 in QEMU through tools/qemu_run.py (as a user
would, with no stdin), each case checked line by line: the whole report
and the status, and what the boot manager said.

The cases come from the machine description (machines/<key>.mk): on every
machine and EDK2 generation, the shell with arguments, the second of its
cpus, the high-memory boot where it has one (its memory, -M options and
tables; the address the image ran at, from QEMU's log of the code it
translated, where the description names one, and the same address wherever
README.md or HACKING.md states one for that boot), every character the shell
would read in the arguments, the boot manager starting \\EFI\\BOOT\\<removable>,
the one disk image holding every machine's file, and a broken copy through
the shell and the boot manager. Where the machine's QEMU offers ACPI that
changes what the firmware publishes (the description's acpi_tables; QEMU
10's RISC-V virt, not QEMU 7.2's), the cases expect those tables, and one
more shell case boots with acpi=off. What EDK2 passes and prints was observed on
Debian's qemu-efi-arm, qemu-efi-aarch64 and ovmf, 2022.11 and 2025.02:
  - the shell passes its command line verbatim as load options, image name
    first (quotes and repeated spaces kept), once the driver has escaped
    what the shell reads in a script line;
  - the boot manager passes no load options to \\EFI\\BOOT\\<removable>;
  - the configuration tables appear in the firmware's order (the
    description's tables field);
  - QEMU's FAT directory drive is an MBR disk with a fixed signature;
  - 2025.02 leaves the partition's start and size out of HD() (the
    generation's partition_text), honouring the image's DisplayOnly;
  - the NX image holds its report where the boot manager starts it
    (removable, disk), its line right after the report, until the driver's
    key, and then the firmware goes on as after the classic image; where
    the shell starts it, it does not hold.
Shell cases with the same QEMU command line share one boot: its script runs
them in order, and a fixture test boots once and leaves the result for each
case's own test.

The cases are made in boot_cases.py.
usage: test_boot.py --list
       test_boot.py NAME --results DIR   (a case, or a shared boot)
"""

import argparse
import json
import os
import shutil
import struct
import tempfile
from typing import Any, Callable, Dict

import pefile

import load_address_figures
from boot_cases import BROKEN_NAME, Boot, Case, all_boots, expected_report, qemu_offers_acpi
from support import disks, driver_runs, holds, project, reports
from support.elf_reader import Elf


def run_boot(boot: Boot, work: str) -> Dict[str, Any]:
    """Boot once through the driver: its exit code, its JSON result and,
    in disk mode, the boot device text the disk must give."""
    first = boot.cases[0]
    machine = project.machine(first.arch)
    efi, elf = str(project.image_file(machine, ".efi")), str(project.image_file(machine, ".elf"))
    disk_files = disks.disk_files(edition=first.edition)
    project.require_built([efi, elf] + [str(project.image_file(machine, edition=case.edition)) for case in boot.cases]
                          + [file for _, file in disk_files])
    arguments = ["--cpu", first.cpu, "--memory", str(first.memory)]
    if first.machine_options:
        arguments += ["--machine-options", ",".join(first.machine_options)]
    if first.loaded_at_or_above is not None:
        arguments += ["--trace-entry", "0x%x..0x%x" % (first.loaded_at_or_above,
                                                       machine.ram_base + (first.memory << 20) - 1)]
    disk_text = None
    if first.mode == "disk":
        disk = os.path.join(work, "bootreport.img")
        disks.make_disk(disk, disk_files)
        check_edition(first, disks.boot_file(disk, machine.removable))
        arguments += ["--disk", disk]
        disk_text = reports.disk_boot_device(machine, first.generation, disk)
    for number, case in enumerate(boot.cases if first.mode != "disk" else ()):
        image = str(project.image_file(machine, edition=case.edition))
        if case.broken:
            image = os.path.join(work, BROKEN_NAME)
            if not os.path.exists(image):
                break_relocations(efi, elf, image)
        elif case.copy_name:
            copy = os.path.join(work, case.copy_name)
            shutil.copyfile(image, copy)
            image = copy
        if not case.broken:
            with open(image, "rb") as f:
                check_edition(case, f.read())
        arguments += ["--image", image, "--args", case.args] if number == 0 else ["--then", image, case.args]
    if machine.acpi_tables and not first.broken:
        offers = qemu_offers_acpi(machine.qemu, machine.qemu_machine)
        print("%s -M %s,help lists %s%s: the report must show %s" % (
            machine.qemu, machine.qemu_machine, "an acpi property" if offers else "no acpi property",
            ", off here" if offers and "acpi=off" in first.machine_options else "",
            ", ".join(reports.TABLE_LINES[kind] for kind in first.tables) or "no table"))
    booted = driver_runs.run_driver(boot.name, first.arch, first.generation, first.mode, arguments, work)
    return {"exit": booted.exit, "result": booted.result, "disk_text": disk_text}


# The edition an image file is of, by its section alignment: the classic
# layout's sections lie at 0x200 steps, the NX one's a page apart.
EDITION_ALIGNMENT = {"classic": 0x200, "nx": 0x1000}


def check_edition(case: Case, image: bytes) -> None:
    """The file the case boots is of its edition, read from its own PE header."""
    alignment = pefile.PE(data=image, fast_load=True).OPTIONAL_HEADER.SectionAlignment
    if alignment != EDITION_ALIGNMENT[case.edition]:
        project.fail("%s: it would boot an image with SectionAlignment 0x%X, not the %s edition's 0x%X"
                     % (case.test_name, alignment, case.edition, EDITION_ALIGNMENT[case.edition]))


def check_load_address(case: Case, run: dict, say: Callable[[str], None]) -> None:
    """The image ran where the case says: QEMU translated its entry code at
    one load address only, in the range from the case's bound to the end of
    RAM. Code is logged as it is translated, before it runs, so the record
    is there whatever the firmware does with the pages after Exit."""
    addresses = run.get("entry_ran_at", [])
    print("the entry was translated at: " + (", ".join("0x%08X" % a for a in addresses) or "nowhere in the range"))
    if len(addresses) != 1:
        say("expected the entry translated at one load address at or above 0x%08X, found %d"
            % (case.loaded_at_or_above, len(addresses)))
    if addresses[0] < case.loaded_at_or_above:
        say("the image ran at 0x%08X, below 0x%08X" % (addresses[0], case.loaded_at_or_above))
    # What README.md and HACKING.md state for this very boot, on this QEMU release, must be what ran.
    qemu = load_address_figures.qemu_release(project.machine(case.arch).qemu)
    figures = load_address_figures.figures_for(case.arch, case.generation, case.mode, case.memory,
                                               case.machine_options, qemu, case.edition)
    if not figures:
        print("no figure in README.md or HACKING.md for this boot on QEMU %s" % qemu)
    for figure in figures:
        print("%s states 0x%08X for QEMU %s" % (figure.where, figure.address, qemu))
        if figure.address != addresses[0]:
            say("%s states 0x%08X for this boot, but the image ran at 0x%08X" % (figure.where, figure.address,
                                                                                addresses[0]))


def break_relocations(efi: str, elf: str, out: str) -> None:
    """Copy the image with a relocation table and no entry size in its
    dynamic section: DT_REL (DT_RELA on 64-bit) added where the link wrote
    none; where it wrote an empty table with its entry size (RISC-V), that
    entry size made 0."""
    with open(elf, "rb") as f:
        parsed = Elf(f.read())
    dynamic = parsed.section(".dynamic")
    # Elf32_Dyn with DT_REL and DT_RELENT, or Elf64_Dyn with DT_RELA and DT_RELAENT.
    entry, table_tag, entry_size_tag = ("<II", 17, 19) if parsed.elf_class == 1 else ("<QQ", 7, 9)
    step = struct.calcsize(entry)
    with open(efi, "rb") as f:
        image = bytearray(f.read())
    # Linked at 0 and flattened: the link address is the file offset.
    addr, size = dynamic.addr, dynamic.size
    tags = [struct.unpack_from(entry, image, addr + step * i) for i in range(size // step)]
    first_null = next(i for i, (tag, _) in enumerate(tags) if tag == 0)
    written = [tag for tag, _ in tags[:first_null]]
    if entry_size_tag in written:
        at = written.index(entry_size_tag)
        struct.pack_into(entry, image, addr + step * at, entry_size_tag, 0)
    if table_tag not in written:
        if first_null + 1 >= len(tags):
            project.fail("no room in the dynamic section for one more tag")
        struct.pack_into(entry, image, addr + step * first_null, table_tag, 0x100)
    with open(out, "wb") as f:
        f.write(image)


def check_case(case: Case, boot: Boot, booted: Dict[str, Any]) -> None:
    """The case's own run in the boot's result, checked in full."""
    result, code = booted["result"], booted["exit"]
    number = boot.cases.index(case)
    where = "%s (run %d of %d in %s)" % (case.test_name, number + 1, len(boot.cases), boot.name) \
        if boot.shared else case.test_name

    def say(message: str) -> None:
        project.fail("%s: %s" % (where, message), result.get("console", ""))

    machine = project.machine(case.arch)
    runs = result.get("runs", [])
    if len(runs) != len(boot.cases):
        say("the driver reported %d runs for %d images" % (len(runs), len(boot.cases)))
    run = runs[number]
    if boot.shared:
        # The boot's own test printed the whole run; this is the case's part of it.
        print("%s: %s" % (where, " ".join(filter(None, (run["image"], run["args"])))))
        print("\n".join(run["report"] or ["(no report)"]))
        print("status: %s" % (run["status_name"] or run["error"]))
    if run["status"] is None:
        say("no status: %s" % run["error"])
    # The driver's exit status sums up every run: 1 if one did not succeed.
    summed = 0 if all(r["status"] == 0 for r in runs) else 1
    if code != summed:
        say("qemu_run exit %d for the statuses %s; expected %d" % (code, [r["status"] for r in runs], summed))
    if case.broken:
        if run["report"]:
            say("a failed self-relocation wrote %r" % run["report"])
        expected = (1 << (machine.uintn_bits - 1)) | 1  # EFI_LOAD_ERROR
        if case.mode == "shell" and machine.uintn_bits > 32:
            # The shell cut the status to its low 32 bits; the driver must say so.
            expected &= 0xFFFFFFFF
            if run.get("status_low_32_of") != machine.uintn_bits:
                say("the driver did not mark %lasterror% as the low 32 bits of a 64-bit status")
        if run["status"] != expected:
            say("status 0x%X; expected 0x%X" % (run["status"], expected))
        if case.mode != "shell" and not any("failed to start" in line and line.endswith(": Load Error")
                                            for line in result["boot_manager"]):
            say("no \"failed to start ...: Load Error\" line")
        return
    boot_device = booted["disk_text"] if case.mode == "disk" else reports.fat_boot_device(machine, case.generation)
    difference = reports.report_difference(expected_report(case, boot_device), run["report"])
    if difference:
        say(difference)
    # The NX image holds where the boot manager started it, and the driver's key ends it; a shell keeps its screen.
    problem = holds.hold_problem(run, result["console"], case.edition == "nx" and case.mode != "shell")
    if problem:
        say(problem)
    if run["status"] != 0:
        say("status 0x%X; expected EFI_SUCCESS" % run["status"])
    if case.mode != "shell":
        failed = [line for line in result["boot_manager"] if "failed to start" in line]
        if failed:
            say("boot manager reported: " + failed[0])
        # Proof of success on this path: the boot manager went on to its menu
        # (where it prints no line for that, its front page came after the report).
        front_page = machine.generations[case.generation].front_page
        if front_page:
            console = result["console"]
            if front_page not in console[console.rfind("File path: "):]:
                say("the boot manager did not go on to its front page after the image")
        elif not any('loading Boot0000 "UiApp"' in line for line in result["boot_manager"]):
            say("the boot manager did not go on to UiApp after the image")
    if case.loaded_at_or_above is not None:
        check_load_address(case, run, say)


def result_file(results: str, boot: Boot) -> str:
    return os.path.join(results, boot.name + ".json")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("name", nargs="?", help="a case's or a shared boot's test name")
    parser.add_argument("--list", action="store_true",
                        help="print each test: \"boot NAME\" for a shared boot, \"case NAME [BOOT]\" for a case")
    parser.add_argument("--results", help="where shared boots leave their results for their cases")
    opts = parser.parse_args()
    boots = all_boots()
    if opts.list:
        for boot in boots:
            if boot.shared:
                print("boot %s" % boot.name)
            for case in boot.cases:
                print("case %s%s" % (case.test_name, " " + boot.name if boot.shared else ""))
        return
    if not opts.name:
        parser.error("NAME is needed unless --list")
    shared = {boot.name: boot for boot in boots if boot.shared}
    if opts.name in shared:
        boot = shared[opts.name]
        if not opts.results:
            parser.error("a shared boot needs --results")
        os.makedirs(opts.results, exist_ok=True)
        out = result_file(opts.results, boot)
        if os.path.exists(out):
            os.remove(out)
        with tempfile.TemporaryDirectory(prefix="bootreport-fw-") as work:
            booted = run_boot(boot, work)
        with open(out, "w") as f:
            json.dump(booted, f, indent=2)
        # Whatever the runs gave, each case's own test judges its run.
        print("booted %d cases: %s" % (len(boot.cases), ", ".join(case.test_name for case in boot.cases)))
        return
    found = [(case, boot) for boot in boots for case in boot.cases if case.test_name == opts.name]
    if not found:
        parser.error("no case %s (see --list)" % opts.name)
    case, boot = found[0]
    if boot.shared:
        if not opts.results or not os.path.exists(result_file(opts.results, boot)):
            project.fail("%s: its boot %s left no result in %s (ctest runs that boot first, as this test's fixture)"
                         % (case.test_name, boot.name, opts.results))
        with open(result_file(opts.results, boot)) as f:
            check_case(case, boot, json.load(f))
    else:
        with tempfile.TemporaryDirectory(prefix="bootreport-fw-") as work:
            check_case(case, boot, run_boot(boot, work))
    print("PASS: " + case.test_name)


if __name__ == "__main__":
    main()
