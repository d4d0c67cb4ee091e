"""tools/qemu_run.py's command line: the options, the plan they make, and
what the run prints."""
import argparse
import dataclasses
import json
import os
import signal
import sys
from typing import Tuple

from . import boot, edk2, firmware_files, qemu
from .machines import MACHINES, Machine
from .result import schema_help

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
machine's architecture and /dev/kvm opens) or --accel kvm asks for KVM; then
TCG when KVM cannot start or cannot run the guest (a boot again, not counted
as a stall). The first output line names the accelerator that ran.

Secure Boot: --secure-boot VARS.fd boots the generation's Secure Boot code
(the machine description's secure_boot_code, with its -M options and QEMU
arguments) on a copy of VARS.fd, a vars file with keys enrolled (see
tools/secure_boot_vars.py), in removable or disk mode: Debian's firmware
refuses its own UEFI Shell under Secure Boot. A refusal is the boot
manager's "failed to load ...: Access Denied" (or "Security Violation") for
our drive; the run's "refused" then holds those words, and the driver ends
QEMU, since the firmware goes on to its menu and waits there.

Exit status: 0 when every image ended with EFI_SUCCESS, 1 when one ended
with any other status, 3 when the firmware refused to start one under
Secure Boot, 2 when one has no status (firmware never started it, an
earlier image never ended, timeout, QEMU failure), 64 on bad usage.
""".format(attempts=boot.BOOT_ATTEMPTS)

ACCELERATOR_NAMES = {"tcg": "TCG", "kvm": "KVM"}
# The shell runs the first image under this name: its load options start with it.
FIRST_NAME = "bootreport.efi"


class Parser(argparse.ArgumentParser):
    # 2 already means "no status"; usage errors get their own code.
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(64, "%s: error: %s\n" % (self.prog, message))


def parser():
    p = Parser(description=DESCRIPTION, epilog=schema_help(),
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arch", choices=sorted(MACHINES), required=True)
    p.add_argument("--firmware", metavar="GENERATION",
                   help="the EDK2 generation: %s (default: the host's own, the one its system packages "
                   "install and so always there, where the machine has it; else the machine's first)" % "; ".join(
                       "%s %s" % (key, ", ".join(m.generations)) for key, m in sorted(MACHINES.items())))
    p.add_argument("--mode", choices=("shell", "removable", "disk"), default="shell")
    p.add_argument("--image", help="the EFI image (shell, removable; default: the architecture's build)")
    p.add_argument("--disk", default="build/bootreport.img", help="the disk image (disk mode)")
    p.add_argument("--args", default="", help="load options text after the image name (shell mode)")
    p.add_argument("--then", nargs=2, action="append", default=[], metavar=("FILE", "ARGS"),
                   help="shell mode: then run FILE (under its own name) with ARGS in the same boot; repeatable")
    p.add_argument("--cpu", help="the core (default: the first of the architecture's list)")
    p.add_argument("--memory", type=int, help="MiB (default: the first of the architecture's sizes)")
    p.add_argument("--machine-options", metavar="LIST", default="",
                   help="comma-separated options for -M, e.g. acpi=off")
    p.add_argument("--boot-wait", action="store_true",
                   help="keep the boot manager's own boot wait (about 5 s on ARM; none seen on OVMF) "
                   "(default: wait 0)")
    p.add_argument("--accel", choices=("tcg", "auto", "kvm"), default="tcg",
                   help="tcg (the default, as the tests run); auto: KVM where the host runs the "
                   "machine's architecture and /dev/kvm opens, TCG otherwise; kvm: KVM whatever the "
                   "host; with KVM asked for, TCG whenever KVM fails")
    p.add_argument("--timeout", type=float, default=60.0,
                   help="seconds for the whole run, boots again included, before QEMU is killed")
    p.add_argument("--stall-seconds", type=float, default=boot.STALL_SECONDS,
                   help="console silence before the stall guard nudges QEMU, and again before it boots again")
    p.add_argument("--json", metavar="FILE", help="write the result as JSON (below)")
    p.add_argument("--raw", metavar="FILE", help="write the raw console bytes")
    p.add_argument("--dump-ram", metavar="FILE",
                   help="after the run, write the guest RAM to FILE (sparse; its base address is in the JSON)")
    p.add_argument("--trace-entry", metavar="FIRST..LAST",
                   help="log the code QEMU translates in that address range and name the load address "
                   "at which the first image's entry ran (entry_ran_at): a proof of where it ran that "
                   "does not depend on timing, since code is logged before it runs")
    p.add_argument("--secure-boot", metavar="VARS.fd",
                   help="boot with Secure Boot enforced: the generation's Secure Boot code on a copy of "
                   "VARS.fd, a vars file with keys enrolled (removable and disk modes)")
    p.add_argument("--verbose", action="store_true", help="show the whole cleaned console")
    p.add_argument("--qemu", help="the QEMU binary (default: the architecture's)")
    return p


def images(p: argparse.ArgumentParser, opts: argparse.Namespace,
           machine: Machine) -> Tuple[boot.Image, ...]:
    """The images the boot runs, each under its name on the drive."""
    first = opts.image or machine.image_path
    if opts.mode != "shell":
        if opts.args or opts.then:
            p.error("--args and --then need --mode shell: only the shell passes load options and runs several images")
        return (boot.Image(first, FIRST_NAME, ""),) if opts.mode == "removable" else ()
    chosen = [boot.Image(first, FIRST_NAME, opts.args)]
    names = {FIRST_NAME: os.path.abspath(first)}
    for file, args in opts.then:
        name = os.path.basename(file)
        if not name.lower().endswith(".efi"):
            p.error("--then %s: the shell runs .efi files only" % file)
        if names.setdefault(name, os.path.abspath(file)) != os.path.abspath(file):
            p.error("--then %s: another image already has the name %s" % (file, name))
        chosen.append(boot.Image(file, name, args))
    for image in chosen:
        try:
            edk2.shell_line(image.name, image.args)
        except ValueError as e:
            p.error("%s: %s" % ("--args" if image.name == FIRST_NAME else "--then %s ARGS" % image.file, e))
    return tuple(chosen)


def trace_range(p, text):
    if text is None:
        return None
    try:
        first, last = (int(end, 0) for end in text.split(".."))
    except ValueError:
        p.error("--trace-entry %s: FIRST..LAST, two addresses" % text)
    return first, last


def default_generation(machine):
    own = firmware_files.host_generation()
    return own if own in machine.generations else next(iter(machine.generations))


def installed(generation):
    """The generation with its firmware files where this host has them: the
    system's for its own generation, the fetched cache's for another."""
    files = {name: str(firmware_files.firmware_file(generation.name, getattr(generation, name)))
             for name in ("code", "vars", "secure_boot_code", "secure_boot_vars") if getattr(generation, name)}
    return dataclasses.replace(generation, **files)


def secure_boot(generation, vars_file):
    """The generation as a Secure Boot boot runs it: its Secure Boot code and
    options, the vars file with enrolled keys."""
    return dataclasses.replace(generation, code=generation.secure_boot_code, vars=vars_file,
                               machine_options=generation.secure_boot_machine_options,
                               qemu_args=generation.secure_boot_qemu_args)


def plan_from(argv):
    p = parser()
    opts = p.parse_args(argv)
    machine = MACHINES[opts.arch]
    generation_name = opts.firmware or default_generation(machine)
    if generation_name not in machine.generations:
        p.error("--firmware %s: %s has %s" % (generation_name, opts.arch, ", ".join(machine.generations)))
    cpu = opts.cpu or machine.cpus[0]
    if cpu not in machine.cpus:
        p.error("--cpu %s: %s takes %s" % (cpu, opts.arch, ", ".join(machine.cpus)))
    memory = opts.memory or machine.memory_mib[0]
    if memory not in machine.memory_mib:
        p.error("--memory %d: %s takes %s" % (memory, opts.arch, ", ".join(map(str, machine.memory_mib))))
    chosen = images(p, opts, machine)
    if opts.secure_boot:
        if opts.mode == "shell":
            p.error("--secure-boot needs --mode removable or disk: the firmware refuses its own shell under Secure Boot")
        if not machine.generations[generation_name].secure_boot_code:
            p.error("--secure-boot: %s on EDK2 %s does not enforce Secure Boot" % (opts.arch, generation_name))
        if not os.path.isfile(opts.secure_boot):
            p.error("no such file: %s" % opts.secure_boot)
    for needed in [opts.disk] if opts.mode == "disk" else [image.file for image in chosen]:
        if not os.path.isfile(needed):
            p.error("no such file: %s" % needed)
    accel = "kvm" if opts.accel == "kvm" or (opts.accel == "auto" and qemu.kvm_usable(machine)) else "tcg"
    try:
        generation = installed(machine.generations[generation_name])
        if opts.secure_boot:
            generation = secure_boot(generation, opts.secure_boot)
    except firmware_files.FirmwareMissing as e:
        sys.stderr.write("qemu_run: %s\n" % e)
        sys.exit(2)
    plan = boot.Plan(machine=machine, generation=generation, mode=opts.mode,
                     images=chosen, disk=opts.disk if opts.mode == "disk" else None, cpu=cpu, memory=memory,
                     machine_options=tuple(o for o in opts.machine_options.split(",") if o), accel=accel,
                     boot_wait=opts.boot_wait, timeout=opts.timeout, stall_seconds=opts.stall_seconds,
                     dump_ram=opts.dump_ram, trace_entry=trace_range(p, opts.trace_entry), qemu=opts.qemu,
                     verbose=opts.verbose, secure_boot=opts.secure_boot)
    return plan, opts


def show(plan, result, out):
    if plan.verbose:
        out.write(result.console)
        out.write("\n----\n")
    where = "%s mode, %s %s, %s, %d MiB, EDK2 %s%s, %s" % (
        plan.mode, plan.machine.key,
        ",".join((plan.machine.qemu_machine,) + plan.generation.machine_options + plan.machine_options),
        plan.cpu, plan.memory, plan.generation.name, " with Secure Boot" if plan.secure_boot else "",
        ACCELERATOR_NAMES.get(result.accelerator, "accelerator unknown") + (" (KVM failed)" if result.kvm_failed else ""))
    out.write("qemu_run: %s; %s\n" % (where, result.firmware_banner or "no firmware banner"))
    if plan.trace_entry:
        out.write("qemu_run: the entry ran at %s\n" % (", ".join("0x%X" % a for a in result.entry_ran_at) or
                                                     "no load address in the traced range"))
    for number, run in enumerate(result.runs, 1):
        if len(result.runs) > 1:
            out.write("qemu_run: run %d of %d: %s\n" % (number, len(result.runs), " ".join(filter(None, (run.image, run.args)))))
        for line in run.report:
            out.write(line + "\n")
        if not run.report:
            out.write("qemu_run: the image wrote no report\n")
        if run.refused:
            out.write("qemu_run: refused under Secure Boot: %s\n" % run.refused)
        elif run.status is not None:
            out.write("qemu_run: status %s (%s)\n" % (
                edk2.describe_status(run.status, plan.machine.uintn_bits, run.status_low_32_of), run.status_source))
        else:
            out.write("qemu_run: %s\n" % run.error)
    first = result.runs[0] if result.runs else None
    if first is not None and first.seconds_to_report_end is not None:
        prompt = result.seconds_to_shell_prompt
        out.write("qemu_run: %s%.1f s to the report's last line, %.1f s in all\n" % (
            ("%.1f s to the shell prompt, " % prompt) if prompt is not None else "",
            first.seconds_to_report_end, result.seconds_total))
    out.flush()


def main(argv):
    plan, opts = plan_from(argv)
    # A SIGTERM (ctest's timeout, say) unwinds like Ctrl-C, so QEMU is stopped.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    result, raw = boot.boot(plan)
    if opts.raw:
        with open(opts.raw, "w", encoding="utf-8", newline="") as f:
            f.write(raw)
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as f:
            json.dump(result.to_json(), f, indent=2)
            f.write("\n")
    show(plan, result, sys.stdout)
    return result.exit_code()
