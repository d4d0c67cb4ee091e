#!/usr/bin/python3
"""bootreport on the strict-NX builds, Debian 13's *.secboot.strictnx.fd (the
description's strict_nx_code: x64, aa64 and ia32 on 2025.02), through
tools/qemu_run.py --strict-nx, which boots them with their Secure Boot
code's options. They have no UEFI shell, so each case boots as removable
media or the disk, but one:
  nx_removable, nx_disk          the NX image (the disk: every machine's), Secure Boot
                                 off (the empty vars): the whole report, exact
  nx_signed_removable,           signed with a db key made at test time, PK, KEK and db
  nx_signed_disk                 enrolled offline: Secure Boot on, the whole report
  nx_unsigned_removable          the NX image as built, Secure Boot on: refused (Access Denied)
  classic_removable              the classic image, Secure Boot off: the whole report. Its one
                                 section is written (the saved references) and run, so the
                                 firmware protects nothing of it
  nx_write_probe_removable       the NX write probe (build/nx/write-probe/), which stores a
                                 byte of its own code back in place before the report, traced
                                 for its load address: where the firmware protects a directly
                                 booted image (its strict_nx_protects_code) the store faults, the exception
                                 dump's PC inside the probe's code section, in the function
                                 that stores; where it does not, the whole report, unprotected
  shell_mode                     the NX image in shell mode: the build has no shell, and the
                                 driver ends the run at the boot manager's words for that
No two cases boot the same QEMU command line, so each boots alone.

usage: test_strict_nx.py --list
       test_strict_nx.py NAME
"""

import os
import tempfile
from dataclasses import dataclass, replace
from typing import Any, Callable, Dict, Iterator, NoReturn, Optional, Tuple

import pefile

import boot_cases
from qemurun import edk2
from support import disks, driver_runs, holds, keys, project, reports
from support.elf_reader import Elf
from support.project import Machine

# The write probe's wrapper of AppMain: the store into its own code is in it.
STORING_FUNCTION = "__wrap_AppMain"
REFUSAL = "Access Denied"
REFUSED_EXIT = 3


@dataclass(frozen=True)
class Kind:
    mode: str
    image: str          # nx, classic, write_probe
    secure_boot: bool   # keys enrolled; the image signed unless refused
    refused: bool = False


CASES = {
    "nx_removable": Kind("removable", "nx", False),
    "nx_disk": Kind("disk", "nx", False),
    "nx_signed_removable": Kind("removable", "nx", True),
    "nx_signed_disk": Kind("disk", "nx", True),
    "nx_unsigned_removable": Kind("removable", "nx", True, refused=True),
    "classic_removable": Kind("removable", "classic", False),
    "nx_write_probe_removable": Kind("removable", "write_probe", False),
    "shell_mode": Kind("shell", "nx", False),
}


def test_name(key: str, generation: str, case: str) -> str:
    return "firmware.%s.%s.strict_nx.%s" % (key, generation, case)


def all_cases() -> Iterator[Tuple[str, Machine, str, str]]:
    for key, machine in sorted(project.machines().items()):
        for generation_name, generation in machine.generations.items():
            if generation.strict_nx_code:
                for case in CASES:
                    yield test_name(key, generation_name, case), machine, generation_name, case


def image_of(machine: Machine, kind: Kind) -> str:
    if kind.image == "write_probe":
        return str(project.write_probe_file(machine))
    return str(project.image_file(machine, edition=kind.image))


def boot_case(name: str, machine: Machine, generation_name: str, kind: Kind, work: str
              ) -> Tuple[driver_runs.DriverRun, Optional[str]]:
    generation = machine.generations[generation_name]
    image = image_of(machine, kind)
    files = disks.disk_files(edition="nx")
    project.require_built([image] + [file for _, file in files])
    arguments = ["--strict-nx"]
    if kind.secure_boot:
        key, cert = keys.new_key(work, "db")
        arguments += ["--secure-boot", keys.enrolled_vars(generation, cert, None, os.path.join(work, "vars.fd"))]
        if not kind.refused:
            image = keys.sign(key, cert, image, os.path.join(work, "signed.efi"))
            signed_dir = os.path.join(work, "signed")
            os.makedirs(signed_dir)
            files = [(file_name, keys.sign(key, cert, file, os.path.join(signed_dir, file_name)))
                     for file_name, file in files]
    if kind.image == "write_probe":
        memory = machine.memory_mib[0]
        arguments += ["--trace-entry", "0x%x..0x%x" % (machine.ram_base, machine.ram_base + (memory << 20) - 1)]
    disk_text = None
    if kind.mode == "disk":
        disk = os.path.join(work, "bootreport.img")
        disks.make_disk(disk, files)
        arguments += ["--disk", disk]
        disk_text = reports.disk_boot_device(machine, generation_name, disk)
    else:
        arguments += ["--image", image]
    return driver_runs.run_driver(name, machine.key, generation_name, kind.mode, arguments, work), disk_text


def code_section(efi: str) -> Tuple[int, int]:
    """The image's code section: its RVA and VirtualSize, from the PE section table."""
    pe = pefile.PE(efi, fast_load=True)
    text = [section for section in pe.sections if section.Name.rstrip(b"\0") == b".text"]
    return text[0].VirtualAddress, text[0].Misc_VirtualSize


def storing_function(elf: str) -> Tuple[int, int]:
    """Where the probe's store lies: its wrapper's link address (its RVA: the NX link is at 0) and size."""
    with open(elf, "rb") as f:
        symbol = next(s for s in Elf(f.read()).symbols if s.name == STORING_FUNCTION)
    return symbol.value, symbol.size


