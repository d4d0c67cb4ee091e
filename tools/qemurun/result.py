"""A boot's result: its fields are the --json schema, each with the line
--help shows for it."""
from dataclasses import asdict, dataclass, field, fields
from typing import Callable, Dict, List, Optional, Tuple, TypeVar, Union, overload

# The driver's exit status for each kind of failure (--help lists them).
FAILURES = {
    "usage": (64, "the command line asks for something the driver cannot do"),
    "input": (64, "a file given (--image, --then, --disk, --secure-boot, --vars, an output path) is not what the run needs"),
    "firmware": (2, "a firmware file is missing or damaged"),
    "qemu": (2, "QEMU did not start"),
    "timeout": (2, "--timeout ended the run before every image had a status"),
    "stall": (2, "the stall guard gave up: the console stayed silent"),
    "no status": (2, "an image has no status: the firmware or the shell could not start it, or it never ended"),
    "exception": (2, "the firmware printed a CPU exception dump (in an image or in itself) and hung: "
                  "the driver ends the run there"),
    "no shell": (2, "shell mode, but the firmware has no UEFI shell: its boot manager found nothing to boot"),
    "mok manager": (2, "--enroll-mok: MokManager showed no screen or item the walk chose, so it could not go on"),
    "refused": (3, "the firmware, or shim, refused to start an image under Secure Boot"),
    "status": (1, "an image ended with a status other than EFI_SUCCESS"),
    "interrupted": (130, "Ctrl-C or SIGTERM ended the run"),
}


T = TypeVar("T")


# As dataclasses.field is to a type checker: the field's type is its
# default's, so a field without one may be None.
@overload
def doc(text: str) -> None: ...
@overload
def doc(text: str, default: T) -> T: ...
@overload
def doc(text: str, *, factory: Callable[[], T]) -> T: ...


def doc(text: str, default: object = None, factory: Optional[Callable[[], object]] = None) -> object:
    if factory is not None:
        return field(default_factory=factory, metadata={"doc": text})
    return field(default=default, metadata={"doc": text})


@dataclass
class Run:
    """One image the boot ran: the shell runs one or more, the boot manager one."""
    image: Optional[str] = doc("its file on the drive: bootreport.efi, ... (shell), \\EFI\\BOOT\\<removable> (boot manager), "
                               "or the file a boot entry names (--vars)")
    args: str = doc("the load options text after the image name (shell), \"\" otherwise", "")
    report: List[str] = doc("the report's lines, from the greeting up to the firmware's next output", factory=list)
    status: Optional[int] = doc("the status the image ended with, or null when none could be read")
    status_name: Optional[str] = doc("that status by name, at UINTN's width")
    status_source: Optional[str] = doc("where it was read: \"shell %lasterror%\" or the boot manager's words")
    status_low_32_of: Optional[int] = doc("64 when the status is only the low 32 bits of a 64-bit one "
                                          "(the 64-bit shell's %lasterror%), else null")
    refused: Optional[str] = doc("the words of a refusal to start the image under Secure Boot: the "
                                 "firmware's (\"Access Denied\", \"Security Violation\"), or with --shim "
                                 "shim's (\"Verification failed: (0x1A) Security Violation\"), else null")
    refused_by: Optional[str] = doc("\"firmware\" or \"shim\", whichever refused it, else null")
    script_error: Optional[str] = doc("the shell's words when it could not run the image (its Script Error "
                                      "Status, e.g. \"Unsupported (line number 4)\"), else null")
    error: Optional[str] = doc("why there is no status, or \"never ran: ...\" when an earlier image did not end")
    seconds_to_greeting: Optional[float] = doc("seconds from QEMU's start to the report's first line")
    seconds_to_report_end: Optional[float] = doc("seconds from QEMU's start to the report's last line")
    held: bool = doc("the image wrote \"Press any key to continue.\" after its report and waited for a key "
                     "(the NX edition, unless a shell started it); the line is no report line", False)
    seconds_to_hold_line: Optional[float] = doc("seconds from QEMU's start to that line")
    seconds_to_key: Optional[float] = doc("seconds from QEMU's start to the key sent for it: the driver's, or "
                                          "with --wait the first a person typed on the terminal (null: none, as "
                                          "in shell mode, with --no-key, or a key in QEMU's window)")
    entry_ran_at: List[int] = doc("with --trace-entry: each load address at which QEMU translated this image's "
                                  "entry code in that range", factory=list)


