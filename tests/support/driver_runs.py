"""A boot on real firmware through the driver, as a user runs it: no
stdin, under TCG always (a test must not depend on KVM), its --json
result read back and its stall guard counts left for make test."""
import json
import os
import subprocess
from dataclasses import dataclass
from typing import Any, Dict, List

from support import project, summaries

# The driver's whole run, its stall guard's nudges and boots again included.
BOOT_TIMEOUT = 60


@dataclass
class DriverRun:
    exit: int                 # the driver's exit status
    result: Dict[str, Any]    # what it wrote with --json


def run_driver(test: str, arch: str, generation: str, mode: str, arguments: List[str], work: str) -> DriverRun:
    """Boots through tools/qemu_run.py with those further arguments; the
    output is printed, a run that wrote no result ends the test."""
    out = os.path.join(work, "result.json")
    command = [project.PYTHON, str(project.QEMU_RUN), "--arch", arch, "--firmware", generation, "--accel", "tcg",
               "--mode", mode, "--timeout", str(BOOT_TIMEOUT), "--json", out] + arguments
    print("$ " + " ".join(command))
    # A few seconds past the driver's own timeout, to stop QEMU.
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=BOOT_TIMEOUT + 30)
    print(proc.stdout, end="")
    if not os.path.exists(out):
        project.fail("qemu_run.py wrote no result (exit %d)" % proc.returncode)
    with open(out) as f:
        result = json.load(f)
    summaries.record_stall_guard(test, result)
    return DriverRun(proc.returncode, result)
