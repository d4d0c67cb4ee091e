#!/usr/bin/python3
"""make bench's tables, laid out from made-up figures: a bench executable
that prints fixed JSON and boots that return fixed results, so that nothing
here measures anything. A table per edition in the order the images name
them, each image against its own edition's limits, the NX image's sections
and its hold's figures in the NX table only, each edition's boots with its
own image and --edition, a generation a machine lacks as a dash; and the
boots whose hold does not match their edition and mode refused."""
import contextlib
import io
import json
import os
import tempfile
import unittest
from typing import Dict, List, Tuple

import bench

SHELL_CALLS = {"OutputString": 15, "HandleProtocol": 2, "Exit": 1}


def figures(arch: str, edition: str) -> bench.EmulatorFigures:
    """An image's emulator figures, each edition's own numbers."""
    nx = edition == "nx"
    shell_calls = dict(SHELL_CALLS, HandleProtocol=3) if nx else SHELL_CALLS
    found: bench.EmulatorFigures = {
        "file_bytes": 4608 if nx else 3072, "size_of_image": 16384 if nx else 3072,
        "size_of_code": 3072 if nx else 2560,
        "sections": ([{"name": ".text", "virtual_size": 2610, "raw_size": 3072},
                      {"name": ".data", "virtual_size": 168, "raw_size": 512},
                      {"name": ".sbat", "virtual_size": 145, "raw_size": 512}] if nx else
                     [{"name": ".reloc", "virtual_size": 0, "raw_size": 0},
                      {"name": ".text", "virtual_size": 2560, "raw_size": 2560}]),
        "code_bytes": 1700, "text_bytes": 770, "guid_bytes": 112, "guid_count": 7, "dynamic_bytes": 112,
        "got_bytes": 32, "saved_reference_bytes": 24, "arch": arch, "load_address": 0x5C743000,
        "instructions_in_image": 1062 if nx else 1044,
        "routines": [{"name": "ImageEntry", "instructions": 9, "frame_bytes": 32}],
        "instructions_outside_routines": 0, "peak_stack_bytes": 208, "painted_stack_bytes": 208,
        "firmware_calls": sum(shell_calls.values()), "calls_by_service": shell_calls,
        "console_pieces": 15, "exit_status": 0,
    }
    if nx:
        held = dict(shell_calls, OutputString=16, WaitForEvent=1)
        found["held"] = {"instructions_in_image": 1107, "peak_stack_bytes": 224,
                         "firmware_calls": sum(held.values()), "calls_by_service": held}
    return found


def driver_result(edition: str, mode: str, run: int, held: bool) -> bench.DriverResult:
    """A whole report with EFI_SUCCESS; the report's end at 1, 2, 3 s by run,
    ten more for the NX image, so that a mixed-up edition shows."""
    end = run + 1 + (10 if edition == "nx" else 0)
    return {"runs": [{"status": 0, "report": ["Hello, world!", "File path: \\x"], "held": held,
                      "seconds_to_report_end": float(end)}],
            "seconds_to_shell_prompt": end - 0.5 if mode == "shell" else None,
            "nudges": 0, "stalled_boots": 0, "output": "(the driver's output)"}


def rows(table: str) -> Dict[str, List[str]]:
    """Each row's cells after its figure, by the figure."""
    cells = [[cell.strip() for cell in line.split("|")[1:-1]] for line in table.splitlines() if line.startswith("| ")]
    return {row[0]: row[1:] for row in cells}


