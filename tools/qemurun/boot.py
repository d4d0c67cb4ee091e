"""One boot: the drive made ready, QEMU watched until every image has a
status, and the stall guard: a silent console is nudged once through the
monitor, and booted again when the nudge brings nothing."""
import os
import shutil
import sys
import tempfile
import time
from dataclasses import asdict, dataclass
from typing import Dict, List, Optional, Tuple

from . import edk2, load_proof, qemu, screen_dumps, shim, terminal
from .machines import Generation, Machine
from .result import Result, Run

SHUTDOWN_GRACE = 5.0
# A stalled boot prints nothing at all; a healthy one, with the boot wait at 0,
# went quiet for at most 1.5 s (12 or 16 boots at once), 4.8 s (8 boots on 2 cores).
# OVMF starts its boot manager after a longer quiet start: at most 5.3 s (40 boots,
# 8 at once), 8.4 s (4 at once on 2 cores).
STALL_SECONDS = 15.0
BOOT_ATTEMPTS = 3
# A dump without a last line of its own (RISC-V's, if cut) is over once the
# console has been quiet this long: each firmware hangs after its dump.
EXCEPTION_QUIET = 1.0
# A QEMU whose main loop runs answers its monitor at once.
NUDGE_TIMEOUT = 2.0
# With screen dumps the run goes on this long after it is over, so that the
# dumps show what the firmware drew next (the report flashes for 0.15-0.7 s).
DUMP_LINGER = 2.0
# The NX image's hold: 30 s, and OVMF's clock runs slow under screen dumps (up to 33.3 s seen).
HOLD_WAIT = 40.0
# QEMU 7.2 reports a KVM that fails the guest within 0.1 s of its start: the
# console is polled this often until the accelerator is known.
KVM_POLL = 0.05
# Through shim the console is read this often, so that each dialog is
# answered soon after it is drawn (shim.SETTLE_SECONDS).
SHIM_POLL = 0.1
# The NX image's hold waits 30 s for a key (its timer, proven in the
# emulator harness), and OVMF's clock runs slow under screen dumps (up to
# 33.3 s seen): a silence that long after its line is no stall.
HOLD_WAIT = 40.0
# While a person may end the hold (--wait), the terminal is read this often.
KEY_POLL = 0.05


@dataclass(frozen=True)
class Image:
    file: str   # on the host
    name: str   # on the FAT drive, as the shell runs it
    args: str   # the shell's command line after the name


