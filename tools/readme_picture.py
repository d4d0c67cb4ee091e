#!/usr/bin/python3
"""The README's picture of a real run: boots the NX image on EDK2 in QEMU
with the machine's display (tools/qemu_run.py --screen-dumps), sends the
key KEY_AFTER s after the hold line, checks that the report's frame held
until then (frames.check_hold), and writes that frame, cut to the report's
rows and the hold line with a margin, as a PNG (frames.png). Nothing is
drawn: every pixel is the firmware's.
usage: readme_picture.py [--arch x64] [--image build/nx/IMAGE.efi] [--firmware GENERATION]
                         [--out docs/report-x64.png]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from typing import Any, Dict, List, NoReturn

from qemurun import frames, screen_dumps
from qemurun.machines import MACHINES

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_AFTER = 1.5
MARGIN = 8


def fail(message: str) -> NoReturn:
    sys.exit("readme_picture: " + message)


def boot(arch: str, chosen: List[str], dumps: str, out: str) -> Dict[str, Any]:
    """One boot through the driver, its JSON result."""
    command = [sys.executable, os.path.join(HERE, "qemu_run.py"), "--arch", arch, *chosen, "--accel", "tcg",
               "--mode", "removable", "--edition", "nx", "--screen-dumps", dumps, "--key-after", str(KEY_AFTER),
               "--json", out]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, check=False)
    if done.returncode != 0 or not os.path.exists(out):
        fail("%s ended with %d:\n%s" % (" ".join(command), done.returncode, done.stdout))
    with open(out) as f:
        result: Dict[str, Any] = json.load(f)
    return result


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", default="x64", choices=sorted(key for key, m in MACHINES.items() if m.display_args))
    parser.add_argument("--image", help="the NX image (default: the driver's, build/nx/<image>.efi)")
    parser.add_argument("--firmware", metavar="GENERATION", help="the EDK2 generation (default: the driver's)")
    parser.add_argument("--out", default="docs/report-x64.png")
    opts = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="bootreport-picture-") as work:
        dumps = os.path.join(work, "dumps")
        chosen = (["--image", opts.image] if opts.image else []) + (["--firmware", opts.firmware] if opts.firmware else [])
        result = boot(opts.arch, chosen, dumps, os.path.join(work, "result.json"))
        run = result["runs"][0]
        hold_line, key = run.get("seconds_to_hold_line"), run.get("seconds_to_key")
        if hold_line is None or key is None:
            fail("the run shows no hold line or no key: %s" % run)

        def frame(name: str) -> frames.Frame:
            with open(os.path.join(dumps, name), "rb") as f:
                return frames.read_ppm(f.read())

        check = frames.check_hold(screen_dumps.dumps_from_json(result["screen_dumps"]), frame,
                                  run["seconds_to_greeting"], hold_line, key, len(run["report"]) + 1)
        if not check.passed or check.held is None:
            fail("the report's frame did not hold until the key: " + "; ".join(check.failures))
        held = frame(check.held)
        # The report's own rows and the hold line: the boot manager's lines above them differ per generation.
        report = check.text_rows[-(len(run["report"]) + 1):]
        picture = frames.text_crop(held, MARGIN, report[0].top, report[-1].bottom)
    os.makedirs(os.path.dirname(os.path.abspath(opts.out)), exist_ok=True)
    with open(opts.out, "wb") as f:
        f.write(frames.png(picture))
    print("%s: %d x %d of the %d x %d screen of %s on EDK2 %s, the report held %.2f s until the key"
          % (opts.out, picture.width, picture.height, held.width, held.height, opts.arch, result["firmware"],
             check.held_seconds or 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