class Tables(unittest.TestCase):
    def run_bench(self, arguments: List[str]) -> Tuple[str, List[Tuple[str, str, str, str, str]]]:
        """bench.main's output, and each boot it asked for (arch, edition,
        generation, image, mode), with the fake bench executable and boots."""
        booted: List[Tuple[str, str, str, str, str]] = []

        def boot(arch: str, edition: str, generation: str, image: str, mode: str, index: int,
                 runs: int) -> bench.DriverResult:
            booted.append((arch, edition, generation, image, mode))
            return driver_result(edition, mode, index, edition == "nx" and mode != "shell")

        with tempfile.TemporaryDirectory(prefix="bootreport-bench-") as scratch:
            fake = os.path.join(scratch, "bootreport_bench")
            with open(fake, "w") as f:
                f.write("#!/usr/bin/python3\nimport json, sys\nfigures = %s\n"
                        "print(json.dumps(figures[sys.argv[2] + ' ' + sys.argv[4]]))\n"
                        % json.dumps({"%s %s" % (a, e): figures(a, e) for a in ("aa64", "rv64") for e in bench.EDITIONS}))
            os.chmod(fake, 0o755)
            out = io.StringIO()
            real_boot = bench.boot_attempt
            bench.boot_attempt = boot
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                    self.assertEqual(bench.main(["--bench", fake] + arguments), 0)
            finally:
                bench.boot_attempt = real_boot
        return out.getvalue(), booted

    def test_a_table_per_edition_each_against_its_own_limits_and_boots(self) -> None:
        out, booted = self.run_bench([
            "--image", "classic:aa64=c-aa64.efi", "--image", "rv64=c-rv64.efi",
            "--image", "nx:aa64=nx-aa64.efi", "--image", "nx:rv64=nx-rv64.efi",
            "--image-limit", "classic=3072", "--image-limit", "nx=4608", "--size-of-image-limit", "nx=0x4000",
            "--runs", "3", "--modes", "shell removable"])
        classic_part, nx_part = out.split(bench.EDITION_HEADINGS["nx"])
        self.assertTrue(classic_part.startswith(bench.EDITION_HEADINGS["classic"] + "\n\n| Figure | aa64 | rv64 | Against"))
        self.assertTrue(nx_part.startswith("\n\n| Figure | aa64 | rv64 | Against"))
        classic, nx = rows(classic_part), rows(nx_part)
        self.assertEqual(classic["Image bytes (the .efi file)"],
                         ["3072 (SizeOfImage 3072)"] * 2 + ["limit 3072, which the build enforces"])
        self.assertEqual(nx["Image bytes (the .efi file)"], ["4608 (SizeOfImage 16384)"] * 2 +
                         ["limits 4608, SizeOfImage 16384 (0x4000), which the build enforces"])
        self.assertEqual(classic["Section bytes (SizeOfCode)"], ["2560 (0xA00)"] * 2 + ["limit 2560 (0xA00)"])
        self.assertEqual(nx["Section bytes (SizeOfCode)"], ["3072 (0xC00)"] * 2 + [""])
        sections = "Sections' bytes in memory (VirtualSize): .text + .data + .sbat"
        self.assertEqual(nx[sections], ["2610 + 168 + 145"] * 2 + ["a page each, which the SizeOfImage limit holds them to"])
        held = "started by the boot manager, a key while it holds"
        self.assertEqual(nx["Firmware calls, " + held],
                         ["21"] * 2 + ["beyond the shell's: OutputString 1, WaitForEvent 1"])
        self.assertEqual(nx["Peak stack depth, bytes below the entry SP, " + held], ["224"] * 2 + [""])
        self.assertEqual(nx["Firmware calls (whole report, started by the shell)"][0], "19")
        self.assertEqual([figure for figure in classic if sections in figure or held in figure], [])
        self.assertEqual([figure for figure in classic if figure not in nx], [])

        # Each edition's image booted with its edition, on each generation its machine has, three times a mode.
        wanted = [(arch, edition, generation, "%s-%s.efi" % ("c" if edition == "classic" else "nx", arch), mode)
                  for edition in bench.EDITIONS for arch in ("aa64", "rv64") for mode in ("shell", "removable")
                  for generation in bench.MACHINES[arch].generations for _ in range(3)]
        self.assertEqual(booted, wanted)
        removable = "EDK2 %s in QEMU, removable mode: seconds from start to the last report line"
        self.assertEqual(classic[removable % "2025.02"][:2], ["2.00 s"] * 2)
        self.assertEqual(nx[removable % "2025.02"][:2], ["12.00 s"] * 2)
        self.assertEqual(nx[removable % "2022.11"][:2], ["12.00 s", bench.NOT_RUN])
        self.assertEqual(nx[removable % "2022.11"][2], "aa64: median of 3 runs: 11.00, 12.00, 13.00")

    def test_the_tables_follow_the_images_order_and_a_bare_limit_is_the_classic_one(self) -> None:
        out, booted = self.run_bench(["--image", "nx:rv64=nx-rv64.efi", "--image", "aa64=c-aa64.efi",
                                      "--image-limit", "3072", "--image-limit", "nx=4608", "--modes", ""])
        self.assertEqual(booted, [])
        self.assertLess(out.index(bench.EDITION_HEADINGS["nx"]), out.index(bench.EDITION_HEADINGS["classic"]))
        nx_part, classic_part = out.split(bench.EDITION_HEADINGS["classic"])
        self.assertEqual(rows(classic_part)["Image bytes (the .efi file)"][-1], "limit 3072, which the build enforces")
        self.assertIn("| Figure | rv64 | Against", nx_part)

    def test_an_edition_unknown_or_without_its_limit_is_refused(self) -> None:
        for name, arguments, why in (
                ("an unknown edition", ["--image", "wide:aa64=x.efi", "--image-limit", "3072"],
                 "--image wide:aa64=x.efi: the edition is one of classic, nx"),
                ("an unknown edition's limit", ["--image", "aa64=x.efi", "--image-limit", "wide=3072"],
                 "--image-limit wide=3072: the edition is one of"),
                ("no limit for the NX images", ["--image", "nx:aa64=x.efi", "--image-limit", "3072"],
                 "no --image-limit for the nx images")):
            with self.subTest(name), contextlib.redirect_stderr(io.StringIO()) as said:
                with self.assertRaises(SystemExit) as refused:
                    bench.main(["--bench", "/nonexistent"] + arguments + ["--modes", ""])
                self.assertNotEqual(refused.exception.code, 0)
                self.assertIn(why, said.getvalue())