@dataclass(frozen=True)
class Plan:
    """Everything one boot needs, the machine's facts already chosen."""
    machine: Machine
    generation: Generation
    mode: str                  # shell, removable or disk
    images: Tuple[Image, ...]  # shell: one or more, run in order; removable: one; disk: none
    disk: Optional[str]
    cpu: str
    memory: int
    machine_options: Tuple[str, ...] = ()
    accel: str = "tcg"         # tcg, or kvm (QEMU itself falls back to TCG if KVM cannot start)
    # Why --accel auto chose it, for the line that says so; None with --accel tcg.
    accel_why: Optional[str] = None
    boot_wait: bool = False
    timeout: float = 60.0
    stall_seconds: float = STALL_SECONDS
    dump_ram: Optional[str] = None
    # (first, last) address: QEMU logs the code it translates there, and the
    # result names where the first image's entry ran (load_proof.py).
    trace_entry: Optional[Tuple[int, int]] = None
    qemu: Optional[str] = None
    verbose: bool = False
    # The vars file with enrolled keys, for a Secure Boot boot (generation is
    # then its Secure Boot code, options and that file).
    secure_boot: Optional[str] = None
    # The generation's strict-NX build (generation is then that code, its options and vars).
    strict_nx: bool = False
    # Through Debian's signed shim: the boot manager starts it, and it starts
    # the image; in removable mode its file and MokManager's (shim_files) go
    # beside the image.
    shim: bool = False
    shim_files: Tuple[str, ...] = ()
    # The file on the disk MokManager enrolls ("Enroll key from disk"); the
    # firmware may then reset once, and the next boot's report is the run's.
    enroll_mok: Optional[str] = None
    # The machine's display_args on QEMU's command line.
    display: bool = False
    # The folder that screen dumps go to every dump_every seconds (display on).
    screen_dumps: Optional[str] = None
    dump_every: float = 0.025
    # The vars file with a boot entry for the disk (generation's vars are then that file).
    vars_file: Optional[str] = None
    # Seconds after the NX image's hold line before the driver sends a key
    # for it, where the boot manager started the image; None: no key.
    key_after: Optional[float] = 0.0
    # The key is a person's (--wait): the report is shown as the hold
    # begins, and keys typed on the terminal reach the serial console.
    wait: bool = False
    # QEMU's own window, with the firmware's screen, in place of -nographic (--wait).
    window: bool = False

    @property
    def removable_path(self) -> str:
        return "\\EFI\\BOOT\\" + self.machine.removable

    @property
    def image_path(self) -> str:
        """The file the boot manager's start runs: the removable file, or the one shim starts beside itself."""
        return "\\EFI\\BOOT\\" + self.machine.shim_loader if self.shim else self.removable_path

    def disk_file(self) -> str:
        """The disk image that disk mode boots."""
        if self.disk is None:
            raise ValueError("a %s-mode plan names no disk" % self.mode)
        return self.disk

    def runs(self) -> List[Tuple[str, str]]:
        """Each image the boot runs: its name and load options text."""
        if self.mode == "shell":
            return [(image.name, image.args) for image in self.images]
        return [(self.image_path, "")]


def say(text: str) -> None:
    sys.stdout.flush()
    sys.stderr.write("qemu_run: %s\n" % text)
    sys.stderr.flush()


def report_line(text: str) -> None:
    """One line of the report, on standard output."""
    sys.stderr.flush()
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def held_for_a_person(plan: Plan, report: List[str], keys: terminal.Keys) -> None:
    """--wait: the report as it stands on the screen, and whose key it is."""
    for line in report:
        report_line(line)
    where = ("QEMU's window or here" if plan.window else "here") if keys.live else (
        "QEMU's window" if plan.window else "nowhere: no terminal, no window")
    say("the image holds its report (\"%s\") until a key, 30 s at most: press one %s" % (edk2.HOLD_LINE, where))


def prepare_drive(plan: Plan, work: str) -> str:
    """QEMU's -drive for the run: a FAT directory with the images (and the
    shell's script), or the disk image."""
    if plan.mode == "disk":
        # snapshot: whatever the firmware writes stays out of the file.
        return "file=%s,format=raw,if=virtio,snapshot=on" % os.path.abspath(plan.disk_file())
    fat = os.path.join(work, "fat")
    if plan.mode == "shell":
        os.makedirs(fat)
        for image in plan.images:
            shutil.copyfile(image.file, os.path.join(fat, image.name))
        # The RAM is read from a machine still on: the script then stays in the shell.
        script = edk2.startup_script([(image.name, image.args) for image in plan.images], power_off=not plan.dump_ram)
        with open(os.path.join(fat, "startup.nsh"), "wb") as f:
            f.write(edk2.script_file(script))
    elif plan.shim:
        # No fallback (fb<arch>.efi) beside shim: started as the removable file it would run that instead.
        boot_dir = os.path.join(fat, "EFI", "BOOT")
        os.makedirs(boot_dir)
        shim_file, mok_manager = plan.shim_files
        shutil.copyfile(shim_file, os.path.join(boot_dir, plan.machine.removable))
        shutil.copyfile(mok_manager, os.path.join(boot_dir, shim.mok_manager_name(mok_manager)))
        shutil.copyfile(plan.images[0].file, os.path.join(boot_dir, plan.machine.shim_loader))
    else:
        os.makedirs(os.path.join(fat, "EFI", "BOOT"))
        shutil.copyfile(plan.images[0].file, os.path.join(fat, "EFI", "BOOT", plan.machine.removable))
    return "file=fat:rw:%s,format=raw,if=virtio" % fat


