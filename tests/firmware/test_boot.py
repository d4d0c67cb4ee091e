#!/usr/bin/python3
"""bootreport booted on EDK2 in QEMU through tools/qemu_run.py (as a user
would, with no stdin), each case checked line by line: the whole report
and the status, and what the boot manager said.

The cases come from the machine description (machines/<key>.mk): on every
machine and EDK2 generation, the shell with arguments, the second of its
cpus, the high-memory boot where it has one (its memory, -M options and
tables; the address the image ran at, from QEMU's log of the code it
translated, where the description names one, and the same address wherever
README.md or HACKING.md states one for that boot), every character the shell
would read in the arguments, the boot manager starting \\EFI\\BOOT\\<removable>,
the one disk image holding every machine's file, and a broken copy through
the shell and the boot manager. Where the machine's QEMU offers ACPI that
changes what the firmware publishes (the description's acpi_tables; QEMU
10's RISC-V virt, not QEMU 7.2's), the cases expect those tables, and one
more shell case boots with acpi=off. What EDK2 passes and prints was observed on
Debian's qemu-efi-arm, qemu-efi-aarch64 and ovmf, 2022.11 and 2025.02:
  - the shell passes its command line verbatim as load options, image name
    first (quotes and repeated spaces kept), once the driver has escaped
    what the shell reads in a script line;
  - the boot manager passes no load options to \\EFI\\BOOT\\<removable>;
  - the configuration tables appear in the firmware's order (the
    description's tables field);
  - QEMU's FAT directory drive is an MBR disk with a fixed signature;
  - 2025.02 leaves the partition's start and size out of HD() (the
    generation's partition_text), honouring the image's DisplayOnly.
Shell cases with the same QEMU command line share one boot: its script runs
them in order, and a fixture test boots once and leaves the result for each
case's own test.

usage: test_boot.py --list
       test_boot.py NAME --build DIR --results DIR   (a case, or a shared boot)
"""

import argparse
import functools
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, replace
from typing import Callable, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
QEMU_RUN = os.path.join(ROOT, "tools", "qemu_run.py")
MAKE_DISK = os.path.join(ROOT, "tools", "make-disk.sh")

sys.path.insert(0, os.path.join(ROOT, "tools"))
# The image checks' ELF reader finds the dynamic section to break.
sys.path.insert(0, os.path.join(ROOT, "tests", "image"))
import image_files  # noqa: E402
import load_address_figures  # noqa: E402
from qemurun.machines import MACHINES, Machine  # noqa: E402

# The report's line for each kind of configuration table the description names.
TABLE_LINES = {"smbios": "Have SMBIOS table", "acpi20": "Have ACPI 2.0 table", "dtb": "Have device tree"}
# Repeated spaces and quotes: the shell must pass them as typed.
SHELL_ARGS = 'a b c  "d e"'
OTHER_CPU_ARGS = 'x  "y z"'
# Every character the shell reads in a script line, as the driver must pass
# it: | and blanks around > and < only inside double quotes (outside, no
# escape keeps them and the driver refuses them), leading blanks, tabs, text
# beyond ASCII and a 300-character argument.
HARD_ARGS = (' \t a;b&c>d<e "f|g" "h > i < j" \'k l\' #m %lasterror% %path% %1 %% 100% ^ ^^ ^# ^: ^| ^> ^^% '
             '$HOME $(n) \\o\tp héllo wörld ü € ' + "q" * 300)
# Serial terminals that write text beyond ASCII as UTF-8 (measured: OVMF
# 2025.02); every other one draws each such character as one "?".
UTF8_TERMINALS = {("x64", "2025.02"), ("ia32", "2025.02")}
# QEMU's FAT directory drive: one MBR partition, always the same.
FAT_PARTITION = {"partition": 1, "scheme": "MBR", "signature": "0xBE1AFDFA", "start": "0x3F", "size": "0xFBFC1"}
# The driver names the first image of a shell boot so; a later one keeps its file's name.
IMAGE_NAME = "bootreport.efi"
BROKEN_NAME = "broken.efi"
# A second good image in the same boot, a copy under its own name.
HARD_ARGS_NAME = "args.efi"
# The driver's whole run, its stall guard's nudges and boots again included.
BOOT_TIMEOUT = 60


