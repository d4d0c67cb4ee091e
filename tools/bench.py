#!/usr/bin/python3
"""Assemble the figures of `make bench` into one Markdown table.

The emulator's figures (sizes from the PE header and the ELF, instructions,
stack, firmware calls) come from the bootreport_bench executable as JSON; the
boot times come from tools/qemu_run.py --json, the median of several runs per
mode. A run that does not end with the whole report and EFI_SUCCESS stops the
benchmark: its figures would describe something else.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HEADER_BYTES = 0x200  # the PE header before the one section

HERE = os.path.dirname(os.path.abspath(__file__))
SHELL_ARGS = "a b c"  # the shell then passes "bootreport.efi a b c"


def fail(message):
    sys.stderr.write("bench: %s\n" % message)
    sys.exit(1)


def emulator_figures(bench):
    done = subprocess.run([bench], stdout=subprocess.PIPE, check=False)
    if done.returncode != 0:
        fail("%s failed (exit %d)" % (bench, done.returncode))
    return json.loads(done.stdout)


def boot_once(image, mode, index, runs, hung):
    # qemu_run.py boots again by itself when the firmware stalls before its
    # boot manager; such boots are only counted here.
    result = check_boot(mode, boot_attempt(image, mode, index, runs))
    hung[mode] = hung.get(mode, 0) + result.get("stalled_boots", 0)
    return result


def boot_attempt(image, mode, index, runs):
    sys.stderr.write("bench: QEMU %s mode, run %d of %d\n" % (mode, index + 1, runs))
    with tempfile.TemporaryDirectory(prefix="bootreport-bench-") as work:
        out = os.path.join(work, "run.json")
        command = [sys.executable, os.path.join(HERE, "qemu_run.py"), "--mode", mode, "--image", image, "--json", out]
        if mode == "shell":
            command += ["--args", SHELL_ARGS]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        if not os.path.exists(out):
            fail("qemu_run.py wrote no result:\n" + done.stdout.decode(errors="replace"))
        with open(out, encoding="utf-8") as f:
            result = json.load(f)
    result["output"] = done.stdout.decode(errors="replace")
    return result


def check_boot(mode, result):
    report = result.get("report") or []
    if result.get("status") != 0 or not report or not report[-1].startswith("File path: "):
        fail("%s mode did not end with the whole report and EFI_SUCCESS:\n%s" % (mode, result["output"]))
    if result.get("seconds_to_report_end") is None:
        fail("%s mode: no time for the report's last line" % mode)
    return result


def boot_times(image, modes, runs):
    times, hung = {}, {}
    for mode in modes:
        results = [boot_once(image, mode, i, runs, hung) for i in range(runs)]
        times[mode] = {
            key: [r[key] for r in results if r.get(key) is not None]
            for key in ("seconds_to_shell_prompt", "seconds_to_report_end")
        }
    return times, hung


def seconds(values, hung):
    runs = ", ".join("%.2f" % v for v in values)
    note = "median of %d runs: %s" % (len(values), runs)
    if hung:
        note += " (%d stalled boot%s rerun)" % (hung, "" if hung == 1 else "s")
    return "%.2f s" % statistics.median(values), note


def table(emu, times, hung, limit):
    rows = []

    def row(figure, value, against=""):
        rows.append("| %s | %s | %s |" % (figure, value, against))

    row("Image bytes (the .efi file)", "%d (SizeOfImage %d)" % (emu["file_bytes"], emu["size_of_image"]),
        "limit %d, which the build enforces" % limit)
    row("Section bytes (SizeOfCode)", "%d (0x%X)" % (emu["size_of_code"], emu["size_of_code"]),
        "limit %d (0x%X)" % (limit - HEADER_BYTES, limit - HEADER_BYTES))
    row("Code: ImageEntry up to the first UCS-2 text", "%d" % emu["code_bytes"])
    row("Read-only text: the UCS-2 texts", "%d" % emu["text_bytes"])
    row("GUIDs", "%d (%d × 16)" % (emu["guid_bytes"], emu["guid_count"]))
    data = emu["dynamic_bytes"] + emu["got_bytes"] + emu["saved_reference_bytes"]
    row("Data: dynamic section + GOT + saved references", "%d (%d + %d + %d)" % (
        data, emu["dynamic_bytes"], emu["got_bytes"], emu["saved_reference_bytes"]))
    row("Instructions in the image, ImageEntry to Exit (whole report, emulator)", "%d" % emu["instructions_in_image"],
        "load address 0x%08X" % emu["load_address"])
    for routine in emu["routines"]:
        frame = routine["frame_bytes"]
        row("&nbsp;&nbsp;in %s" % routine["name"], "%d" % routine["instructions"],
            "own stack frame %d bytes" % frame if frame >= 0 else "")
    if emu["instructions_outside_routines"]:
        row("&nbsp;&nbsp;outside any routine symbol", "%d" % emu["instructions_outside_routines"])
    row("Peak stack depth, bytes below the entry SP", "%d" % emu["peak_stack_bytes"],
        "lowest SP; painted stack: %d" % emu["painted_stack_bytes"])
    largest = max(emu["routines"], key=lambda r: r["frame_bytes"])
    row("Largest stack frame, bytes", "%d" % largest["frame_bytes"], largest["name"])
    calls = ", ".join("%s %d" % (name, n) for name, n in
                      sorted(emu["calls_by_service"].items(), key=lambda item: (-item[1], item[0])))
    row("Firmware calls (whole report)", "%d" % emu["firmware_calls"], calls)
    row("Console pieces (OutputString calls)", "%d" % emu["console_pieces"])
    for mode, figures in times.items():
        where = "%s mode" % mode + (' (`bootreport.efi %s`)' % SHELL_ARGS if mode == "shell" else "")
        if figures["seconds_to_shell_prompt"]:
            value, note = seconds(figures["seconds_to_shell_prompt"], hung.get(mode, 0))
            row("EDK2 in QEMU, %s: seconds from start to the shell prompt" % where, value, note)
        value, note = seconds(figures["seconds_to_report_end"], hung.get(mode, 0))
        row("EDK2 in QEMU, %s: seconds from start to the last report line" % where, value, note)
    head = ["| Figure | Measured | Against / note |", "|---|---|---|"]
    return "\n".join(head + rows)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="the bootreport_bench executable")
    parser.add_argument("--image", default="build/bootreport.efi")
    parser.add_argument("--image-limit", type=int, required=True, help="the build's limit on the image, in bytes")
    parser.add_argument("--runs", type=int, default=3, help="QEMU boots per mode")
    parser.add_argument("--modes", default="shell", help="space-separated qemu_run.py modes; empty for none")
    opts = parser.parse_args(argv)
    if opts.runs < 1:
        parser.error("--runs must be at least 1")
    emu = emulator_figures(opts.bench)
    times, hung = boot_times(opts.image, opts.modes.split(), opts.runs)
    print(table(emu, times, hung, opts.image_limit))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