def transcript(plan: Plan, raw: str) -> edk2.Transcript:
    return edk2.Transcript(raw, plan.machine, plan.generation, plan.mode, len(plan.runs()), shim=plan.shim)


def after_reboot(raw: str, walk: Optional[shim.Walk]) -> str:
    """The console of the boot whose report counts: after MokManager's Reboot, the next boot's."""
    return raw[walk.reboot_at:] if walk is not None and walk.reboot_at is not None else raw


def count_resets(vm: qemu.Qemu, result: Result) -> None:
    """The firmware resets QEMU's monitor has announced; after the first, a
    second one powers QEMU off, as -no-reboot would have the first."""
    try:
        vm.monitor.command("query-status", timeout=NUDGE_TIMEOUT)
    except qemu.MonitorError:
        return
    resets = sum(1 for event in vm.monitor.events if event.get("event") == "RESET")
    if resets and not result.resets:
        try:
            vm.monitor.command("set-action", {"reboot": "shutdown"}, timeout=NUDGE_TIMEOUT)
        except qemu.MonitorError as e:
            say("cannot keep a second reset from rebooting: %s" % e)
    result.resets = resets


def nudge(vm: qemu.Qemu, result: Result, silent: float) -> None:
    """The stall guard's nudge: one monitor command, printed and counted."""
    result.nudges += 1
    try:
        vm.monitor.command("query-status", timeout=NUDGE_TIMEOUT)
        how = "nudged QEMU through its monitor"
    except qemu.MonitorError as e:
        how = "could not nudge QEMU (%s)" % e
    say("stall guard: no console output for %.1f s, %.1f s into the boot; %s"
        % (silent, time.monotonic() - vm.console.started, how))


