"""tools/qemu_run.py's command line: the options, the plan they make, and
what the run prints."""
import argparse
import dataclasses
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
from typing import Dict, List, NoReturn, Optional, Sequence, Tuple

from . import boot, edk2, firmware_files, input_files, qemu, screen_dumps, shim
from .machines import MACHINES, Generation, Machine
from .result import FAILURES, Result, Run, refusal, schema_help

DESCRIPTION = """\
Boot bootreport on EDK2 in QEMU and show its report. --arch picks the
machine and --firmware its EDK2 generation, both as machines/<key>.mk
describes them.

Modes:
  shell      the image is \\bootreport.efi on a FAT directory drive; the EFI
             Internal Shell runs it from startup.nsh with --args, echoes
             %lasterror%, runs each --then image the same way, then powers off.
  removable  the image is \\EFI\\BOOT\\<the machine's removable name> on a FAT
             drive and the boot manager starts it; EDK2 names a failing status
             in "BdsDxe: failed to start ...: <status>" and says nothing for
             success, then goes on to its menu (UiApp). OVMF first tries a SATA
             DVD-ROM ("failed to load ... Not Found"), so only the lines naming
             our drive count.
  disk       like removable, but from a raw disk image (see make-disk.sh).

The boot manager's own boot wait is 0 (QEMU hands it over through its
firmware configuration): the wait only gives a key press the chance to open
the boot menu, and qemu-system-arm's TCG now and then misses the timer
interrupt during it, so that boot stalls. --boot-wait keeps the firmware's wait.

Stall guard: when the console stays silent for --stall-seconds before the run
is over, the driver nudges QEMU once through its monitor (which ended every
stall seen); when that brings nothing, it boots again, at most {attempts}
boots. Every use is printed and counted in the JSON. --timeout bounds the
whole run, boots again included; stopping QEMU adds at most a few seconds.

On 64-bit firmware the shell's %lasterror% shows the low 32 bits of a status
only (EFI_LOAD_ERROR reads 0x1, as a warning would); the run then says
"status_low_32_of": 64. The boot manager's "failed to start" line names the
whole status, so that is the mode to read a failure in.

QEMU runs under TCG unless --accel auto (KVM where the host runs the
machine's architecture, /dev/kvm opens and, for a firmware that needs System
Management Mode, that KVM has it) or --accel kvm asks for KVM; then TCG when
KVM cannot start or cannot run the guest (a boot again at once, not counted
as a stall). One line says which accelerator runs, and why.

Before QEMU starts, the driver checks what it is given: each image is a PE
file for the machine (its COFF Machine) holding all its sections' data; the
disk has a partition table or boot sector; a --secure-boot or --vars file
is the size of the generation's vars; the firmware's files are whole; --cpu is a
core QEMU lists for the machine (-cpu help) and --memory a size, neither
recorded in the machine description as not booting its firmware; the
output files can be written. In shell mode the shell's "Script Error
Status:" (it could not load the image, or the line does not parse) ends the
run at once with the shell's words.

The report goes to standard output, everything the driver says to standard
error.

Secure Boot: --secure-boot VARS.fd boots the generation's Secure Boot code
(the machine description's secure_boot_code, with its -M options and QEMU
arguments) on a copy of VARS.fd, a vars file with keys enrolled (see
tools/secure_boot_vars.py), in removable or disk mode: Debian's firmware
refuses its own UEFI Shell under Secure Boot. A refusal is the boot
manager's "failed to load ...: Access Denied" (or "Security Violation") for
our drive; the run's "refused" then holds those words, and the driver ends
QEMU, since the firmware goes on to its menu and waits there.

A boot entry: --vars VARS.fd boots the disk (disk mode) on a copy of
VARS.fd in place of the generation's empty vars, a vars file holding a
Boot#### and BootNext as efibootmgr writes them (tools/boot_entry_vars.py
writes one offline). Such an entry names the partition alone, a short-form
path (HD(1,GPT,...)/\\EFI\\...): the boot manager's lines from it count as our
drive's, since the firmware's own options name the whole path, and the
run's image is the file the entry names.

The NX edition: --edition nx makes the default image the machine's NX one
(build/nx/<image>.efi: page-aligned sections, code not writable, data not
executable). --strict-nx boots the generation's strict-NX build (the machine
description's strict_nx_code, Debian 13's *.secboot.strictnx.fd, with the
Secure Boot code's -M options and QEMU arguments), on its empty vars
(Secure Boot off) or on --secure-boot VARS.fd. Those builds have no UEFI
shell: in shell mode their boot manager says "BdsDxe: No bootable option or
device was found." and waits for a key; the driver ends the run there.

Through shim: --shim, with --secure-boot VARS.fd holding Microsoft's keys
(tools/secure_boot_vars.py --microsoft, and --mok-cert for a Machine Owner
Key), boots Debian 12's signed shim (fetched by tools/fetch_firmware.py
--shim), which starts the image: in removable mode the drive holds shim as
\\EFI\\BOOT\\<removable>, its MokManager beside it and --image (the NX
image unless --edition says) as the file shim starts (grubx64.efi, ...),
and no fallback; disk mode boots the disk as make disk SHIM=1 writes it.
shim refuses an image it cannot verify in a dialog that waits for a key
("Verification failed: (0x1A) Security Violation"), then starts MokManager,
whose countdown waits 10 seconds: the driver answers each screen with one
key (Enter on the dialog and the countdown, "Continue boot" in the menu),
never waits out the countdown, and the refusal is shim's words, then the
boot manager's "failed to start ..." line; exit status 3. --enroll-mok
(disk mode) walks MokManager's "Enroll key from disk" instead: the disk's
\\{mok} (make disk SHIM=1 writes it), Continue, Yes, Reboot; QEMU then
runs without -no-reboot, allows the firmware one reset (a second powers it
off), and the run's report is that of the boot after it.

A display: --display adds the machine's display and a keyboard its firmware
reads (the machine description's display_args: q35's own VGA and PS/2
keyboard on x64 and ia32, a virtio GPU and a USB keyboard on aa64, each at a
slot that leaves our drive's device path as it is). The serial console stays
a firmware console, so the report reads the same. --screen-dumps DIR (which
adds --display) dumps the screen over a QMP monitor of its own every
--dump-every seconds from QEMU's start, as PPM files in DIR, each different
frame kept once (frame-0000.ppm, ...; an earlier run's frames there are
replaced); the JSON's screen_dumps holds each dump's times and frame, and
the run goes on {linger:g} s after it is over, so that the dumps show what the
firmware drew next.

The NX image holds its report where the boot manager starts it (removable
and disk modes): after its last line it writes
"{hold}", waits for a key or 30 s, and then exits as
the classic image does. The line is no report line: each run's held says
the image wrote it. The driver sends a space once the line is whole
(--key-after SECONDS later; --no-key: none, the image waits its 30 s) and
says so; --wait leaves the key to a person: the report is shown as the hold
begins, and a key typed on the terminal (no Enter needed) or in QEMU's own
window, where DISPLAY is set and QEMU has GTK, ends it. A shell keeps its
screen, so there the image must not hold: the driver sends no key in shell mode.

A CPU exception: EDK2 prints a dump ("!!!! X64 Exception Type - 0E(#PF -
Page-Fault) ...", "IA32 Exception Type", "RISCV64 Exception Type", with the
registers; "Synchronous Exception at 0x..." on AArch64, "Undefined OpCode
Exception PC at 0x..." on ARM) and hangs. The driver ends the run once the
dump is whole (or after {quiet:g} s of quiet that follows it); the JSON's exception
holds its kind and every address it names (the PC first; CR2 and, on x86,
the ImageBase and EntryPoint of the image the PC lies in).

Exit status: 0 when every image ended with EFI_SUCCESS, 1 when one ended
with any other status, 3 when the firmware refused to start one under
Secure Boot, 2 when one has no status (the firmware or the shell never
started it, an earlier image never ended, an exception dump, no UEFI
shell, timeout, QEMU failure, a firmware file missing or damaged), 64 on
bad usage (a file given that is not what the run needs included), 130
when interrupted. --json is written on every exit,
its "failure" naming what failed.
""".format(attempts=boot.BOOT_ATTEMPTS, quiet=boot.EXCEPTION_QUIET, mok=shim.MOK_CERTIFICATE,
           linger=boot.DUMP_LINGER, hold=edk2.HOLD_LINE)