def check_fault(machine: Machine, run: Dict[str, Any], result: Dict[str, Any], code: int,
                say: Callable[[str], NoReturn]) -> None:
    """The store faulted: the dump's PC, less the load address the trace
    found, lies in the probe's code section and in the function that stores."""
    dump = result.get("exception")
    if dump is None or result.get("failure") != "exception" or code != 2:
        say("expected the store into the code section to fault (an exception dump, failure \"exception\", exit 2); "
            "got failure %r, exit %d, %s" % (result.get("failure"), code, run["status_name"] or run["error"]))
    if run["report"]:
        say("the probe wrote %r before its store" % run["report"])
    if len(run["entry_ran_at"]) != 1:
        say("expected one traced load address, found %s" % run["entry_ran_at"])
    base = run["entry_ran_at"][0]
    offset = dump["pc"] - base
    start, size = code_section(str(project.write_probe_file(machine)))
    function, function_size = storing_function(str(project.write_probe_file(machine, ".elf")))
    print("%s at 0x%X: the probe loaded at 0x%X, so 0x%X into it; .text 0x%X-0x%X, %s 0x%X-0x%X"
          % (dump["kind"], dump["pc"], base, offset, start, start + size, STORING_FUNCTION, function,
             function + function_size))
    if not start <= offset < start + size:
        say("the fault's PC 0x%X (0x%X into the probe) is outside its code section 0x%X-0x%X"
            % (dump["pc"], offset, start, start + size))
    if not function <= offset < function + function_size:
        say("the fault's PC is 0x%X into the probe, outside %s (0x%X-0x%X)"
            % (offset, STORING_FUNCTION, function, function + function_size))


def check_case(name: str, machine: Machine, generation_name: str, case: str, code: int, result: Dict[str, Any],
               disk_text: Optional[str]) -> None:
    kind = CASES[case]

    def say(message: str) -> NoReturn:
        project.fail("%s: %s" % (name, message), result.get("console", ""))

    if not result.get("strict_nx") or bool(result.get("secure_boot")) != kind.secure_boot:
        say("the driver booted strict_nx %r, secure_boot %r" % (result.get("strict_nx"), result.get("secure_boot")))
    runs = result.get("runs", [])
    if len(runs) != 1:
        say("the driver reported %d runs for one image" % len(runs))
    got = runs[0]
    if kind.mode == "shell":
        if (result.get("failure"), result.get("no_shell"), result.get("qemu_stopped"), code) != (
                "no shell", edk2.NOTHING_TO_BOOT, "no UEFI shell", 2):
            say("expected the run ended as firmware without a shell (failure \"no shell\", exit 2), got failure %r, "
                "no_shell %r, QEMU stopped for %r, exit %d" % (result.get("failure"), result.get("no_shell"),
                                                              result.get("qemu_stopped"), code))
        print("no shell: %s" % got["error"])
        return
    ours = [line for line in result["boot_manager"] if machine.drive in line and "failed to" in line]
    if kind.refused:
        if got["refused"] != REFUSAL or code != REFUSED_EXIT:
            say("expected refused %r and exit %d, got %r and exit %d (%s)"
                % (REFUSAL, REFUSED_EXIT, got["refused"], code, got["status_name"] or got["error"]))
        if not any(line.startswith("BdsDxe: failed to load ") and line.endswith(": " + REFUSAL) for line in ours):
            say("no \"failed to load ...: %s\" line for our drive: %s" % (REFUSAL, ours))
        return
    if kind.image == "write_probe":
        protects = machine.generations[generation_name].strict_nx_protects_code
        if protects is None:
            say("machines/%s.mk does not say whether this build protects a directly booted image "
                "(%s.%s.strict_nx_protects_code): measure it" % (machine.key, machine.key, generation_name))
        if protects:
            check_fault(machine, got, result, code, say)
            return
        print("unprotected: the probe, loaded at %s, stored into its own code and went on"
              % ", ".join("0x%X" % address for address in got["entry_ran_at"]))
    if result.get("exception"):
        say("an exception dump: %s" % result["exception"])
    if got["refused"] is not None or code != 0 or got["status"] != 0:
        say("expected EFI_SUCCESS and exit 0, got exit %d, refused %r, status %s"
            % (code, got["refused"], got["status_name"] or got["error"]))
    if ours:
        say("boot manager reported: " + ours[0])
    row = replace(boot_cases.machine_cases(machine, generation_name)[0], name=case, mode=kind.mode, args="")
    boot_device = disk_text if kind.mode == "disk" else reports.fat_boot_device(machine, generation_name)
    difference = reports.report_difference(boot_cases.expected_report(row, boot_device), got["report"])
    if difference:
        say(difference)
    # The NX image (the write probe is one) holds until the driver's key; the classic image does not.
    problem = holds.hold_problem(got, result["console"], kind.image != "classic")
    if problem:
        say(problem)


def main() -> None:
    name, (machine, generation_name, case) = project.chosen_case({name: (machine, generation, case) for name, machine, generation, case in all_cases()})
    with tempfile.TemporaryDirectory(prefix="bootreport-strict-nx-") as work:
        booted, disk_text = boot_case(name, machine, generation_name, CASES[case], work)
    check_case(name, machine, generation_name, case, booted.exit, booted.result, disk_text)
    print("PASS: " + name)


if __name__ == "__main__":
    main()