@dataclass
class Result:
    """One boot (its boots again included) and every image it ran."""
    failure: Optional[str] = doc("null when every image ended with EFI_SUCCESS; else what failed, one of: "
                                 + ", ".join("\"%s\"" % name for name in FAILURES) + " (below)")
    failure_message: Optional[str] = doc("that failure in the driver's words, one line")
    exit_status: Optional[int] = doc("the driver's exit status")
    arch: Optional[str] = doc("the machine's key")
    firmware: Optional[str] = doc("the EDK2 generation")
    secure_boot: Optional[str] = doc("with --secure-boot: the vars file with enrolled keys the boot started from")
    strict_nx: bool = doc("with --strict-nx: the boot ran the generation's strict-NX build", False)
    shim: bool = doc("with --shim: the boot manager started Debian's signed shim, which started the image", False)
    vars: Optional[str] = doc("with --vars: the vars file with a boot entry the boot started from")
    mode: Optional[str] = doc("shell, removable or disk")
    cpu: Optional[str] = doc("QEMU's -cpu")
    memory_mib: Optional[int] = doc("QEMU's -m")
    machine_options: List[str] = doc("-M options beyond the machine's name", factory=list)
    boot_wait: Union[int, str] = doc("0, or \"firmware's own\" with --boot-wait", 0)
    runs: List[Run] = doc("each image in the order it ran (its fields below)", factory=list)
    accelerator: Optional[str] = doc("tcg, kvm, or unknown")
    accelerator_why: Optional[str] = doc("why that accelerator, with --accel auto or kvm")
    kvm_failed: Optional[str] = doc("QEMU's words when KVM could not start or run the guest and TCG took over")
    firmware_banner: Optional[str] = doc("the firmware's first line, if it prints one")
    shell_banner: Optional[str] = doc("the UEFI shell's version line (shell mode)")
    boot_manager: List[str] = doc("every complete \"BdsDxe: ...\" line", factory=list)
    exception: Optional[Dict[str, object]] = doc("the firmware's CPU exception dump, when it printed one: {kind: its "
                                              "first words (\"X64 Exception Type - 0E(#PF - Page-Fault)\", "
                                              "\"Synchronous Exception\"), pc: the faulting instruction's address, "
                                              "addresses: every address it names, by its name (RIP, CR2, ImageBase, "
                                              "EntryPoint; EIP; sepc, stval; PC)}")
    no_shell: Optional[str] = doc("shell mode: the boot manager's words when the firmware has no UEFI shell")
    shim_messages: List[str] = doc("with --shim: what shim printed about the image, in order, up to the boot "
                                   "manager's line after it (\"Section 0 is inside image headers\", its refusal, "
                                   "\"Failed to load image: ...\", \"start_image() returned ...\")", factory=list)
    shim_answers: List[Dict[str, object]] = doc("with --shim: each key the driver sent to a screen of shim's or "
                                                "MokManager's: {screen, key, choice, seconds, at: the console's length then}",
                                                factory=list)
    mok_manager_problem: Optional[str] = doc("with --enroll-mok: why the walk through MokManager stopped, else null")
    resets: int = doc("firmware resets during the run (--enroll-mok allows one: MokManager's Reboot)", 0)
    boots: int = doc("QEMU starts that counted: 1, more when the stall guard booted again", 1)
    nudges: int = doc("the stall guard's nudges through the monitor, over all boots", 0)
    stalled_boots: int = doc("boots the stall guard gave up on", 0)
    stalled: bool = doc("the last boot stalled too", False)
    timed_out: bool = doc("--timeout ended the run", False)
    longest_silence: Optional[float] = doc("the longest quiet stretch of the console, seconds")
    seconds_to_shell_prompt: Optional[float] = doc("seconds from QEMU's start to the shell's countdown")
    seconds_total: Optional[float] = doc("seconds from QEMU's start until it was stopped")
    qemu_exit: Optional[int] = doc("QEMU's exit code when it ended by itself (negative: a signal), "
                                   "null when the driver stopped it")
    qemu_stopped: Optional[str] = doc("why the driver stopped QEMU (\"the run was over\", \"exception dump\", "
                                      "\"no UEFI shell\", \"timeout\", \"stall\", \"KVM failed\"), null when "
                                      "QEMU ended by itself")
    qemu_failed: Optional[str] = doc("QEMU's own message when it did not start")
    qemu_stderr: str = doc("what QEMU wrote on stderr", "")
    console: str = doc("the whole console, escapes removed, lines ending in LF", "")
    ram_dump: Optional[Dict[str, Union[str, int]]] = doc("with --dump-ram: {file, base, size} of the guest RAM")
    ram_dump_error: Optional[str] = doc("why --dump-ram wrote no RAM")
    screen_dumps: Optional[Dict[str, object]] = doc(
        "with --screen-dumps: {folder, every: the interval asked for, frames: the different frames kept there "
        "(frame-0000.ppm, ...), failed: dumps that failed once dumping had begun (QEMU ended, say), first_error, "
        "dump_seconds: {median, max} per dump, dumps: each as [begun, ended, frame], seconds from QEMU's start}")

    def to_json(self) -> Dict[str, object]:
        return asdict(self)

    def exit_code(self) -> int:
        """0: every image ended with EFI_SUCCESS; 1: one ended with another
        status; 3: the firmware refused one under Secure Boot; 2: one has no status."""
        if any(run.refused for run in self.runs):
            return 3
        if not self.runs or any(run.status is None for run in self.runs):
            return 2
        return 0 if all(run.status == 0 for run in self.runs) else 1

    def named_failure(self) -> Tuple[Optional[str], Optional[str]]:
        """(failure, message) for a run that booted: the first run that
        decides the exit status names it."""
        code = self.exit_code()
        if code == 0:
            return None, None
        if code == 3:
            run = next(run for run in self.runs if run.refused)
            return "refused", "%s refused under Secure Boot%s: %s" % (
                run.image, " by shim" if run.refused_by == "shim" else "", run.refused)
        if code == 1:
            run = next(run for run in self.runs if run.status != 0)
            return "status", "%s ended with %s" % (run.image, run.status_name)
        missing = [run for run in self.runs if run.status is None]
        message = (missing[0].error if missing else None) or "no image ran"
        if self.qemu_failed:
            return "qemu", message
        if self.mok_manager_problem:
            return "mok manager", self.mok_manager_problem
        if self.exception:
            return "exception", message
        if self.no_shell:
            return "no shell", message
        if self.timed_out:
            return "timeout", message
        if self.stalled:
            return "stall", message
        return "no status", message

    def settle(self) -> int:
        """Fill in failure, failure_message and exit_status from the runs; returns the exit status."""
        self.failure, self.failure_message = self.named_failure()
        self.exit_status = self.exit_code()
        return self.exit_status


def refusal(failure: str, message: str) -> Result:
    """The result of a run refused before QEMU started: what failed, and nothing else known."""
    return Result(failure=failure, failure_message=message, exit_status=FAILURES[failure][0])


def schema_help() -> str:
    """The --json schema, one line a field, for --help."""
    lines = ["--json writes one object:"]
    for f in fields(Result):
        lines.append("  %-24s %s" % (f.name, f.metadata["doc"]))
    lines.append("each of runs:")
    for f in fields(Run):
        lines.append("  %-24s %s" % (f.name, f.metadata["doc"]))
    lines.append("failure, and the exit status it gives:")
    for name, (code, text) in FAILURES.items():
        lines.append("  %-24s %d: %s" % (name, code, text))
    return "\n".join(lines)
