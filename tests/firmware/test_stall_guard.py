#!/usr/bin/python3
"""tools/qemu_run.py's stall guard against a QEMU stand-in that stalls on cue:
a nudge through the monitor, a new boot when the nudge brings nothing, and
every use printed and counted; a boot that never stalls is never nudged.
A KVM that cannot run the guest (as on a nested host), refuses its SMM
machine or does not start brings a boot under TCG at once, neither a nudge
nor a boot again, and one line says which accelerator ran and why. The
shell's Script Error Status ends a run at once, with the shell's words:
read from a captured console, and once on real firmware; so do an EDK2
exception dump (once whole, or once the console is quiet after a dump cut
short: no nudge comes) and, in shell mode, firmware that has no shell, each
with its own failure, from captured consoles. The NX image's hold: the
driver sends its key once the line is whole where the boot manager started
the image, none with --no-key or in the shell (where the image must not
hold), and the hold's silence is no stall. Every case checks
the JSON's failure and QEMU's end, and that standard output holds the
report only.
usage: test_stall_guard.py --list
       test_stall_guard.py CASE   (on the 32-bit ARM image: the stand-in prints its boot)
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

from qemurun import pe_file
from support import project

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "stalling_qemu.py")
CONSOLES = str(project.SOURCE_DIR / "tests" / "driver" / "consoles")
# Long enough that a slow start on a loaded host is not taken for a stall.
SILENCE = "3"

NUDGED = "qemu_run: stall guard: no console output for"
WENT_ON = "qemu_run: stall guard: the console went on"
AGAIN = "qemu_run: stall guard: still no console output after the nudge; booting again"
OVER = {"failure": None, "exit_status": 0, "qemu_exit": None, "qemu_stopped": "the run was over"}
# The PE optional header's Subsystem: 1 (native) is no EFI image, so the
# shell's LoadImage answers Unsupported although every check before the boot passes.
SUBSYSTEM_AT = 68
NATIVE = 1


@dataclass(frozen=True)
class Case:
    name: str
    plan: str                    # the stand-in's behaviour, boot by boot
    exit: int                    # the driver's exit status
    nudges: int
    boots_again: int
    lines: Tuple[str, ...] = ()  # what the driver's output must hold
    starts: int = 1              # QEMU starts the case must take
    options: Tuple[str, ...] = ()
    result: Tuple[Tuple[str, Any], ...] = tuple(OVER.items())  # JSON fields and their values
    absent: Tuple[str, ...] = ()  # what the driver's output must not hold
    console: Optional[str] = None  # the captured console the stand-in prints
    console_until: Optional[str] = None  # ... up to this text
    real: bool = False           # booted on real firmware, the image made no EFI image
    # The hold: what the stand-in got as its key ("" none) in at most
    # hold_seconds, and whether the run is read as held.
    keys: Optional[bytes] = None
    hold_seconds: float = 10.0


KVM_LINE = "qemu_run: TCG: KVM cannot run this guest (%s); booting again under TCG"
CASES = [
    Case("no_stall", "ok", 0, 0, 0),
    Case("nudge_ends_it", "until-nudge", 0, 1, 0, (NUDGED, WENT_ON)),
    Case("new_boot_ends_it", "dead,ok", 0, 1, 1, (NUDGED, AGAIN + " (boot 2 of at most 3)"), starts=2),
    Case("stalls_every_boot", "dead,dead,dead", 2, 3, 3,
         (AGAIN + " (boot 3 of at most 3)", "qemu_run: the boot stalled: no console output"), starts=3,
         result=(("failure", "stall"), ("exit_status", 2), ("qemu_exit", None), ("qemu_stopped", "stall"))),
    Case("kvm_cannot_run", "kvm-error", 0, 0, 0,
         (KVM_LINE % "KVM internal error. Suberror: 1", ", TCG (KVM failed);"), starts=2, options=("--accel", "kvm"),
         result=tuple(OVER.items()) + (("accelerator", "tcg"), ("kvm_failed", "KVM internal error. Suberror: 1"))),
    # QEMU refuses an SMM machine under this KVM at once (exit code 1): booted again, never a failed run.
    Case("kvm_refuses_smm", "kvm-no-smm", 0, 0, 0,
         (KVM_LINE % "System Management Mode not supported by this hypervisor", ", TCG (KVM failed);"),
         starts=2, options=("--accel", "kvm", "--machine-options", "smm=on"),
         result=tuple(OVER.items()) + (("accelerator", "tcg"),), absent=("QEMU did not start",)),
    # KVM does not open: QEMU goes on under TCG by itself, and the line says so.
    Case("kvm_does_not_start", "kvm-no-access", 0, 0, 0,
         ("qemu_run: TCG: KVM did not start (Permission denied); QEMU went on under TCG", ", TCG (KVM failed);"),
         options=("--accel", "kvm"), result=tuple(OVER.items()) + (("accelerator", "tcg"),)),
    Case("kvm_runs", "kvm-ok", 0, 0, 0, ("qemu_run: KVM: asked for with --accel kvm", ", KVM;"),
         options=("--accel", "kvm"), result=tuple(OVER.items()) + (("accelerator", "kvm"), ("kvm_failed", None)),
         absent=("TCG",)),
    # QEMU's own message, once, and nothing about a report.
    Case("qemu_does_not_start", "no-start", 2, 0, 0,
         ("qemu_run: QEMU did not start (exit code 1): qemu-system-arm: mach-virt: CPU type cortex-a9-arm-cpu "
          "not supported",), absent=("the image wrote no report", "QEMU wrote nothing"),
         result=(("failure", "qemu"), ("exit_status", 2), ("qemu_exit", 1), ("qemu_stopped", None))),
    # The driver stopped QEMU: its exit code is no news, and the JSON says why instead.
    Case("timeout_names_it", "dead", 2, 0, 0, ("qemu_run: timed out after 2 s; the driver stopped QEMU",),
         options=("--timeout", "2", "--stall-seconds", "30"),
         result=(("failure", "timeout"), ("exit_status", 2), ("qemu_exit", None), ("qemu_stopped", "timeout"))),
    Case("script_error_ends_the_run", "console", 2, 0, 0,
         ("qemu_run: the shell could not run the image: Script Error Status: Unsupported (line number 4)",),
         options=("--mode", "shell"), console="arm-shell-unsupported.console",
         result=(("failure", "no status"), ("exit_status", 2), ("qemu_exit", None),
                 ("qemu_stopped", "the run was over"))),
    Case("exception_dump_ends_the_run", "console", 2, 0, 0,
         ("qemu_run: an exception dump ended the run: Undefined OpCode Exception at PC 0x4F38D000",),
         console="arm-2025.02-undefined-instruction-removable.console",
         result=(("failure", "exception"), ("exit_status", 2), ("qemu_exit", None), ("qemu_stopped", "exception dump"),
                 ("exception", {"kind": "Undefined OpCode Exception", "pc": 0x4F38D000, "addresses": {"PC": 0x4F38D000}}))),
    # The dump without its last line: over once the console stays quiet, long before a nudge.
    Case("cut_exception_dump_ends_when_quiet", "console", 2, 0, 0,
         ("qemu_run: an exception dump ended the run: X64 Exception Type - 06(#UD - Invalid Opcode) at RIP 0xE023000 "
          "(CR2 0x0)",), console="x64-2025.02-undefined-instruction-removable.console", console_until="!!!! Find image",
         result=(("failure", "exception"), ("exit_status", 2), ("qemu_stopped", "exception dump"))),
    Case("no_shell_ends_the_run", "console", 2, 0, 0,
         ("qemu_run: the firmware has no UEFI shell: its boot manager found nothing to boot (BdsDxe: No bootable "
          "option or device was found.)",), options=("--mode", "shell"), console="aa64-2025.02-strict-nx-shell.console",
         result=(("failure", "no shell"), ("exit_status", 2), ("qemu_exit", None), ("qemu_stopped", "no UEFI shell"),
                 ("no_shell", "BdsDxe: No bootable option or device was found."))),
    # The key once the hold's line is whole: the run then ends at once.
    Case("hold_key_sent", "hold", 0, 0, 0, ("qemu_run: the image held its report",
                                             "until a key: the driver sent a space 0.0 s after the line"),
         console="arm-2025.02-nx-held-removable.console", keys=b" "),
    # No key: the image's wait is silence the guard leaves alone, far past --stall-seconds.
    Case("hold_without_a_key", "hold", 0, 0, 0, ("the driver sent none (--no-key), so it waited its 30 s",),
         options=("--no-key", "--stall-seconds", "1"), console="arm-2025.02-nx-held-removable.console", keys=b"",
         hold_seconds=4.0),
    # A shell keeps its screen: no key there; an image that holds anyway is told.
    Case("hold_in_the_shell", "hold", 0, 0, 0, ("which it must not do when a shell started it",),
         options=("--mode", "shell", "--stall-seconds", "1"), console="x64-nx-held-in-shell.console", keys=b"",
         hold_seconds=3.0),
    Case("script_error_on_real_firmware", "", 2, 0, 0,
         ("qemu_run: the shell could not run the image: Script Error Status: Unsupported (line number",),
         options=("--mode", "shell", "--stall-seconds", "15", "--timeout", "60"), real=True,
         result=(("failure", "no status"), ("exit_status", 2), ("boots", 1), ("stalled_boots", 0))),
]


def not_an_efi_image(efi: str, out: str) -> str:
    with open(efi, "rb") as f:
        image = bytearray(f.read())
    struct.pack_into("<H", image, pe_file.read_headers(bytes(image)).optional_header + SUBSYSTEM_AT, NATIVE)
    with open(out, "wb") as f:
        f.write(image)
    return out


def check(case: Case, efi: str, work: str) -> None:
    out = os.path.join(work, "result.json")
    env = dict(os.environ, FAKE_QEMU_PLAN=case.plan, FAKE_QEMU_BOOTS=os.path.join(work, "boots"))
    if case.console:
        env["FAKE_QEMU_CONSOLE"] = os.path.join(CONSOLES, case.console)
    if case.console_until:
        env["FAKE_QEMU_CONSOLE_UNTIL"] = case.console_until
    keys_file = os.path.join(work, "keys")
    env.update(FAKE_QEMU_KEYS=keys_file, FAKE_QEMU_HOLD=str(case.hold_seconds))
    image = not_an_efi_image(efi, os.path.join(work, "native.efi")) if case.real else efi
    command = [project.PYTHON, str(project.QEMU_RUN), "--arch", "arm", "--mode", "removable", "--image", image,
               "--stall-seconds", SILENCE, "--timeout", "30", "--json", out, *case.options]
    if not case.real:
        command += ["--qemu", STAND_IN]
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env, timeout=90)
    output = proc.stderr + proc.stdout
    with open(out) as f:
        result: Dict[str, Any] = json.load(f)
    problems: List[str] = []
    if proc.returncode != case.exit:
        problems.append("exit %d, expected %d" % (proc.returncode, case.exit))
    if (result["nudges"], result["stalled_boots"]) != (case.nudges, case.boots_again):
        problems.append("%d nudges and %d boots again, expected %d and %d"
                        % (result["nudges"], result["stalled_boots"], case.nudges, case.boots_again))
    for name, value in case.result:
        if result.get(name) != value:
            problems.append("JSON %s is %r, expected %r" % (name, result.get(name), value))
    if not case.real:
        with open(os.path.join(work, "boots")) as f:
            starts = int(f.read())
        if starts != case.starts:
            problems.append("QEMU started %d times, expected %d" % (starts, case.starts))
    for line in case.lines:
        # Once: a QEMU that would not start is said once, not again for each run.
        if output.count(line) != 1:
            problems.append("%d lines %r, expected one" % (output.count(line), line))
    for words in case.absent:
        if words in output:
            problems.append("the output holds %r" % words)
    if case.keys is not None:
        with open(keys_file, "rb") as f:
            got = f.read()
        if got != case.keys:
            problems.append("the console got %r as the hold's key, expected %r" % (got, case.keys))
        run = result["runs"][0]
        if not run["held"] or (run["seconds_to_key"] is not None) != bool(case.keys):
            problems.append("the run reads as held %r, its key at %r" % (run["held"], run["seconds_to_key"]))
    # A guard that acts says so: as many nudge lines as nudges counted.
    if output.count(NUDGED) != case.nudges:
        problems.append("%d nudge lines for %d nudges" % (output.count(NUDGED), case.nudges))
    # make run > report.txt keeps the report alone: the driver's own lines go to stderr.
    if any(line.startswith("qemu_run:") for line in proc.stdout.splitlines()):
        problems.append("a driver line on standard output")
    if case.exit == 0 and not proc.stdout.startswith("Hello, world!\n"):
        problems.append("standard output does not start with the report")
    if problems:
        print("FAIL: %s: %s\n---- driver output ----\n%s---- on standard output ----\n%s"
              % (case.name, "; ".join(problems), proc.stderr, proc.stdout))
        sys.exit(1)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?", choices=[case.name for case in CASES])
    parser.add_argument("--list", action="store_true", help="print the case names")
    opts = parser.parse_args()
    if opts.list:
        print("\n".join(case.name for case in CASES))
        return
    if not opts.case:
        parser.error("CASE is needed unless --list")
    efi = str(project.image_file(project.machine("arm")))
    project.require_built([efi])
    with tempfile.TemporaryDirectory(prefix="bootreport-guard-") as work:
        check(next(case for case in CASES if case.name == opts.case), efi, work)
    print("PASS: stall guard, " + opts.case)


if __name__ == "__main__":
    main()
