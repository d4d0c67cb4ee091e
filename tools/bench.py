#!/usr/bin/python3
"""Assemble the figures of `make bench` into one Markdown table per edition,
one column per architecture.

The sizes (from each image's PE header and ELF) and the emulator's figures
(instructions, stack, firmware calls) come from the bootreport_bench
executable as JSON, run once per architecture and edition: in the shell's
world, and for the NX image once more where the boot manager started it and
a key ends its hold. The boot times come from tools/qemu_run.py --json under
TCG (so that the columns compare), the median of several runs per
architecture, edition, EDK2 generation and mode, each to the report's last
line: the NX image's hold after it is left out, the driver's key ending it at
once. A run that does not end with the whole report and EFI_SUCCESS, or where
the NX image held when it should not or did not when it should, stops the
benchmark: its figures would describe something else.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from typing import Callable, Dict, List, Literal, NoReturn, Optional, Tuple, TypedDict

from qemurun.machines import MACHINES

HEADER_BYTES = 0x200  # the PE header before the one section

HERE = os.path.dirname(os.path.abspath(__file__))
SHELL_ARGS = "a b c"  # the shell then passes "bootreport.efi a b c"
NOT_RUN = "–"  # a routine that one architecture's run never entered, a generation it does not have
EDITIONS = ("classic", "nx")
EDITION_HEADINGS = {
    "classic": "Classic images (`build/<image>.efi`):",
    "nx": "NX images (`build/nx/<image>.efi`); where the boot manager starts one, it holds its report after the "
          "last line until a key, which the times leave out (the driver's key ends the hold at once):",
}


class Section(TypedDict):
    name: str
    virtual_size: int
    raw_size: int


class HeldFigures(TypedDict):
    """The NX image's run where the boot manager started it and a key came."""
    instructions_in_image: int
    peak_stack_bytes: int
    firmware_calls: int
    calls_by_service: Dict[str, int]


class Routine(TypedDict):
    name: str
    instructions: int
    frame_bytes: int  # -1: none measured


class EmulatorFigures(TypedDict, total=False):
    """What bootreport_bench --arch KEY --edition NAME prints
    (tests/bench/bench_main.cpp); held for the NX edition only."""
    file_bytes: int
    size_of_image: int
    size_of_code: int
    sections: List[Section]
    code_bytes: int
    text_bytes: int
    guid_bytes: int
    guid_count: int
    dynamic_bytes: int
    got_bytes: int
    saved_reference_bytes: int
    arch: str
    load_address: int
    instructions_in_image: int
    routines: List[Routine]
    instructions_outside_routines: int
    peak_stack_bytes: int
    painted_stack_bytes: int
    firmware_calls: int
    calls_by_service: Dict[str, int]
    held: HeldFigures
    console_pieces: int
    exit_status: int


class DriverRun(TypedDict, total=False):
    status: Optional[int]
    report: List[str]
    held: bool
    seconds_to_report_end: Optional[float]


class DriverResult(TypedDict, total=False):
    """What qemu_run.py --json writes (tools/qemurun/result.py), the fields
    read here, and what the driver printed."""
    runs: List[DriverRun]
    seconds_to_shell_prompt: Optional[float]
    nudges: int
    stalled_boots: int
    output: str


class Limits(TypedDict):
    """What the build holds an edition's image to, in bytes; the classic
    image's SizeOfImage is its file's."""
    file_bytes: int
    size_of_image: Optional[int]


class BootFigures(TypedDict):
    seconds_to_shell_prompt: Optional[float]
    seconds_to_report_end: float
    nudges: int
    stalled_boots: int


TimeKey = Literal["seconds_to_shell_prompt", "seconds_to_report_end"]
TIME_KEYS: Tuple[TimeKey, ...] = ("seconds_to_shell_prompt", "seconds_to_report_end")
# By (mode, EDK2 generation): each time's values, and the stall guard's (nudges, boots again).
Times = Dict[Tuple[str, str], Dict[str, List[float]]]
Guarded = Dict[Tuple[str, str], Tuple[int, int]]


def fail(message: str) -> NoReturn:
    sys.stderr.write("bench: %s\n" % message)
    sys.exit(1)


def emulator_figures(bench: str, arch: str, edition: str) -> EmulatorFigures:
    done = subprocess.run([bench, "--arch", arch, "--edition", edition], stdout=subprocess.PIPE, check=False)
    if done.returncode != 0:
        fail("%s failed (exit %d)" % (bench, done.returncode))
    return json.loads(done.stdout)