def watch(plan: Plan, vm: qemu.Qemu, result: Result, deadline: float, accel: str, keys: terminal.Keys,
          walk: Optional[shim.Walk] = None) -> str:
    """Follow the console until every image has a status, or give up;
    through shim, answer its screens (walk) as they come.
    Returns why the watch ended, which is why the driver stops QEMU if it still runs."""
    console = vm.console
    key_sent = False
    hold_key_sent = False
    person_told = False
    # When the hold's key is to be sent, once its line has come.
    key_due: Optional[float] = None
    nudged_at = None
    while True:
        if accel == "kvm" and vm.kvm_failure():
            # Not only before the first output: KVM may fail the guest later too.
            result.kvm_failed = vm.kvm_failure()
            return "KVM failed"
        now = time.monotonic()
        if now >= deadline:
            result.timed_out = True
            return "timeout"
        poll = KVM_POLL if accel == "kvm" and result.accelerator is None else KEY_POLL if person_told \
            else SHIM_POLL if walk else 0.5
        if key_due is not None:
            poll = min(poll, max(key_due - now, 0.0))
        raw, closed, last_data = console.wait(min(poll, deadline - now))
        now = time.monotonic()
        if nudged_at is not None and last_data > nudged_at:
            say("stall guard: the console went on %.1f s after the nudge" % (last_data - nudged_at))
            nudged_at = None
        quiet_since = max(last_data, nudged_at or last_data)
        held_at = max((at for name, at in console.marks.items() if name.startswith("hold_line.")), default=None)
        if held_at is not None and not hold_key_sent:
            # The image waits for a key: its silence is no stall.
            quiet_since = max(quiet_since, console.started + held_at + HOLD_WAIT)
        if now - quiet_since >= plan.stall_seconds and not closed:
            if nudged_at is not None:
                result.stalled = True
                return "stall"
            # Timed before the nudge is sent: QEMU may answer and go on
            # before the monitor's reply reaches this thread.
            nudged_at = time.monotonic()
            nudge(vm, result, now - last_data)
        if result.accelerator is None and raw:
            # KVM was asked for: the first output shows that QEMU runs, and which one it uses.
            result.accelerator = vm.accelerator()
            if result.accelerator == "kvm":
                say("KVM: %s" % plan.accel_why)
            elif result.accelerator == "tcg":
                result.kvm_failed = vm.kvm_did_not_start() or "QEMU did not say why"
                say("TCG: KVM did not start (%s); QEMU went on under TCG" % result.kvm_failed)
        if plan.enroll_mok:
            count_resets(vm, result)
        seen = transcript(plan, after_reboot(raw, walk))
        console.mark("shell_prompt", seen.reached_shell)
        if not key_sent and edk2.SHELL_COUNTDOWN in seen.text:
            # Any key but ESC skips the shell's five-second wait.
            vm.type(b" ")
            key_sent = True
        for run in range(len(plan.runs())):
            console.mark("greeting.%d" % run, bool(seen.report(run)))
            console.mark("report_end.%d" % run, seen.report_ended(run))
            console.mark("hold_line.%d" % run, seen.held(run))
        # Where the boot manager started the image; a shell keeps its screen,
        # and there the image must not hold at all.
        boot_held = plan.mode != "shell" and seen.held(0)
        if boot_held and not hold_key_sent and plan.key_after is not None:
            key_due = console.started + console.marks["hold_line.0"] + plan.key_after
            if time.monotonic() >= key_due:
                # A space: an ESC would wait 2 s in the terminal for the rest of an escape sequence.
                vm.type(b" ")
                hold_key_sent = True
                key_due = None
                console.mark("key.0", True)
        if boot_held and plan.wait and not person_told:
            person_told = True
            keys.drop_typed()
            held_for_a_person(plan, seen.report(0), keys)
        if person_told:
            typed = keys.typed()
            vm.type(typed)
            console.mark("key.0", bool(typed))
        dump = seen.exception()
        if dump is not None and (dump.complete or now - last_data >= EXCEPTION_QUIET):
            return "exception dump"
        if seen.no_shell():
            return "no UEFI shell"
        if seen.over():
            if plan.mode == "shell" and not plan.dump_ram and seen.script_error() is None:
                # reset -s powers the machine off; give it a moment to do so.
                vm.wait_exit(SHUTDOWN_GRACE)
            return "the run was over"
        if walk is not None:
            key = walk.next_key(raw, time.monotonic() - last_data, now - console.started)
            if walk.problem:
                return "MokManager"
            if key is not None:
                vm.type(key.encode())
        if closed or not vm.running():
            vm.wait_exit(SHUTDOWN_GRACE)
            if accel == "kvm":
                result.kvm_failed = vm.kvm_failure() or vm.kvm_refused()
            return "QEMU ended"