ACCELERATOR_NAMES = {"tcg": "TCG", "kvm": "KVM"}
# The shell runs the first image under this name: its load options start with it.
FIRST_NAME = "bootreport.efi"
PROG = "qemu_run"
HINT = "tools/qemu_run.py --help shows every option"
# QEMU's -m: MiB, or a size with a suffix.
MEMORY_SIZE = re.compile(r"^([0-9]+)([MmGgTt]?)$")
MEMORY_UNITS = {"": 1, "m": 1, "g": 1024, "t": 1024 * 1024}
OUTPUTS = (("--json", "json"), ("--raw", "raw"), ("--dump-ram", "dump_ram"))
# The images' editions: the classic layout, and the NX one under build/nx/.
EDITIONS = ("classic", "nx")
# A dump every 25 ms shows a frame that stayed 0.15 s at least 5 times.
DUMP_EVERY = 0.025


class Refused(Exception):
    """The run cannot start: failure names why (result.FAILURES), message says it in one line."""

    def __init__(self, failure: str, message: str) -> None:
        super().__init__(message)
        self.failure = failure
        self.message = message


class Parser(argparse.ArgumentParser):
    # The message and a hint, not the whole usage block; the caller writes the JSON.
    def error(self, message: str) -> NoReturn:
        raise Refused("usage", message)