@dataclass(frozen=True)
class Case:
    arch: str
    generation: str
    name: str
    mode: str                      # shell, removable, disk
    cpu: str
    memory: int
    tables: Tuple[str, ...]
    machine_options: Tuple[str, ...] = ()
    args: str = ""                 # after the image name (shell)
    # A dynamic section that names a relocation table but no entry size: the
    # image must write nothing and end with EFI_LOAD_ERROR. The 64-bit shell
    # shows only the low 32 bits (0x1, which a warning would also give), so
    # the boot manager's line is the proof there.
    broken: bool = False
    # The copy that ran must lie at or above this, found in the guest RAM.
    loaded_at_or_above: Optional[int] = None
    # A good image run after the first in a shared boot: a copy under this name.
    copy_name: Optional[str] = None

    @property
    def test_name(self):
        return "firmware.%s.%s.%s" % (self.arch, self.generation, self.name)

    @property
    def image_name(self) -> str:
        return BROKEN_NAME if self.broken else self.copy_name or IMAGE_NAME

    @property
    def shares_boot(self):
        # The RAM proof looks for the one copy that ran: a boot of its own.
        return self.mode == "shell" and self.loaded_at_or_above is None

    @property
    def command_line(self):
        return (self.arch, self.generation, self.mode, self.cpu, self.memory, self.machine_options)


@dataclass(frozen=True)
class Boot:
    cases: Tuple[Case, ...]   # in the order the shell runs them

    @property
    def name(self):
        if len(self.cases) == 1:
            return self.cases[0].test_name
        first = self.cases[0].test_name.rsplit(".", 1)[0]
        return "%s.boot.%s" % (first, "_then_".join(case.name for case in self.cases))

    @property
    def shared(self):
        return len(self.cases) > 1