def boot_once(arch: str, edition: str, generation: str, image: str, mode: str, index: int, runs: int,
              guarded: Guarded) -> BootFigures:
    # qemu_run.py nudges a silent boot and boots again by itself; its times
    # are then not a plain boot's, so every use of the guard shows in the note.
    result = check_boot(arch, edition, mode, boot_attempt(arch, edition, generation, image, mode, index, runs))
    nudges, again = guarded.get((mode, generation), (0, 0))
    guarded[(mode, generation)] = (nudges + result.get("nudges", 0), again + result.get("stalled_boots", 0))
    return result


def boot_attempt(arch: str, edition: str, generation: str, image: str, mode: str, index: int,
                 runs: int) -> DriverResult:
    sys.stderr.write("bench: QEMU %s, %s image, EDK2 %s, %s mode, run %d of %d\n"
                     % (arch, edition, generation, mode, index + 1, runs))
    with tempfile.TemporaryDirectory(prefix="bootreport-bench-") as work:
        out = os.path.join(work, "run.json")
        command = [sys.executable, os.path.join(HERE, "qemu_run.py"), "--arch", arch, "--firmware", generation,
                   "--accel", "tcg", "--mode", mode, "--edition", edition, "--image", image, "--json", out]
        if mode == "shell":
            command += ["--args", SHELL_ARGS]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        if not os.path.exists(out):
            fail("qemu_run.py wrote no result:\n" + done.stdout.decode(errors="replace"))
        with open(out, encoding="utf-8") as f:
            result: DriverResult = json.load(f)
    result["output"] = done.stdout.decode(errors="replace")
    return result


def check_boot(arch: str, edition: str, mode: str, result: DriverResult) -> BootFigures:
    """The boot's figures: its one image's time to the report's end, the
    shell prompt's, and the stall guard's use. The NX image holds where the
    boot manager started it, and only there."""
    run = (result.get("runs") or [{}])[0]
    report = run.get("report") or []
    if run.get("status") != 0 or not report or not report[-1].startswith("File path: "):
        fail("%s, %s mode did not end with the whole report and EFI_SUCCESS:\n%s" % (arch, mode, result["output"]))
    should_hold = edition == "nx" and mode != "shell"
    if bool(run.get("held")) != should_hold:
        fail("%s, %s image, %s mode %s its report:\n%s" % (
            arch, edition, mode, "did not hold" if should_hold else "held", result["output"]))
    report_end = run.get("seconds_to_report_end")
    if report_end is None:
        fail("%s, %s mode: no time for the report's last line" % (arch, mode))
    return {"seconds_to_shell_prompt": result.get("seconds_to_shell_prompt"),
            "seconds_to_report_end": report_end,
            "nudges": result.get("nudges", 0), "stalled_boots": result.get("stalled_boots", 0)}


def boot_times(arch: str, edition: str, image: str, modes: List[str], runs: int) -> Tuple[Times, Guarded]:
    """By (mode, EDK2 generation), on every generation the machine has."""
    times: Times = {}
    guarded: Guarded = {}
    for mode in modes:
        for generation in MACHINES[arch].generations:
            results = [boot_once(arch, edition, generation, image, mode, i, runs, guarded) for i in range(runs)]
            times[(mode, generation)] = {
                key: [value for value in (r[key] for r in results) if value is not None]
                for key in TIME_KEYS
            }
    return times, guarded


def seconds(values: List[float], guarded: Tuple[int, int]) -> Tuple[str, str]:
    runs = ", ".join("%.2f" % v for v in values)
    note = "median of %d runs: %s" % (len(values), runs)
    nudges, again = guarded
    if nudges or again:
        note += " (stall guard: %d nudge%s, %d boot%s again)" % (
            nudges, "" if nudges == 1 else "s", again, "" if again == 1 else "s")
    return "%.2f s" % statistics.median(values), note