def usage(message: str) -> NoReturn:
    raise Refused("usage", message)


def bad_input(message: str) -> NoReturn:
    raise Refused("input", message)


def positive_seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not seconds > 0:
        raise argparse.ArgumentTypeError("%s: must be more than 0 seconds" % text)
    return seconds


def non_negative_seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not seconds >= 0:
        raise argparse.ArgumentTypeError("%s: must be 0 seconds or more" % text)
    return seconds


def memory_size(text: str) -> int:
    """MiB from a size as QEMU's -m takes it: a number of MiB, or with M, G or T."""
    found = MEMORY_SIZE.match(text.strip())
    if not found:
        raise argparse.ArgumentTypeError("%r is not a size: a number of MiB, or with M, G or T (2048, 2G)" % text)
    mib = int(found.group(1)) * MEMORY_UNITS[found.group(2).lower()]
    if mib == 0:
        # QEMU reads -m 0 as its own default size for the machine, not as no memory.
        raise argparse.ArgumentTypeError("0: give the size in MiB (QEMU would read 0 as its own default)")
    return mib


def parser() -> Parser:
    p = Parser(prog=PROG, description=DESCRIPTION, epilog=schema_help(),
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arch", choices=sorted(MACHINES), required=True)
    p.add_argument("--firmware", metavar="GENERATION",
                   help="the EDK2 generation: %s (default: the host's own, the one its system packages "
                   "install and so always there, where the machine has it; else the machine's first)" % "; ".join(
                       "%s %s" % (key, ", ".join(m.generations)) for key, m in sorted(MACHINES.items())))
    p.add_argument("--mode", choices=("shell", "removable", "disk"), default="shell")
    p.add_argument("--image", help="the EFI image (shell, removable; default: the architecture's build of --edition)")
    p.add_argument("--edition", choices=EDITIONS,
                   help="the default image's edition: classic (build/<image>.efi) or nx, the page-aligned "
                   "W^X one (build/nx/<image>.efi); default classic, nx with --shim")
    p.add_argument("--disk", default="build/bootreport.img", help="the disk image (disk mode)")
    p.add_argument("--args", default="", help="load options text after the image name (shell mode)")
    p.add_argument("--then", nargs=2, action="append", default=[], metavar=("FILE", "ARGS"),
                   help="shell mode: then run FILE (under its own name) with ARGS in the same boot; repeatable")
    p.add_argument("--cpu", help="the core: any QEMU lists for the machine (qemu-system-<arch> -M <machine> "
                   "-cpu help; NAME,FEATURES as QEMU takes it) but those the machine description records "
                   "as not booting its firmware (default: the first of the architecture's list)")
    p.add_argument("--memory", type=memory_size, metavar="SIZE",
                   help="RAM in MiB, or with M, G or T as QEMU's -m takes it, within what the machine "
                   "description records its firmware boots with (default: the first of the architecture's sizes)")
    p.add_argument("--machine-options", metavar="LIST", default="",
                   help="comma-separated options for -M, e.g. acpi=off")
    p.add_argument("--boot-wait", action="store_true",
                   help="keep the boot manager's own boot wait (about 5 s on ARM; none seen on OVMF) "
                   "(default: wait 0)")
    p.add_argument("--accel", choices=("tcg", "auto", "kvm"), default="tcg",
                   help="tcg (the default, as the tests run); auto: KVM where the host runs the "
                   "machine's architecture, /dev/kvm opens and has the System Management Mode the "
                   "firmware may need, TCG otherwise; kvm: KVM whatever the host; with KVM asked for, "
                   "TCG whenever KVM fails")
    p.add_argument("--timeout", type=positive_seconds, default=60.0,
                   help="seconds for the whole run, boots again included, before QEMU is stopped")
    p.add_argument("--stall-seconds", type=positive_seconds, default=boot.STALL_SECONDS,
                   help="console silence before the stall guard nudges QEMU, and again before it boots again")
    p.add_argument("--json", metavar="FILE", help="write the result as JSON (below), on every exit")
    p.add_argument("--raw", metavar="FILE", help="write the raw console bytes")
    p.add_argument("--dump-ram", metavar="FILE",
                   help="after the run, write the guest RAM to FILE (sparse; its base address is in the JSON)")
    p.add_argument("--trace-entry", metavar="FIRST..LAST",
                   help="log the code QEMU translates in that address range and name the load address "
                   "at which each image's entry ran (each run's entry_ran_at): a proof of where it ran "
                   "that does not depend on timing, since code is logged before it runs (shell and "
                   "removable modes: it reads the .efi files)")
    p.add_argument("--secure-boot", metavar="VARS.fd",
                   help="boot with Secure Boot enforced: the generation's Secure Boot code on a copy of "
                   "VARS.fd, a vars file with keys enrolled (removable and disk modes)")
    p.add_argument("--vars", metavar="VARS.fd",
                   help="boot the disk on a copy of VARS.fd in place of the generation's empty vars: "
                   "vars holding a boot entry for it (disk mode; see above)")
    p.add_argument("--strict-nx", action="store_true",
                   help="boot the generation's strict-NX build (the machine description's strict_nx_code, "
                   "with the Secure Boot code's options), on its empty vars or on --secure-boot VARS.fd; "
                   "it has no UEFI shell")
    p.add_argument("--shim", action="store_true",
                   help="boot through Debian's signed shim, with --secure-boot vars holding Microsoft's keys "
                   "(removable and disk modes; see above)")
    p.add_argument("--enroll-mok", action="store_true",
                   help="with --shim, disk mode: enroll the disk's \\%s in MokManager, let the firmware reset "
                   "once, and read the next boot's report" % shim.MOK_CERTIFICATE)
    p.add_argument("--display", action="store_true",
                   help="attach the machine's display and a keyboard its firmware reads (the machine "
                   "description's display_args), leaving our drive's device path as it is")
    p.add_argument("--screen-dumps", metavar="DIR",
                   help="dump the screen over QMP into DIR (made if missing), each different frame once as "
                   "frame-NNNN.ppm, every dump's times in the JSON; adds --display")
    p.add_argument("--dump-every", type=positive_seconds, metavar="SECONDS",
                   help="seconds from one screen dump's start to the next's (with --screen-dumps; default %g)"
                   % DUMP_EVERY)
    p.add_argument("--key-after", type=non_negative_seconds, default=0.0, metavar="SECONDS",
                   help="send the key that ends the NX image's hold SECONDS after its line (default 0)")
    p.add_argument("--no-key", action="store_true", help="send no key for the hold: the image waits its 30 s")
    p.add_argument("--wait", action="store_true",
                   help="leave the hold's key to a person: the report shown as the hold begins, a key typed "
                   "on the terminal passed on, or in QEMU's own window (-display gtk) where DISPLAY is set "
                   "and QEMU has GTK")
    p.add_argument("--verbose", action="store_true", help="show the whole cleaned console (on standard error)")
    p.add_argument("--qemu", help="the QEMU binary (default: the architecture's)")
    return p


def json_target(argv: Sequence[str]) -> Optional[str]:
    """The --json file, read on its own so that a usage error can be written there too."""
    only = argparse.ArgumentParser(add_help=False)
    only.add_argument("--json")
    try:
        return only.parse_known_args(list(argv))[0].json
    except SystemExit:
        return None


def images(opts: argparse.Namespace, machine: Machine) -> Tuple[boot.Image, ...]:
    """The images the boot runs, each under its name on the drive."""
    edition = opts.edition or ("nx" if opts.shim else "classic")
    first = opts.image or (machine.nx_image_path if edition == "nx" else machine.image_path)
    if opts.mode != "shell":
        if opts.args or opts.then:
            usage("--args and --then need --mode shell: only the shell passes load options and runs several images")
        return (boot.Image(first, FIRST_NAME, ""),) if opts.mode == "removable" else ()
    chosen = [boot.Image(first, FIRST_NAME, opts.args)]
    names = {FIRST_NAME: os.path.abspath(first)}
    for file, args in opts.then:
        name = os.path.basename(file)
        if not name.lower().endswith(".efi"):
            usage("--then %s: the shell runs .efi files only" % file)
        if names.setdefault(name, os.path.abspath(file)) != os.path.abspath(file):
            usage("--then %s: another image already has the name %s" % (file, name))
        chosen.append(boot.Image(file, name, args))
    for image in chosen:
        try:
            edk2.shell_line(image.name, image.args)
        except ValueError as e:
            usage("%s: %s" % ("--args" if image.name == FIRST_NAME else "--then %s ARGS" % image.file, e))
    return tuple(chosen)


def trace_range(text: Optional[str]) -> Optional[Tuple[int, int]]:
    if text is None:
        return None
    try:
        first, last = (int(end, 0) for end in text.split(".."))
    except ValueError:
        usage("--trace-entry %s: FIRST..LAST, two addresses" % text)
    return first, last


def default_generation(machine: Machine) -> str:
    own = firmware_files.host_generation()
    return own if own in machine.generations else next(iter(machine.generations))


def chosen_cpu(opts: argparse.Namespace, machine: Machine, generation: Generation) -> str:
    """--cpu as QEMU takes it, its name one QEMU lists for the machine, and
    not one the description records as not booting this firmware."""
    cpu = opts.cpu or machine.cpus[0]
    name = cpu.split(",")[0]
    if name not in machine.cpus:
        binary = opts.qemu or machine.qemu
        try:
            names = qemu.cpu_names(binary, machine.qemu_machine)
        except (OSError, ValueError) as e:
            raise Refused("qemu", "cannot ask %s for its cores: %s" % (binary, e))
        if name not in names:
            usage("--cpu %s: %s -M %s has no such core (%s -M %s -cpu help lists %d)" % (
                cpu, binary, machine.qemu_machine, binary, machine.qemu_machine, len(names)))
    if name in generation.cpus_not_booting:
        usage("--cpu %s: EDK2 %s for %s does not boot on it: %s (machines/%s.mk)" % (
            cpu, generation.name, machine.key, generation.cpus_not_booting_why, machine.key))
    return cpu


def chosen_memory(opts: argparse.Namespace, machine: Machine, generation: Generation) -> int:
    memory = opts.memory or machine.memory_mib[0]
    boot_manager, shell = generation.memory_least_mib
    least = shell if opts.mode == "shell" else boot_manager
    if memory < least:
        usage("--memory %d: EDK2 %s for %s boots %s with %d MiB or more (machines/%s.mk)" % (
            memory, generation.name, machine.key, "its shell" if opts.mode == "shell" else "from its boot manager",
            least, machine.key))
    if generation.memory_below_mib is not None and memory >= generation.memory_below_mib:
        usage("--memory %d: EDK2 %s for %s boots with less than %d MiB only (machines/%s.mk)" % (
            memory, generation.name, machine.key, generation.memory_below_mib, machine.key))
    return memory


def output_problem(path: str) -> Optional[str]:
    """Why the driver could not write path, found by making a file beside it."""
    if os.path.isdir(path):
        return "is a folder, not a file"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "there is no folder %s" % folder
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".qemu_run-")
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        return "cannot write in %s (%s)" % (folder, e.strerror or e)
    return None