def finish(plan: Plan, result: Result, raw: str, marks: Dict[str, float], walk: Optional[shim.Walk] = None) -> None:
    """Each run's report and status (after MokManager's Reboot, from the
    next boot's console), and the boot's lines, from the whole console."""
    whole = transcript(plan, raw)
    seen = transcript(plan, after_reboot(raw, walk))
    result.console = whole.text
    if walk is not None:
        result.shim_messages = whole.shim_messages()
        result.shim_answers = [asdict(answer) for answer in walk.answers]
        result.mok_manager_problem = walk.problem
    result.firmware_banner = whole.firmware_banner
    result.shell_banner = whole.shell_banner
    result.boot_manager = whole.boot_manager
    dump = seen.exception()
    result.exception = dump.to_json() if dump else None
    result.no_shell = seen.no_shell()
    result.seconds_to_shell_prompt = marks.get("shell_prompt")
    if result.timed_out:
        ended = "timed out after %g s; the driver stopped QEMU" % plan.timeout
    elif result.stalled:
        ended = "the boot stalled: no console output for %g s, nor for %g s after a nudge" % (
            plan.stall_seconds, plan.stall_seconds)
    elif result.qemu_stopped:
        ended = "the driver stopped QEMU (%s)" % result.qemu_stopped
    else:
        ended = "QEMU ended (exit code %s)" % result.qemu_exit
    if not raw and result.qemu_exit:
        result.qemu_failed = qemu.own_message(result.qemu_stderr)
    bits = plan.machine.uintn_bits
    for number, (name, args) in enumerate(plan.runs()):
        if plan.mode != "shell":
            # A boot entry may name another file than the removable one.
            name = seen.started_file() or name
        run = Run(image=name, args=args, report=seen.report(number),
                  seconds_to_greeting=marks.get("greeting.%d" % number),
                  seconds_to_report_end=marks.get("report_end.%d" % number), refused=seen.refused(),
                  refused_by=seen.refused_by(),
                  held=seen.held(number), seconds_to_hold_line=marks.get("hold_line.%d" % number),
                  seconds_to_key=marks.get("key.%d" % number),
                  script_error=seen.script_error(number))
        status = seen.status(number)
        if status is not None:
            run.status, run.status_source, run.status_low_32_of = status.value, status.source, status.low_32_of
            run.status_name = edk2.status_name(status.value, bits, status.low_32_of)
        elif result.qemu_failed:
            run.error = "QEMU did not start (exit code %s): %s" % (result.qemu_exit, result.qemu_failed)
        elif not raw:
            run.error = ended + ": the console stayed empty, the firmware printed nothing"
        elif walk is not None and walk.problem:
            run.error = walk.problem
        else:
            run.error = seen.why_no_status(number, ended)
        result.runs.append(run)


def trace_log(plan: Plan, work: str) -> Optional[str]:
    return os.path.join(work, "in_asm.log") if plan.trace_entry else None


def entries_ran_at(plan: Plan, log: str) -> List[List[int]]:
    """For each image of the boot, the load addresses at which QEMU translated its entry."""
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            translated = f.read()
    except OSError:
        translated = ""
    found = []
    for image in plan.images:
        with open(image.file, "rb") as f:
            found.append(load_proof.load_addresses(translated, f.read()))
    return found


