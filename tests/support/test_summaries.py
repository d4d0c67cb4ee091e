#!/usr/bin/python3
"""The lines make test prints after ctest's summary, read through the
Makefile's own command from files written by the writers the tests use:
each boot's stall guard counts added up, a boot run twice counted once,
nothing when nothing ran; and with --fuzz, the fuzz driver's own file,
whose seed (up to 64 bits) and rate come out as the driver printed them.
usage: test_summaries.py [--fuzz BOOTREPORT_FUZZ]
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import List, Optional

from support import project, summaries

# The fuzz driver, when the harness is built.
FUZZ: Optional[str] = sys.argv[2] if sys.argv[1:2] == ["--fuzz"] else None


class Summaries(unittest.TestCase):
    def setUp(self) -> None:
        self.scratch = tempfile.TemporaryDirectory(prefix="bootreport-summaries-")
        self.build = Path(self.scratch.name)
        # Where the Makefile looks, for a build in the scratch folder.
        self.folder = self.build / "host" / "summaries"
        self.environment = os.environ.get("BOOTREPORT_SUMMARIES")
        os.environ["BOOTREPORT_SUMMARIES"] = str(self.folder)

    def tearDown(self) -> None:
        if self.environment is None:
            del os.environ["BOOTREPORT_SUMMARIES"]
        else:
            os.environ["BOOTREPORT_SUMMARIES"] = self.environment
        self.scratch.cleanup()

    def shown(self) -> List[str]:
        """What make test prints after ctest's summary for this build."""
        done = subprocess.run(["make", "-s", "--no-print-directory", "-C", str(project.SOURCE_DIR),
                               "BUILD=" + str(self.build), "--eval", "bootreport-summaries: ; @$(SHOW_TEST_SUMMARIES)",
                               "bootreport-summaries"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        return done.stdout.splitlines()

    def test_nothing_ran_nothing_shown(self) -> None:
        self.assertEqual(self.shown(), [])

    def test_boots_add_up_each_once(self) -> None:
        boots = [("firmware.arm.2022.11.removable", {"nudges": 1, "stalled_boots": 0}),
                 ("firmware.x64.2025.02.disk", {"nudges": 2, "stalled_boots": 1}),
                 # A driver result that names neither: a boot the guard never stepped into.
                 ("firmware.rv64.2025.02.removable", {}),
                 # The same test again, as a second ctest run would: it replaces its own count.
                 ("firmware.arm.2022.11.removable", {"nudges": 1, "stalled_boots": 0})]
        for test, result in boots:
            summaries.record_stall_guard(test, result)
        self.assertEqual(self.shown(), ["Firmware boots, QEMU stall guard: 3 nudges, 1 boots again"])

    @unittest.skipUnless(FUZZ, "the fuzz driver is not built")
    def test_fuzz_runs_show_seed_rate_and_replay(self) -> None:
        printed = {}
        for arch, edition, seed in (("arm", "classic", 12345), ("x64", "classic", (1 << 64) - 59), ("x64", "nx", 7)):
            name = arch if edition == "classic" else arch + "." + edition
            done = subprocess.run([str(FUZZ), "--arch", arch, "--edition", edition, "--worlds", "40", "--seed", str(seed),
                                   "--threads", "1", "--summary", str(self.folder / "fuzz" / (name + ".json"))],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            # Its own last line but one: "fuzz: seed S arch K, 40 worlds in T s, R worlds/s",
            # "arch K edition E" for an edition other than the classic one.
            shown = arch if edition == "classic" else "%s edition %s" % (arch, edition)
            printed[name] = re.search(r"^fuzz: seed %d arch %s, (40 worlds in .* worlds/s)$" % (seed, shown),
                                      done.stdout, re.MULTILINE).group(1)
        summaries.record_stall_guard("firmware.arm.2022.11.removable", {"nudges": 0, "stalled_boots": 0})
        self.assertEqual(self.shown(), [
            "Random firmware worlds (arm): seed 12345, %s (replay: make fuzz ARCH=arm SEED=12345)" % printed["arm"],
            "Random firmware worlds (x64): seed %d, %s (replay: make fuzz ARCH=x64 SEED=%d)"
            % ((1 << 64) - 59, printed["x64"], (1 << 64) - 59),
            "Random firmware worlds (x64 nx): seed 7, %s (replay: make fuzz ARCH=x64 EDITION=nx SEED=7)"
            % printed["x64.nx"],
            "Firmware boots, QEMU stall guard: 0 nudges, 0 boots again"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