def folder_problem(path: str) -> Optional[str]:
    """Why the driver could not keep screen dumps in path, which it makes if missing."""
    if os.path.exists(path) and not os.path.isdir(path):
        return "is not a folder"
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        return "cannot make it (%s)" % (e.strerror or e)
    return output_problem(os.path.join(path, "frame-0000.ppm"))


def check_inputs(opts: argparse.Namespace, machine: Machine, chosen: Sequence[boot.Image]) -> None:
    """Every file the run reads or writes, before QEMU starts (the vars file's size apart)."""
    problem = opts.screen_dumps and folder_problem(opts.screen_dumps)
    if problem:
        bad_input("--screen-dumps %s: %s" % (opts.screen_dumps, problem))
    for option, path in (("--secure-boot", opts.secure_boot), ("--vars", opts.vars)):
        problem = path and input_files.opened(path)
        if problem:
            bad_input("%s %s: %s" % (option, path, problem))
    for option, name in OUTPUTS:
        path = getattr(opts, name)
        problem = path and output_problem(path)
        if problem:
            bad_input("%s %s: %s" % (option, path, problem))
    for number, image in enumerate(chosen):
        problem = input_files.pe_problem(image.file, machine)
        if problem:
            bad_input("%s %s: %s" % ("--image" if number == 0 else "--then", image.file, problem))
    if opts.mode == "disk":
        problem = input_files.disk_problem(opts.disk)
        if problem:
            bad_input("--disk %s: %s" % (opts.disk, problem))


