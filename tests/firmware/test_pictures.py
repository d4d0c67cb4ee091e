#!/usr/bin/python3
"""Pictures as proof: boots with a display (each machine's display_args,
which leave our drive's device path as it is), the screen dumped over QMP
every DUMP_EVERY seconds, and frames.check_hold on the dumps:
  nx.screen_key     the NX image, the key sent KEY_AFTER s after its hold
                    line: the report's frame stays from the line until the
                    key, then the firmware goes on (the frame changes);
  nx.screen_no_key  the NX image, no key: the frame stays at least 29.9 s
                    (OVMF's clock stretches under dumps: no tighter upper
                    bound), then the firmware goes on; once per machine, the
                    three machines in one boot fixture that starts first, so
                    that the wait runs beside the other cases;
  screen_classic    the classic image: the same check, its window as long as
                    the key case's, must fail where the report's frame
                    changes (it flashes for 0.15-0.7 s).
In each, the held frame differs from the frame before the greeting and from
the last one, and the report's rows (where the held frame differs from the
one before the greeting) are text rows a cell apart, one a line. The report
itself must be the removable case's, its boot device included. Each case
leaves before.png, held.png and after.png in <results>/<test name>/.
usage: test_pictures.py --list
       test_pictures.py NAME --results DIR
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

from boot_cases import Case, expected_report
from qemurun import frames, screen_dumps
from support import driver_runs, project, reports

# Displays on these machines (the others have no display_args).
DISPLAY_MACHINES = ("x64", "ia32", "aa64")
KEY_AFTER = 1.5
# What the image's 30 s must at least show as, from the first dump that
# showed its line (serial may have the line later: 0.5 s seen on IA32).
NO_KEY_AT_LEAST = 29.9
DUMP_EVERY = 0.025
# The three boots without a key share one test; its name.
NO_KEY_BOOT = "firmware.screen.boot_no_key"


@dataclass(frozen=True)
class ScreenCase:
    arch: str
    generation: str
    kind: str   # key, no_key, classic

    @property
    def edition(self) -> str:
        return "classic" if self.kind == "classic" else "nx"

    @property
    def test_name(self) -> str:
        label = {"key": "nx.screen_key", "no_key": "nx.screen_no_key", "classic": "screen_classic"}[self.kind]
        return "firmware.%s.%s.%s" % (self.arch, self.generation, label)

    def removable(self) -> Case:
        """The boot's report is the removable case's."""
        machine = project.machine(self.arch)
        return Case(self.arch, self.generation, "removable", "removable", machine.cpus[0], machine.memory_mib[0],
                    machine.tables, edition=self.edition)


def all_cases() -> List[ScreenCase]:
    cases = []
    for key in DISPLAY_MACHINES:
        machine = project.machine(key)
        if not machine.display_args:
            continue
        names = list(machine.generations)
        for name in names:
            cases += [ScreenCase(key, name, "key"), ScreenCase(key, name, "classic")]
        cases.append(ScreenCase(key, names[0], "no_key"))
    return cases


def key_arguments(case: ScreenCase) -> List[str]:
    if case.kind == "key":
        return ["--key-after", str(KEY_AFTER)]
    if case.kind == "no_key":
        return ["--no-key"]
    return []


def boot(case: ScreenCase, work: str) -> Dict[str, Any]:
    """One boot through the driver with screen dumps into work/dumps."""
    machine = project.machine(case.arch)
    image = str(project.image_file(machine, edition=case.edition))
    project.require_built([image])
    dumps = os.path.join(work, "dumps")
    booted = driver_runs.run_driver(case.test_name, case.arch, case.generation, "removable",
                                    ["--image", image, "--screen-dumps", dumps, "--dump-every", str(DUMP_EVERY)]
                                    + key_arguments(case), work)
    return {"exit": booted.exit, "result": booted.result}


def hold_line_at(run: Dict[str, Any]) -> Optional[float]:
    return run.get("seconds_to_hold_line")


def key_sent_at(run: Dict[str, Any]) -> Optional[float]:
    return run.get("seconds_to_key")


def save_frames(check: frames.HoldCheck, folder: str, out: str) -> None:
    """before.png, held.png and after.png: the frames the check compared."""
    os.makedirs(out, exist_ok=True)
    for name, frame in (("before", check.before), ("held", check.held), ("after", check.after)):
        if frame:
            with open(os.path.join(folder, frame), "rb") as f, open(os.path.join(out, name + ".png"), "wb") as png:
                png.write(frames.png(frames.read_ppm(f.read())))


def check_case(case: ScreenCase, booted: Dict[str, Any], results: str) -> None:
    result, code = booted["result"], booted["exit"]

    def say(message: str) -> None:
        project.fail("%s: %s" % (case.test_name, message), result.get("console", ""))

    runs = result.get("runs", [])
    if code != 0 or len(runs) != 1 or runs[0]["status"] != 0:
        say("qemu_run exit %d, %s" % (code, runs[0]["error"] if runs and runs[0]["error"] else "status not EFI_SUCCESS"))
    run = runs[0]
    machine = project.machine(case.arch)
    removable = case.removable()
    difference = reports.report_difference(
        expected_report(removable, reports.fat_boot_device(machine, case.generation)), run["report"])
    if difference:
        say("with the display attached: " + difference)
    if bool(run.get("held")) != (case.edition == "nx"):
        say("the driver says the image %s" % ("held" if run.get("held") else "did not hold"))
    summary = result.get("screen_dumps")
    if not summary:
        say("the driver took no screen dumps")
    dumps = screen_dumps.dumps_from_json(summary)
    folder = summary["folder"]
    print(screen_dumps.describe(summary))
    greeting = run["seconds_to_greeting"]
    lines = len(run["report"])
    if case.kind == "classic":
        last_line = run["seconds_to_report_end"]
        until = last_line + KEY_AFTER
    else:
        last_line = hold_line_at(run)
        if last_line is None:
            say("the driver saw no hold line")
        lines += 1
        if case.kind == "key":
            until = key_sent_at(run)
            if until is None:
                say("the driver sent no key")
            print("key sent %.3f s after the hold line" % (until - last_line))
        else:
            until = last_line + NO_KEY_AT_LEAST

    def frame(name: str) -> frames.Frame:
        with open(os.path.join(folder, name), "rb") as f:
            return frames.read_ppm(f.read())

    check = frames.check_hold(dumps, frame, greeting, last_line, until, lines,
                              NO_KEY_AT_LEAST if case.kind == "no_key" else None)
    save_frames(check, folder, os.path.join(results, case.test_name))
    if case.kind == "no_key":
        # The fixture kept every frame for this check alone: the PNGs stay.
        shutil.rmtree(folder, ignore_errors=True)
    print("greeting at %.3f s, last line at %.3f s; %d dumps between it and %.3f s" % (
        greeting, last_line, check.window_dumps, until))
    if check.held_seconds is not None and check.changed_at is not None and check.held_from is not None:
        print("the report's frame (%s) stayed %.3f s, from %.3f s to %.3f s: %.3f s after %s" % (
            check.held, check.held_seconds, check.held_from, check.changed_at, check.changed_at - last_line,
            "the line, %.3f s after the key" % (check.changed_at - until) if case.kind == "key" else "the line"))
    sizes = ["another size" if pixels is None else "%d pixels" % pixels
             for pixels in (check.pixels_from_before, check.pixels_from_after)]
    print("the held frame differs from the one before the greeting in %s, from the last one in %s; text rows at "
          "y %s" % (sizes[0], sizes[1], ", ".join(str(band.top) for band in check.text_rows)))
    if case.kind == "classic":
        # The same check must fail on the classic image, where its frame changed.
        if check.passed:
            say("the hold check passed on the classic image")
        print("as it must on the classic image, the check failed: " + "; ".join(check.failures))
        if check.changed_at is None or check.changed_at > until:
            say("the classic image's frame did not change within %.1f s: %s" % (KEY_AFTER, check.failures))
        return
    if not check.passed:
        say("; ".join(check.failures))


def result_file(results: str, case: ScreenCase) -> str:
    return os.path.join(results, case.test_name + ".json")


def boot_no_key(cases: List[ScreenCase], results: str) -> None:
    """The boots without a key, all at once: each waits 30 s, beside the others."""
    def one(case: ScreenCase) -> None:
        work = tempfile.mkdtemp(prefix="bootreport-screen-")
        try:
            booted = boot(case, work)
            kept = os.path.join(results, "dumps", case.test_name)
            shutil.rmtree(kept, ignore_errors=True)
            shutil.move(os.path.join(work, "dumps"), kept)
            booted["result"]["screen_dumps"]["folder"] = kept
            with open(result_file(results, case), "w") as f:
                json.dump(booted, f, indent=2)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        for done in [pool.submit(one, case) for case in cases]:
            done.result()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("name", nargs="?")
    parser.add_argument("--list", action="store_true",
                        help="print each test: \"boot NAME\" for the shared boot, \"case NAME [BOOT]\" for a case")
    parser.add_argument("--results", help="where the shared boot leaves its results, and every case its frames")
    opts = parser.parse_args()
    cases = all_cases()
    no_key = [case for case in cases if case.kind == "no_key"]
    if opts.list:
        print("boot %s" % NO_KEY_BOOT)
        for case in cases:
            print("case %s%s" % (case.test_name, " " + NO_KEY_BOOT if case.kind == "no_key" else ""))
        return
    if not opts.name or not opts.results:
        parser.error("NAME and --results are needed unless --list")
    os.makedirs(opts.results, exist_ok=True)
    if opts.name == NO_KEY_BOOT:
        for case in no_key:
            if os.path.exists(result_file(opts.results, case)):
                os.remove(result_file(opts.results, case))
        boot_no_key(no_key, opts.results)
        print("booted %s" % ", ".join(case.test_name for case in no_key))
        return
    found = [case for case in cases if case.test_name == opts.name]
    if not found:
        parser.error("no case %s (see --list)" % opts.name)
    case = found[0]
    if case.kind == "no_key":
        if not os.path.exists(result_file(opts.results, case)):
            project.fail("%s: %s left no result in %s (ctest runs it first, as this test's fixture)"
                         % (case.test_name, NO_KEY_BOOT, opts.results))
        with open(result_file(opts.results, case)) as f:
            check_case(case, json.load(f), opts.results)
    else:
        with tempfile.TemporaryDirectory(prefix="bootreport-screen-") as work:
            check_case(case, boot(case, work), opts.results)
    print("PASS: " + case.test_name)


if __name__ == "__main__":
    main()