class Holds(unittest.TestCase):
    # (edition, mode, held, accepted): the NX image holds where the boot manager starts it, and only there.
    CASES = [
        ("classic", "shell", False, True), ("classic", "removable", False, True), ("classic", "removable", True, False),
        ("nx", "shell", False, True), ("nx", "shell", True, False),
        ("nx", "removable", True, True), ("nx", "removable", False, False), ("nx", "disk", False, False),
    ]

    def test_a_boot_whose_hold_does_not_match_stops_the_bench(self) -> None:
        for edition, mode, held, accepted in self.CASES:
            with self.subTest(edition=edition, mode=mode, held=held):
                result = driver_result(edition, mode, 0, held)
                with contextlib.redirect_stderr(io.StringIO()) as said:
                    if accepted:
                        self.assertEqual(bench.check_boot("aa64", edition, mode, result)["seconds_to_report_end"],
                                         result["runs"][0]["seconds_to_report_end"])
                    else:
                        with self.assertRaises(SystemExit):
                            bench.check_boot("aa64", edition, mode, result)
                        self.assertIn("did not hold" if not held else "held its report", said.getvalue())

    def test_a_report_cut_short_stops_the_bench_whatever_the_hold(self) -> None:
        result = driver_result("nx", "removable", 0, True)
        result["runs"][0]["report"] = ["Hello, world!"]
        with contextlib.redirect_stderr(io.StringIO()), self.assertRaises(SystemExit):
            bench.check_boot("aa64", "nx", "removable", result)


if __name__ == "__main__":
    unittest.main(verbosity=2)