def check_vars(option: str, vars_file: str, template: str) -> None:
    """A --secure-boot or --vars file is the size of the empty vars it was written into."""
    problem = input_files.vars_problem(vars_file, template)
    if problem:
        bad_input("%s %s: %s" % (option, vars_file, problem))


def check_firmware(machine: Machine, generation: Generation, secure: bool, strict_nx: bool) -> None:
    code = generation.strict_nx_code if strict_nx else generation.secure_boot_code if secure else generation.code
    secure = secure or strict_nx
    exact = machine.pflash_bytes if generation.attach == "pflash" else None
    for what, path in (("code", code), ("vars", generation.secure_boot_vars if secure else generation.vars)):
        problem = input_files.firmware_problem(path, exact)
        if problem:
            raise Refused("firmware", "EDK2 %s for %s: its %s file %s %s" % (
                generation.name, machine.key, what, path, problem))


def accelerator(opts: argparse.Namespace, machine: Machine, options: Sequence[str]) -> Tuple[str, Optional[str]]:
    """The accelerator QEMU is asked for, and why (None: --accel tcg, nothing to say)."""
    if opts.accel == "tcg":
        return "tcg", None
    if opts.accel == "kvm":
        return "kvm", "asked for with --accel kvm"
    return qemu.kvm_choice(machine, options)


