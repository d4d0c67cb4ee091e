#!/usr/bin/python3
"""What make test prints after ctest's summary, from the files the tests
leave under BOOTREPORT_SUMMARIES (build/host/summaries, which make test
empties first): each firmware boot's stall guard counts, added up
(stall_guard/<test>.json, written by the boot), and each machine's random
worlds with the seed to replay them (fuzz/<key>.json, and
fuzz/<key>.nx.json for the NX image's, written by bootreport_fuzz --summary). A file is named for its test, so a test run
twice counts once.
usage: summaries.py FOLDER   (prints the lines; none for what did not run)
"""
import json
import os
import sys
from pathlib import Path
from typing import Any, Dict, List

STALL_GUARD = "stall_guard"
FUZZ = "fuzz"


def record_stall_guard(test: str, result: Dict[str, Any]) -> None:
    """Prints a boot's stall guard counts from the driver's JSON result and,
    under make test, leaves them for the sum."""
    nudges, again = result.get("nudges", 0), result.get("stalled_boots", 0)
    print("stall guard: %d nudges, %d boots again" % (nudges, again))
    folder = os.environ.get("BOOTREPORT_SUMMARIES")
    if folder:
        path = Path(folder) / STALL_GUARD / (test + ".json")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"nudges": nudges, "boots_again": again}) + "\n")


def records(folder: Path, kind: str) -> List[Dict[str, Any]]:
    return [json.loads(path.read_text()) for path in sorted((folder / kind).glob("*.json"))]


def fuzz_lines(folder: Path) -> List[str]:
    lines = []
    for run in records(folder, FUZZ):
        rate = run["worlds"] / run["seconds"] if run["seconds"] > 0 else 0.0
        # The classic image's runs as before; another edition's named beside the machine.
        edition = run.get("edition", "classic")
        shown = run["arch"] if edition == "classic" else "%s %s" % (run["arch"], edition)
        replay = "ARCH=%s" % run["arch"] + ("" if edition == "classic" else " EDITION=%s" % edition)
        lines.append("Random firmware worlds (%s): seed %d, %d worlds in %.1f s, %.0f worlds/s "
                     "(replay: make fuzz %s SEED=%d)"
                     % (shown, run["seed"], run["worlds"], run["seconds"], rate, replay, run["seed"]))
    return lines


def stall_guard_lines(folder: Path) -> List[str]:
    boots = records(folder, STALL_GUARD)
    if not boots:
        return []
    return ["Firmware boots, QEMU stall guard: %d nudges, %d boots again"
            % (sum(boot["nudges"] for boot in boots), sum(boot["boots_again"] for boot in boots))]


def main(argv: List[str]) -> int:
    if len(argv) != 1:
        sys.exit(__doc__.split("usage: ", 1)[1])
    folder = Path(argv[0])
    for line in fuzz_lines(folder) + stall_guard_lines(folder):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