@functools.lru_cache(maxsize=None)
def qemu_offers_acpi(qemu: str, qemu_machine: str) -> bool:
    """Whether this QEMU's machine has an acpi property, as -M <machine>,help
    lists it: what the QEMU offers, not what its version suggests. A QEMU
    that does not run offers nothing; its boots fail saying so."""
    try:
        listing = subprocess.run([qemu, "-M", qemu_machine + ",help"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return any(line.lstrip().startswith("acpi=") for line in listing.splitlines())


def published_tables(machine: Machine, machine_options: Tuple[str, ...], without_acpi: Tuple[str, ...]) -> Tuple[str, ...]:
    """What the firmware publishes under these -M options: the machine's
    acpi_tables where its QEMU offers ACPI and the options leave it on,
    otherwise what the description gives for a QEMU without it."""
    if machine.acpi_tables and "acpi=off" not in machine_options and qemu_offers_acpi(machine.qemu, machine.qemu_machine):
        return machine.acpi_tables
    return without_acpi


def machine_cases(machine: Machine, generation: str) -> List[Case]:
    """Every case of one machine on one generation, from its description."""
    row = Case(machine.key, generation, "shell_args", "shell", machine.cpus[0], machine.memory_mib[0],
               published_tables(machine, (), machine.tables), args=SHELL_ARGS)
    cases = [row]
    if len(machine.cpus) > 1:
        other = machine.cpus[1]
        cases.append(replace(row, name="shell_cpu_" + other.replace("-", "_"), cpu=other, args=OTHER_CPU_ARGS))
    if machine.high_memory_mib:
        # Above 0x80000000 a signed address compare breaks; above 4 GiB a pointer cut to 32 bits.
        cases.append(replace(row, name="shell_high_memory", memory=machine.high_memory_mib, args="",
                             machine_options=machine.high_memory_options,
                             tables=published_tables(machine, machine.high_memory_options, machine.high_memory_tables),
                             loaded_at_or_above=machine.high_memory_above))
    if published_tables(machine, (), machine.tables) != machine.tables:
        # A QEMU that offers ACPI boots both ways: with it (every other case) and without.
        cases.append(replace(row, name="shell_acpi_off", args="", machine_options=("acpi=off",), tables=machine.tables))
    cases.append(replace(row, name="shell_hard_args", args=HARD_ARGS, copy_name=HARD_ARGS_NAME))
    plain = replace(row, args="")
    cases += [replace(plain, name="removable", mode="removable"), replace(plain, name="disk", mode="disk"),
              replace(plain, name="broken_shell", broken=True),
              replace(plain, name="broken_removable", mode="removable", broken=True)]
    return cases


def all_boots():
    """Every boot: shell cases with one command line share one, in case
    order (good images before broken ones, so the good one is \\bootreport.efi)."""
    groups = {}
    for machine in MACHINES.values():
        for generation in machine.generations:
            for case in machine_cases(machine, generation):
                groups.setdefault(case.command_line if case.shares_boot else case.test_name, []).append(case)
    return [Boot(tuple(cases)) for cases in groups.values()]


def fail(message, result=None):
    print("FAIL: " + message)
    if result is not None:
        print("---- console ----")
        print(result.get("console", ""))
    sys.exit(1)


def image_files_of(arch, build):
    machine = MACHINES[arch]
    return os.path.join(build, machine.image + ".efi"), os.path.join(build, machine.image + ".elf")


def disk_files(build):
    # The one disk with every architecture's file: each firmware must pick its own.
    return [(m.removable, os.path.join(build, m.image + ".efi")) for m in MACHINES.values()]


def run_boot(boot: Boot, build: str, work: str) -> dict:
    """Boot once through the driver: its exit code, its JSON result and,
    in disk mode, the boot device text the disk must give."""
    first = boot.cases[0]
    efi, elf = image_files_of(first.arch, build)
    for path in [efi, elf] + [file for _, file in disk_files(build)]:
        if not os.path.isfile(path):
            fail("missing %s: run make first" % path)
    out = os.path.join(work, "result.json")
    # TCG always: CI may have no KVM, and a test must not depend on it.
    command = ["/usr/bin/python3", QEMU_RUN, "--arch", first.arch, "--firmware", first.generation,
               "--accel", "tcg", "--mode", first.mode, "--cpu", first.cpu, "--memory", str(first.memory),
               "--timeout", str(BOOT_TIMEOUT), "--json", out]
    if first.machine_options:
        command += ["--machine-options", ",".join(first.machine_options)]
    if first.loaded_at_or_above is not None:
        machine = MACHINES[first.arch]
        command += ["--trace-entry", "0x%x..0x%x" % (first.loaded_at_or_above,
                                                     machine.ram_base + (first.memory << 20) - 1)]
    disk_text = None
    if first.mode == "disk":
        disk = os.path.join(work, "bootreport.img")
        make_disk(disk, disk_files(build))
        command += ["--disk", disk]
        machine = MACHINES[first.arch]
        disk_text = machine.drive + "/" + gpt_partition_text(disk, machine.generations[first.generation])
    for number, case in enumerate(boot.cases if first.mode != "disk" else ()):
        image = efi
        if case.broken:
            image = os.path.join(work, BROKEN_NAME)
            if not os.path.exists(image):
                break_relocations(efi, elf, image)
        elif case.copy_name:
            image = os.path.join(work, case.copy_name)
            shutil.copyfile(efi, image)
        command += ["--image", image, "--args", case.args] if number == 0 else ["--then", image, case.args]
    print("$ " + " ".join(command))
    machine = MACHINES[first.arch]
    if machine.acpi_tables and not first.broken:
        offers = qemu_offers_acpi(machine.qemu, machine.qemu_machine)
        print("%s -M %s,help lists %s%s: the report must show %s" % (
            machine.qemu, machine.qemu_machine, "an acpi property" if offers else "no acpi property",
            ", off here" if offers and "acpi=off" in first.machine_options else "",
            ", ".join(TABLE_LINES[kind] for kind in first.tables) or "no table"))
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=BOOT_TIMEOUT + 30)
    print(proc.stdout, end="")
    if not os.path.exists(out):
        fail("qemu_run.py wrote no result (exit %d)" % proc.returncode)
    with open(out) as f:
        result = json.load(f)
    # Counted once a boot, zero or not, so that make test can add them up.
    print("stall guard: %d nudges, %d boots again" % (result.get("nudges", 0), result.get("stalled_boots", 0)))
    return {"exit": proc.returncode, "result": result, "disk_text": disk_text}


def check_load_address(case: Case, result: dict, say: Callable[[str], None]) -> None:
    """The image ran where the case says: QEMU translated its entry code at
    one load address only, in the range from the case's bound to the end of
    RAM. Code is logged as it is translated, before it runs, so the record
    is there whatever the firmware does with the pages after Exit."""
    addresses = result.get("entry_ran_at", [])
    print("the entry was translated at: " + (", ".join("0x%08X" % a for a in addresses) or "nowhere in the range"))
    if len(addresses) != 1:
        say("expected the entry translated at one load address at or above 0x%08X, found %d"
            % (case.loaded_at_or_above, len(addresses)))
    if addresses[0] < case.loaded_at_or_above:
        say("the image ran at 0x%08X, below 0x%08X" % (addresses[0], case.loaded_at_or_above))
    # What README.md and HACKING.md state for this very boot, on this QEMU release, must be what ran.
    qemu = load_address_figures.qemu_release(MACHINES[case.arch].qemu)
    figures = load_address_figures.figures_for(case.arch, case.generation, case.mode, case.memory,
                                               case.machine_options, qemu)
    if not figures:
        print("no figure in README.md or HACKING.md for this boot on QEMU %s" % qemu)
    for figure in figures:
        print("%s states 0x%08X for QEMU %s" % (figure.where, figure.address, qemu))
        if figure.address != addresses[0]:
            say("%s states 0x%08X for this boot, but the image ran at 0x%08X" % (figure.where, figure.address,
                                                                                addresses[0]))


def make_disk(disk, files):
    command = [MAKE_DISK, disk] + ["%s=%s" % item for item in files]
    print("$ " + " ".join(command))
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL)