def plan_from(argv: Sequence[str]) -> Tuple[boot.Plan, argparse.Namespace]:
    """The run the arguments ask for, every input checked; raises Refused."""
    opts = parser().parse_args(list(argv))
    machine = MACHINES[opts.arch]
    generation_name = opts.firmware or default_generation(machine)
    if generation_name not in machine.generations:
        usage("--firmware %s: %s has %s" % (generation_name, opts.arch, ", ".join(machine.generations)))
    described = machine.generations[generation_name]
    cpu = chosen_cpu(opts, machine, described)
    memory = chosen_memory(opts, machine, described)
    chosen = images(opts, machine)
    # A machine with no signed shim is told so before whatever its firmware lacks.
    if opts.shim:
        check_shim(opts, machine)
    elif opts.enroll_mok:
        usage("--enroll-mok needs --shim: MokManager is shim's")
    if opts.secure_boot:
        if opts.mode == "shell":
            usage("--secure-boot needs --mode removable or disk: the firmware refuses its own shell under Secure Boot")
        if not described.secure_boot_code:
            usage("--secure-boot: %s on EDK2 %s does not enforce Secure Boot" % (opts.arch, generation_name))
    if opts.vars:
        if opts.mode != "disk":
            usage("--vars needs --mode disk: its boot entry names a partition of the disk")
        if opts.secure_boot or opts.strict_nx:
            usage("--vars boots the generation's own code on its vars; --secure-boot and --strict-nx bring theirs")
    if opts.strict_nx and not described.strict_nx_code:
        usage("--strict-nx: EDK2 %s for %s has no strict-NX build (machines/%s.mk names none)"
              % (generation_name, opts.arch, opts.arch))
    if (opts.display or opts.screen_dumps) and not machine.display_args:
        usage("--%s: machines/%s.mk names no display (display_args): none was measured to leave the drive's "
              "device path as it is" % ("screen-dumps" if opts.screen_dumps else "display", opts.arch))
    if opts.dump_every is not None and not opts.screen_dumps:
        usage("--dump-every needs --screen-dumps")
    trace = trace_range(opts.trace_entry)
    if trace and opts.mode == "disk":
        usage("--trace-entry reads the entry of the .efi file it boots: --mode shell or removable")
    if opts.wait and (opts.no_key or opts.key_after):
        usage("--wait leaves the hold's key to a person: the driver sends none, whatever --no-key or --key-after say")
    if opts.wait and opts.mode == "shell":
        usage("--wait: started by the UEFI shell the NX image holds nothing (the shell keeps the screen): "
              "--mode removable or disk")
    check_inputs(opts, machine, chosen)
    try:
        generation = firmware_files.installed(described)
    except firmware_files.FirmwareMissing as e:
        raise Refused("firmware", str(e))
    if opts.secure_boot:
        check_vars("--secure-boot", opts.secure_boot, generation.secure_boot_vars)
    if opts.vars:
        check_vars("--vars", opts.vars, generation.vars)
    check_firmware(machine, generation, bool(opts.secure_boot), opts.strict_nx)
    shim_files = shim_package_files(machine) if opts.shim and opts.mode == "removable" else ()
    if opts.vars:
        generation = dataclasses.replace(generation, vars=opts.vars)
    if opts.secure_boot or opts.strict_nx:
        generation = firmware_files.secure_boot(generation, opts.secure_boot, opts.strict_nx)
    window = opts.wait and has_window(opts.qemu or machine.qemu)
    machine_options = tuple(o for o in opts.machine_options.split(",") if o)
    accel, accel_why = accelerator(opts, machine, generation.machine_options + machine_options)
    plan = boot.Plan(machine=machine, generation=generation, mode=opts.mode,
                     images=chosen, disk=opts.disk if opts.mode == "disk" else None, cpu=cpu, memory=memory,
                     machine_options=machine_options, accel=accel, accel_why=accel_why,
                     boot_wait=opts.boot_wait, timeout=opts.timeout, stall_seconds=opts.stall_seconds,
                     dump_ram=opts.dump_ram, trace_entry=trace, qemu=opts.qemu,
                     verbose=opts.verbose, secure_boot=opts.secure_boot, strict_nx=opts.strict_nx,
                     shim=opts.shim, shim_files=shim_files,
                     enroll_mok=shim.MOK_CERTIFICATE if opts.enroll_mok else None, vars_file=opts.vars,
                     display=opts.display or bool(opts.screen_dumps), screen_dumps=opts.screen_dumps,
                     dump_every=opts.dump_every or DUMP_EVERY,
                     key_after=None if opts.no_key or opts.wait else opts.key_after,
                     wait=opts.wait, window=window)
    return plan, opts