def table(arches: List[str], emu: Dict[str, EmulatorFigures], times: Dict[str, Times],
          guarded: Dict[str, Guarded], limits: Limits) -> str:
    """One edition's table: emu, times and guarded by architecture."""
    rows = []

    def row(figure: str, values: Dict[str, str], against: str = "") -> None:
        rows.append("| %s | %s | %s |" % (figure, " | ".join(values[arch] for arch in arches), against))

    def emulated(text: Callable[[EmulatorFigures], str]) -> Dict[str, str]:
        return {arch: text(emu[arch]) for arch in arches}

    def per_arch(text: Callable[[EmulatorFigures], str]) -> str:
        return "; ".join("%s: %s" % (arch, text(emu[arch])) for arch in arches)

    def shared_or_per_arch(text: Callable[[EmulatorFigures], str]) -> str:
        return text(emu[arches[0]]) if len({text(emu[a]) for a in arches}) == 1 else per_arch(text)

    if limits["size_of_image"] is None:
        image_limit = "limit %d, which the build enforces" % limits["file_bytes"]
        code_limit = "limit %d (0x%X)" % (limits["file_bytes"] - HEADER_BYTES, limits["file_bytes"] - HEADER_BYTES)
    else:
        image_limit = "limits %d, SizeOfImage %d (0x%X), which the build enforces" % (
            limits["file_bytes"], limits["size_of_image"], limits["size_of_image"])
        code_limit = ""
    row("Image bytes (the .efi file)", emulated(lambda l: "%d (SizeOfImage %d)" % (l["file_bytes"], l["size_of_image"])),
        image_limit)
    row("Section bytes (SizeOfCode)", emulated(lambda l: "%d (0x%X)" % (l["size_of_code"], l["size_of_code"])), code_limit)
    if limits["size_of_image"] is not None:  # the paged edition's sections, a page each
        row("Sections' bytes in memory (VirtualSize): %s" % " + ".join(s["name"] for s in emu[arches[0]]["sections"]),
            emulated(lambda l: " + ".join("%d" % s["virtual_size"] for s in l["sections"])),
            "a page each, which the SizeOfImage limit holds them to")
    row("Code: ImageEntry up to the first UCS-2 text", emulated(lambda l: "%d" % l["code_bytes"]))
    row("Read-only text: the UCS-2 texts", emulated(lambda l: "%d" % l["text_bytes"]))
    row("GUIDs", emulated(lambda l: "%d (%d × 16)" % (l["guid_bytes"], l["guid_count"])))
    row("Data: dynamic section + GOT + saved references", emulated(lambda l: "%d (%d + %d + %d)" % (
        l["dynamic_bytes"] + l["got_bytes"] + l["saved_reference_bytes"],
        l["dynamic_bytes"], l["got_bytes"], l["saved_reference_bytes"])))
    row("Instructions in the image, ImageEntry to Exit (whole report, emulator)",
        emulated(lambda e: "%d" % e["instructions_in_image"]),
        "the emulator's own load address, its choice, not a traced one: " + per_arch(lambda e: "0x%X" % e["load_address"]))
    # One row a routine, in the order of the first column's image.
    names: List[str] = []
    for arch in arches:
        names += [r["name"] for r in emu[arch]["routines"] if r["name"] not in names]
    for name in names:
        found = {arch: next((r for r in emu[arch]["routines"] if r["name"] == name), None) for arch in arches}
        cells = {arch: "%d" % r["instructions"] if r else NOT_RUN for arch, r in found.items()}
        frames = "; ".join("%s %d" % (arch, r["frame_bytes"]) for arch, r in found.items() if r and r["frame_bytes"] >= 0)
        row("&nbsp;&nbsp;in %s" % name, cells, "own stack frame, bytes: " + frames if frames else "")
    if any(emu[arch]["instructions_outside_routines"] for arch in arches):
        row("&nbsp;&nbsp;outside any routine symbol", emulated(lambda e: "%d" % e["instructions_outside_routines"]))
    row("Peak stack depth, bytes below the entry SP", emulated(lambda e: "%d" % e["peak_stack_bytes"]),
        "lowest SP; painted stack: " + per_arch(lambda e: "%d" % e["painted_stack_bytes"]))

    def largest(e: EmulatorFigures) -> Routine:
        return max(e["routines"], key=lambda r: r["frame_bytes"])
    row("Largest stack frame, bytes", emulated(lambda e: "%d" % largest(e)["frame_bytes"]),
        per_arch(lambda e: largest(e)["name"]))
    row("Firmware calls (whole report, started by the shell)", emulated(lambda e: "%d" % e["firmware_calls"]),
        shared_or_per_arch(lambda e: service_counts(e["calls_by_service"])))
    if any("held" in emu[arch] for arch in arches):
        def held(text: Callable[[HeldFigures], str]) -> Dict[str, str]:
            return {arch: text(emu[arch]["held"]) if "held" in emu[arch] else NOT_RUN for arch in arches}
        where = "started by the boot manager, a key while it holds"
        row("Instructions in the image, %s" % where, held(lambda h: "%d" % h["instructions_in_image"]))
        row("Peak stack depth, bytes below the entry SP, %s" % where, held(lambda h: "%d" % h["peak_stack_bytes"]))
        row("Firmware calls, %s" % where, held(lambda h: "%d" % h["firmware_calls"]),
            "beyond the shell's: " + shared_or_per_arch(lambda e: service_counts(
                added_calls(e["calls_by_service"], e["held"]["calls_by_service"])) if "held" in e else NOT_RUN))
    row("Console pieces (OutputString calls)", emulated(lambda e: "%d" % e["console_pieces"]))
    # Each mode's rows with the generations side by side; a machine without a generation shows a dash.
    boots: List[Tuple[str, str]] = []
    for arch in arches:
        boots += [b for b in times.get(arch, {}) if b not in boots]
    modes = list(dict.fromkeys(mode for mode, _ in boots))
    for mode in modes:
        where = "%s mode" % mode + (' (`bootreport.efi %s`)' % SHELL_ARGS if mode == "shell" else "")
        for key, what in (("seconds_to_shell_prompt", "seconds from start to the shell prompt"),
                          ("seconds_to_report_end", "seconds from start to the last report line")):
            for generation in sorted({g for m, g in boots if m == mode}):
                boot = (mode, generation)
                if not any(times.get(arch, {}).get(boot, {}).get(key) for arch in arches):
                    continue
                cells = {}
                notes: List[str] = []
                for arch in arches:
                    if not times.get(arch, {}).get(boot, {}).get(key):
                        cells[arch] = NOT_RUN
                        continue
                    value, note = seconds(times[arch][boot][key], guarded[arch].get(boot, (0, 0)))
                    cells[arch] = value
                    notes.append("%s: %s" % (arch, note))
                row("EDK2 %s in QEMU, %s: %s" % (generation, where, what), cells, "; ".join(notes))
    head = ["| Figure | %s | Against / note |" % " | ".join(arches), "|---|%s---|" % ("---|" * len(arches))]
    return "\n".join(head + rows)


