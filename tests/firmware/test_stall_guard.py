#!/usr/bin/python3
"""tools/qemu_run.py's stall guard against a QEMU stand-in that stalls on cue:
a nudge through the monitor, a new boot when the nudge brings nothing, and
every use printed and counted; a boot that never stalls is never nudged.
A KVM that cannot run the guest (as on a nested host) brings a boot under
TCG at once, neither a nudge nor a boot again.
usage: test_stall_guard.py --list
       test_stall_guard.py CASE --efi FILE   (the 32-bit ARM image: the stand-in prints its boot)
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU_RUN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "qemu_run.py")
STAND_IN = os.path.join(HERE, "stalling_qemu.py")
# Long enough that a slow start on a loaded host is not taken for a stall.
SILENCE = "3"

NUDGED = "qemu_run: stall guard: no console output for"
WENT_ON = "qemu_run: stall guard: the console went on"
AGAIN = "qemu_run: stall guard: still no console output after the nudge; booting again"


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


CASES = [
    Case("no_stall", "ok", 0, 0, 0),
    Case("nudge_ends_it", "until-nudge", 0, 1, 0, (NUDGED, WENT_ON)),
    Case("new_boot_ends_it", "dead,ok", 0, 1, 1, (NUDGED, AGAIN + " (boot 2 of at most 3)"), starts=2),
    Case("stalls_every_boot", "dead,dead,dead", 2, 3, 3,
         (AGAIN + " (boot 3 of at most 3)", "qemu_run: the boot stalled: no console output"), starts=3),
    Case("kvm_cannot_run", "kvm-error", 0, 0, 0,
         ("qemu_run: KVM cannot run this guest (KVM internal error. Suberror: 1); booting again under TCG",
          ", TCG (KVM failed);"), starts=2, options=("--accel", "kvm")),
]


def check(case, efi, work):
    out = os.path.join(work, "result.json")
    env = dict(os.environ, FAKE_QEMU_PLAN=case.plan, FAKE_QEMU_BOOTS=os.path.join(work, "boots"))
    command = ["/usr/bin/python3", QEMU_RUN, "--arch", "arm", "--mode", "removable", "--image", efi,
               "--qemu", STAND_IN, "--stall-seconds", SILENCE, "--timeout", "30", "--json", out, *case.options]
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, env=env, timeout=60)
    with open(out) as f:
        result = json.load(f)
    problems = []
    if proc.returncode != case.exit:
        problems.append("exit %d, expected %d" % (proc.returncode, case.exit))
    if (result["nudges"], result["stalled_boots"]) != (case.nudges, case.boots_again):
        problems.append("%d nudges and %d boots again, expected %d and %d"
                        % (result["nudges"], result["stalled_boots"], case.nudges, case.boots_again))
    with open(os.path.join(work, "boots")) as f:
        starts = int(f.read())
    if starts != case.starts:
        problems.append("QEMU started %d times, expected %d" % (starts, case.starts))
    for line in case.lines:
        if line not in proc.stdout:
            problems.append("no line %r" % line)
    # A guard that acts says so: as many nudge lines as nudges counted.
    if proc.stdout.count(NUDGED) != case.nudges:
        problems.append("%d nudge lines for %d nudges" % (proc.stdout.count(NUDGED), case.nudges))
    if problems:
        print("FAIL: %s: %s\n---- driver output ----\n%s" % (case.name, "; ".join(problems), proc.stdout))
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?", choices=[case.name for case in CASES])
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--efi")
    opts = parser.parse_args()
    if opts.list:
        print("\n".join(case.name for case in CASES))
        return
    if not opts.case or not opts.efi:
        parser.error("CASE and --efi are needed unless --list")
    with tempfile.TemporaryDirectory(prefix="bootreport-guard-") as work:
        check(next(case for case in CASES if case.name == opts.case), opts.efi, work)
    print("PASS: stall guard, " + opts.case)


if __name__ == "__main__":
    main()