def gpt_partition_text(disk, generation):
    """The HD() node the firmware must print, from the partition as written."""
    info = subprocess.run(["sgdisk", "-i", "1", disk], stdout=subprocess.PIPE, text=True, check=True).stdout
    fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
    first = int(fields["First sector"].split()[0])
    last = int(fields["Last sector"].split()[0])
    return generation.partition_text.format(partition=1, scheme="GPT", signature=fields["Partition unique GUID"].strip(),
                                            start="0x%X" % first, size="0x%X" % (last - first + 1))


def break_relocations(efi, elf, out):
    """Copy the image with a relocation table and no entry size in its
    dynamic section: DT_REL (DT_RELA on 64-bit) added where the link wrote
    none; where it wrote an empty table with its entry size (RISC-V), that
    entry size made 0."""
    with open(elf, "rb") as f:
        parsed = image_files.Elf(f.read())
    dynamic = parsed.section(".dynamic")
    # Elf32_Dyn with DT_REL and DT_RELENT, or Elf64_Dyn with DT_RELA and DT_RELAENT.
    entry, table_tag, entry_size_tag = ("<II", 17, 19) if parsed.elf_class == 1 else ("<QQ", 7, 9)
    step = struct.calcsize(entry)
    with open(efi, "rb") as f:
        image = bytearray(f.read())
    # Linked at 0 and flattened: the link address is the file offset.
    addr, size = dynamic.addr, dynamic.size
    tags = [struct.unpack_from(entry, image, addr + step * i) for i in range(size // step)]
    first_null = next(i for i, (tag, _) in enumerate(tags) if tag == 0)
    written = [tag for tag, _ in tags[:first_null]]
    if entry_size_tag in written:
        at = written.index(entry_size_tag)
        struct.pack_into(entry, image, addr + step * at, entry_size_tag, 0)
    if table_tag not in written:
        if first_null + 1 >= len(tags):
            fail("no room in the dynamic section for one more tag")
        struct.pack_into(entry, image, addr + step * first_null, table_tag, 0x100)
    with open(out, "wb") as f:
        f.write(image)


def shown(case: Case, text: str) -> str:
    """text as the case's serial terminal shows it: beyond ASCII as itself
    where it writes UTF-8, else each such character as one "?"."""
    if (case.arch, case.generation) in UTF8_TERMINALS:
        return text
    return "".join(char if ord(char) < 0x80 else "?" for char in text)


def expected_report(case: Case, boot_device: str) -> List[str]:
    machine = MACHINES[case.arch]
    if case.mode == "shell":
        # The arguments as typed, drawn by the terminal.
        load_options = case.image_name + (" " + shown(case, case.args) if case.args else "")
        file_path = "\\" + case.image_name
    else:
        load_options, file_path = "<none>", "\\EFI\\BOOT\\" + machine.removable
    return (["Hello, world!", "Running on UEFI " + machine.generations[case.generation].uefi_revision]
            + [TABLE_LINES[kind] for kind in case.tables]
            + ["Load options: " + load_options, "Boot device: " + boot_device, "File path: " + file_path])


def check_case(case, boot, booted, build):
    """The case's own run in the boot's result, checked in full."""
    result, code = booted["result"], booted["exit"]
    number = boot.cases.index(case)
    where = "%s (run %d of %d in %s)" % (case.test_name, number + 1, len(boot.cases), boot.name) \
        if boot.shared else case.test_name

    def say(message):
        fail("%s: %s" % (where, message), result)

    machine = MACHINES[case.arch]
    runs = result.get("runs", [])
    if len(runs) != len(boot.cases):
        say("the driver reported %d runs for %d images" % (len(runs), len(boot.cases)))
    run = runs[number]
    if boot.shared:
        # The boot's own test printed the whole run; this is the case's part of it.
        print("%s: %s" % (where, " ".join(filter(None, (run["image"], run["args"])))))
        print("\n".join(run["report"] or ["(no report)"]))
        print("status: %s" % (run["status_name"] or run["error"]))
    if run["status"] is None:
        say("no status: %s" % run["error"])
    # The driver's exit status sums up every run: 1 if one did not succeed.
    summed = 0 if all(r["status"] == 0 for r in runs) else 1
    if code != summed:
        say("qemu_run exit %d for the statuses %s; expected %d" % (code, [r["status"] for r in runs], summed))
    if case.broken:
        if run["report"]:
            say("a failed self-relocation wrote %r" % run["report"])
        expected = (1 << (machine.uintn_bits - 1)) | 1  # EFI_LOAD_ERROR
        if case.mode == "shell" and machine.uintn_bits > 32:
            # The shell cut the status to its low 32 bits; the driver must say so.
            expected &= 0xFFFFFFFF
            if run.get("status_low_32_of") != machine.uintn_bits:
                say("the driver did not mark %lasterror% as the low 32 bits of a 64-bit status")
        if run["status"] != expected:
            say("status 0x%X; expected 0x%X" % (run["status"], expected))
        if case.mode != "shell" and not any("failed to start" in line and line.endswith(": Load Error")
                                            for line in result["boot_manager"]):
            say("no \"failed to start ...: Load Error\" line")
        return
    generation = machine.generations[case.generation]
    boot_device = booted["disk_text"] if case.mode == "disk" else (
        machine.drive + "/" + generation.partition_text.format(**FAT_PARTITION))
    expected = expected_report(case, boot_device)
    got = run["report"]
    for i in range(max(len(expected), len(got))):
        want = expected[i] if i < len(expected) else "(no line)"
        have = got[i] if i < len(got) else "(no line)"
        if want != have:
            say("report line %d: expected %r, got %r" % (i + 1, want, have))
    if run["status"] != 0:
        say("status 0x%X; expected EFI_SUCCESS" % run["status"])
    if case.mode != "shell":
        failed = [line for line in result["boot_manager"] if "failed to start" in line]
        if failed:
            say("boot manager reported: " + failed[0])
        # Proof of success on this path: the boot manager went on to its menu
        # (where it prints no line for that, its front page came after the report).
        front_page = MACHINES[case.arch].generations[case.generation].front_page
        if front_page:
            console = result["console"]
            if front_page not in console[console.rfind("File path: "):]:
                say("the boot manager did not go on to its front page after the image")
        elif not any('loading Boot0000 "UiApp"' in line for line in result["boot_manager"]):
            say("the boot manager did not go on to UiApp after the image")
    if case.loaded_at_or_above is not None:
        check_load_address(case, result, say)


def result_file(results, boot):
    return os.path.join(results, boot.name + ".json")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name", nargs="?", help="a case's or a shared boot's test name")
    parser.add_argument("--list", action="store_true",
                        help="print each test: \"boot NAME\" for a shared boot, \"case NAME [BOOT]\" for a case")
    parser.add_argument("--build", help="where make put the images")
    parser.add_argument("--results", help="where shared boots leave their results for their cases")
    opts = parser.parse_args()
    boots = all_boots()
    if opts.list:
        for boot in boots:
            if boot.shared:
                print("boot %s" % boot.name)
            for case in boot.cases:
                print("case %s%s" % (case.test_name, " " + boot.name if boot.shared else ""))
        return
    if not opts.name or not opts.build:
        parser.error("NAME and --build are needed unless --list")
    build = os.path.abspath(opts.build)
    shared = {boot.name: boot for boot in boots if boot.shared}
    if opts.name in shared:
        boot = shared[opts.name]
        if not opts.results:
            parser.error("a shared boot needs --results")
        os.makedirs(opts.results, exist_ok=True)
        out = result_file(opts.results, boot)
        if os.path.exists(out):
            os.remove(out)
        with tempfile.TemporaryDirectory(prefix="bootreport-fw-") as work:
            booted = run_boot(boot, build, work)
        with open(out, "w") as f:
            json.dump(booted, f, indent=2)
        # Whatever the runs gave, each case's own test judges its run.
        print("booted %d cases: %s" % (len(boot.cases), ", ".join(case.test_name for case in boot.cases)))
        return
    found = [(case, boot) for boot in boots for case in boot.cases if case.test_name == opts.name]
    if not found:
        parser.error("no case %s (see --list)" % opts.name)
    case, boot = found[0]
    if boot.shared:
        if not opts.results or not os.path.exists(result_file(opts.results, boot)):
            fail("%s: its boot %s left no result in %s (ctest runs that boot first, as this test's fixture)"
                 % (case.test_name, boot.name, opts.results))
        with open(result_file(opts.results, boot)) as f:
            check_case(case, boot, json.load(f), build)
    else:
        with tempfile.TemporaryDirectory(prefix="bootreport-fw-") as work:
            check_case(case, boot, run_boot(boot, build, work), build)
    print("PASS: " + case.test_name)


if __name__ == "__main__":
    main()