def boot_once(plan: Plan, deadline: float, accel: str) -> Tuple[Result, str]:
    """One QEMU start, until every image has a status, it stalls, or the deadline passes."""
    result = Result(arch=plan.machine.key, firmware=plan.generation.name, secure_boot=plan.secure_boot,
                    strict_nx=plan.strict_nx, shim=plan.shim, vars=plan.vars_file,
                    mode=plan.mode, cpu=plan.cpu,
                    memory_mib=plan.memory, machine_options=list(plan.machine_options),
                    boot_wait="firmware's own" if plan.boot_wait else 0,
                    accelerator="tcg" if accel == "tcg" else None)
    with tempfile.TemporaryDirectory(prefix="bootreport-qemu-") as work:
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(plan.generation.vars, vars_copy)
        stub = None
        if plan.generation.attach == "opensbi":
            stub = os.path.join(work, "opensbi-stub.bin")
            with open(stub, "wb") as f:
                f.write(qemu.opensbi_stub(plan.generation.code_address))
        monitor_path = os.path.join(work, "qmp.sock")
        screen_monitor = os.path.join(work, "screen.sock") if plan.screen_dumps else None
        command = qemu.command_line(plan.qemu, plan.machine, plan.generation, plan.cpu, plan.memory,
                                    plan.machine_options, vars_copy, prepare_drive(plan, work), monitor_path,
                                    accel, plan.boot_wait, plan.dump_ram, trace_log(plan, work), plan.trace_entry, stub,
                                    display=plan.machine.display_args if plan.display else (),
                                    screen_monitor=screen_monitor, reboot=bool(plan.enroll_mok),
                                    window=plan.window)
        walk = shim.Walk(enroll=plan.enroll_mok) if plan.shim else None
        if plan.verbose:
            say(" ".join(command))
        try:
            with qemu.running(command, work, monitor_path) as vm, terminal.Keys(plan.wait) as keys:
                dumps = None
                if plan.screen_dumps and screen_monitor:
                    dumps = screen_dumps.ScreenDumps(screen_monitor, plan.screen_dumps, plan.dump_every, vm.console.started)
                ended = watch(plan, vm, result, deadline, accel, keys, walk)
                if dumps is not None:
                    if ended == "the run was over" and vm.running():
                        vm.wait_exit(DUMP_LINGER)
                    dumps.stop()
                    result.screen_dumps = dumps.summary()
                result.longest_silence = round(vm.console.silence(), 3)
                if plan.dump_ram and not result.stalled and vm.running():
                    try:
                        # Paused, the guest's RAM file holds still for whoever reads it.
                        vm.monitor.command("stop")
                        result.ram_dump = {"file": plan.dump_ram, "base": plan.machine.ram_base,
                                           "size": plan.memory << 20}
                    except qemu.MonitorError as e:
                        result.ram_dump_error = str(e)
        except qemu.StartError as e:
            result.qemu_failed = str(e)
            result.runs = [Run(image=name, args=args, error=str(e)) for name, args in plan.runs()]
            return result, ""
        result.seconds_total = vm.seconds
        log = trace_log(plan, work)
        traced = entries_ran_at(plan, log) if log is not None else []
        if vm.stopped_by_driver:
            # Its exit code would be the driver's signal, not anything QEMU decided.
            result.qemu_stopped = ended
        else:
            result.qemu_exit = vm.proc.returncode
        result.qemu_stderr = vm.stderr
        raw = vm.console.raw
    finish(plan, result, raw, vm.console.marks, walk)
    for run, addresses in zip(result.runs, traced):
        run.entry_ran_at = addresses
    return result, raw


def boot(plan: Plan) -> Tuple[Result, str]:
    """The whole run: boots again after a stall (at most BOOT_ATTEMPTS), a
    boot under TCG when KVM cannot run the guest, all within plan.timeout.
    Returns the last boot's result, with the guard's counts over all, and its raw console."""
    deadline = time.monotonic() + plan.timeout
    accel = plan.accel
    nudges = 0
    attempt = 1
    kvm_failed = None
    if plan.accel == "tcg" and plan.accel_why:
        say("TCG: %s" % plan.accel_why)
    while True:
        result, raw = boot_once(plan, deadline, accel)
        nudges += result.nudges
        result.boots = attempt
        if accel == "kvm" and result.kvm_failed and result.accelerator != "tcg" and time.monotonic() < deadline:
            # Not a stall: this host's KVM cannot run the guest at all.
            say("TCG: KVM cannot run this guest (%s); booting again under TCG" % result.kvm_failed)
            accel = "tcg"
            kvm_failed = result.kvm_failed
            continue
        if not result.stalled or attempt == BOOT_ATTEMPTS or time.monotonic() >= deadline:
            break
        attempt += 1
        say("stall guard: still no console output after the nudge; booting again (boot %d of at most %d)"
            % (attempt, BOOT_ATTEMPTS))
    result.kvm_failed = kvm_failed or result.kvm_failed
    # The guard's whole use in this run: every nudge and every boot after the first.
    result.nudges = nudges
    result.stalled_boots = result.boots if result.stalled else result.boots - 1
    if kvm_failed:
        result.accelerator_why = "KVM cannot run this guest (%s)" % kvm_failed
    elif result.accelerator == "tcg" and result.kvm_failed:
        result.accelerator_why = "KVM did not start (%s)" % result.kvm_failed
    else:
        result.accelerator_why = plan.accel_why
    return result, raw