def check_shim(opts: argparse.Namespace, machine: Machine) -> None:
    """What --shim and --enroll-mok need, before anything is read."""
    if not machine.shim:
        usage("--shim: Debian 12 signs no shim for %s (%s): machines/%s.mk names none"
              % (machine.key, machine.debian_architecture, machine.key))
    if opts.mode == "shell":
        usage("--shim needs --mode removable or disk: the boot manager starts shim")
    if not opts.secure_boot:
        usage("--shim needs --secure-boot VARS.fd with Microsoft's keys, which signed shim "
              "(tools/secure_boot_vars.py --microsoft, --mok-cert CERT for your MOK)")
    if opts.enroll_mok and opts.mode != "disk":
        usage("--enroll-mok needs --mode disk: MokManager enrolls the disk's \\%s, where make disk SHIM=1 writes it"
              % shim.MOK_CERTIFICATE)


def shim_package_files(machine: Machine) -> Tuple[str, ...]:
    """The signed shim and MokManager of the machine, from the fetched cache."""
    try:
        return tuple(str(firmware_files.shim_file(machine.debian_architecture, path))
                     for path in (machine.shim, machine.shim_mok_manager))
    except firmware_files.FirmwareMissing as e:
        raise Refused("firmware", str(e))


def has_window(binary: str, display: Optional[str] = None) -> bool:
    """QEMU can open its own window here: an X display is set (DISPLAY, or
    display) and QEMU has its GTK module."""
    if not (display if display is not None else os.environ.get("DISPLAY")):
        return False
    try:
        return "gtk" in qemu.display_backends(binary)
    except (OSError, subprocess.SubprocessError):
        return False


def say(text: str) -> None:
    sys.stdout.flush()
    sys.stderr.write("%s: %s\n" % (PROG, text))
    sys.stderr.flush()


report_line = boot.report_line