def service_counts(calls: Dict[str, int]) -> str:
    """"OutputString 15, FreePool 2, ...": the most called first, then by name."""
    return ", ".join("%s %d" % (name, n) for name, n in sorted(calls.items(), key=lambda item: (-item[1], item[0])))


def added_calls(before: Dict[str, int], after: Dict[str, int]) -> Dict[str, int]:
    """The calls of each service that the second run made beyond the first."""
    return {name: n - before.get(name, 0) for name, n in after.items() if n > before.get(name, 0)}


def edition_keyed(value: str, separator: str, what: str) -> Tuple[str, str]:
    """"nx:aa64=FILE" to ("nx", "aa64=FILE") with ":", "nx=4608" to ("nx",
    "4608") with "="; the classic edition where the value names none."""
    named = value.partition("=")[0] if separator == ":" else value
    edition, rest = value.split(separator, 1) if separator in named else ("classic", value)
    if edition not in EDITIONS:
        fail("%s %s: the edition is one of %s" % (what, value, ", ".join(EDITIONS)))
    return edition, rest


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="the bootreport_bench executable")
    parser.add_argument("--image", action="append", metavar="[EDITION:]ARCH=FILE", required=True,
                        help="an architecture's .efi file of an edition (classic unless it says nx), booted for its "
                             "column's times; once per column, the tables in the order of the editions' first")
    parser.add_argument("--image-limit", action="append", metavar="[EDITION=]BYTES", required=True,
                        help="the build's limit on an edition's file, in bytes")
    parser.add_argument("--size-of-image-limit", action="append", default=[], metavar="EDITION=BYTES",
                        help="the build's limit on an edition's SizeOfImage where it is not the file's")
    parser.add_argument("--runs", type=int, default=3,
                        help="QEMU boots per architecture, edition, EDK2 generation and mode")
    parser.add_argument("--modes", default="shell", help="space-separated qemu_run.py modes; empty for none")
    opts = parser.parse_args(argv)
    if opts.runs < 1:
        parser.error("--runs must be at least 1")
    images: Dict[str, Dict[str, str]] = {}
    for item in opts.image:
        edition, column = edition_keyed(item, ":", "--image")
        arch, _, efi = column.partition("=")
        images.setdefault(edition, {})[arch] = efi
    file_limits = dict(edition_keyed(item, "=", "--image-limit") for item in opts.image_limit)
    size_limits = dict(edition_keyed(item, "=", "--size-of-image-limit") for item in opts.size_of_image_limit)
    tables = []
    for edition, columns in images.items():
        if edition not in file_limits:
            parser.error("no --image-limit for the %s images" % edition)
        limits: Limits = {"file_bytes": int(file_limits[edition], 0),
                          "size_of_image": int(size_limits[edition], 0) if edition in size_limits else None}
        arches = list(columns)
        emu = {arch: emulator_figures(opts.bench, arch, edition) for arch in arches}
        times: Dict[str, Times] = {}
        guarded: Dict[str, Guarded] = {}
        for arch, efi in columns.items():
            times[arch], guarded[arch] = boot_times(arch, edition, efi, opts.modes.split(), opts.runs)
        tables.append(EDITION_HEADINGS[edition] + "\n\n" + table(arches, emu, times, guarded, limits))
    print("\n\n".join(tables))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