def show(plan: boot.Plan, result: Result) -> None:
    """The report on standard output; the driver's own lines on standard error."""
    if result.qemu_failed:
        say("QEMU did not start%s: %s" % (
            " (exit code %s)" % result.qemu_exit if result.qemu_exit is not None else "", result.qemu_failed))
        return
    if plan.verbose:
        sys.stderr.write(result.console)
        sys.stderr.write("\n----\n")
    where = "%s mode, %s %s, %s, %d MiB, EDK2 %s%s%s%s%s, %s" % (
        plan.mode, plan.machine.key,
        ",".join((plan.machine.qemu_machine,) + plan.generation.machine_options + plan.machine_options),
        plan.cpu, plan.memory, plan.generation.name, " strict-NX build" if plan.strict_nx else "",
        " with Secure Boot" if plan.secure_boot else "", " on the vars of --vars" if plan.vars_file else "",
        " through shim" if plan.shim else "",
        ACCELERATOR_NAMES.get(result.accelerator or "", "accelerator unknown") + (" (KVM failed)" if result.kvm_failed else ""))
    say("%s; %s" % (where, result.firmware_banner or "no firmware banner"))
    for number, run in enumerate(result.runs, 1):
        if len(result.runs) > 1:
            say("run %d of %d: %s" % (number, len(result.runs), " ".join(filter(None, (run.image, run.args)))))
        if plan.trace_entry:
            say("the entry ran at %s" % (", ".join("0x%X" % a for a in run.entry_ran_at) or
                                         "no load address in the traced range"))
        if not (plan.wait and run.held and plan.mode != "shell"):
            # With --wait the report was shown as the hold began.
            for line in run.report:
                report_line(line)
        if not run.report and run.status is not None:
            say("the image wrote no report")
        for line in result.shim_messages:
            say("shim: %s" % line)
        if result.shim_answers:
            say("answered: %s" % ", ".join("%s %s%s" % (answer["screen"], answer["key"], " (%s)" % answer["choice"]
                                                         if answer["choice"] else "") for answer in result.shim_answers))
        if result.resets:
            say("the firmware reset the machine %s" % ("once" if result.resets == 1 else "%d times" % result.resets))
        if run.held:
            say(held_words(plan, run))
        if run.refused_by == "shim":
            failed = [line for line in result.boot_manager if "failed to" in line and plan.machine.drive in line]
            say("refused under Secure Boot by shim: %s%s" % (run.refused, "; then %s" % failed[0] if failed else ""))
        elif run.refused:
            say("refused under Secure Boot: %s" % run.refused)
        elif run.status is not None:
            say("status %s (%s)" % (
                edk2.describe_status(run.status, plan.machine.uintn_bits, run.status_low_32_of), run.status_source))
        else:
            say(run.error or "no status")
    if result.screen_dumps is not None:
        say(screen_dumps.describe(result.screen_dumps))
    first = result.runs[0] if result.runs else None
    if first is not None and first.seconds_to_report_end is not None:
        prompt = result.seconds_to_shell_prompt
        say("%s%.1f s to the report's last line, %.1f s in all" % (
            ("%.1f s to the shell prompt, " % prompt) if prompt is not None else "",
            first.seconds_to_report_end, result.seconds_total or 0.0))


def held_words(plan: boot.Plan, run: Run) -> str:
    """What the driver did about the hold, in one line."""
    held = "the image held its report (\"%s\") until a key" % edk2.HOLD_LINE
    if plan.mode == "shell":
        return held + ", which it must not do when a shell started it: it waited its 30 s"
    after = None if run.seconds_to_key is None or run.seconds_to_hold_line is None else \
        run.seconds_to_key - run.seconds_to_hold_line
    if plan.wait:
        return held + (": it was a person's, typed %.1f s after the line" % after if after is not None
                       else ": it was a person's, and none was typed here (a key in QEMU's window is not seen "
                       "by the driver; with none at all the image waited its 30 s)")
    if after is not None:
        return "%s: the driver sent a space %.1f s after the line (--wait, make run WAIT=1: a person presses it)" % (
            held, after)
    return held + ": the driver sent none (--no-key), so it waited its 30 s"


def write_atomically(path: str, text: str) -> None:
    """path holds the old contents or the new ones, never a part: a file
    beside it, renamed over it once whole."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".%s." % os.path.basename(path))
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def write_json(path: Optional[str], result: Result) -> None:
    if not path:
        return
    try:
        write_atomically(path, json.dumps(result.to_json(), indent=2) + "\n")
    except OSError as e:
        say("--json %s: cannot write it (%s)" % (path, e.strerror or e))


def main(argv: Sequence[str]) -> int:
    json_path = json_target(argv)
    try:
        plan, opts = plan_from(argv)
    except Refused as e:
        say(e.message)
        if e.failure == "usage":
            say(HINT)
        if json_path and output_problem(json_path) is None:
            write_json(json_path, refusal(e.failure, e.message))
        return FAILURES[e.failure][0]
    # A SIGTERM (ctest's timeout, say) unwinds like Ctrl-C, so QEMU is stopped.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        result, raw = boot.boot(plan)
    except KeyboardInterrupt:
        say("interrupted; QEMU stopped")
        write_json(opts.json, refusal("interrupted", "interrupted; QEMU stopped"))
        return FAILURES["interrupted"][0]
    code = result.settle()
    if opts.raw:
        try:
            write_atomically(opts.raw, raw)
        except OSError as e:
            say("--raw %s: cannot write it (%s)" % (opts.raw, e.strerror or e))
    write_json(opts.json, result)
    show(plan, result)
    return code
