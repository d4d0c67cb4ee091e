"""What EDK2 prints and how to read it: status names and widths, the
console cleaned of escapes, the report among the firmware's output, the
boot manager's lines about our drive, the shell script that runs the
images, and one Transcript that answers all of it from the raw console.
Nothing here starts a process: it all works on captured text.
"""
import re
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from .machines import Generation, Machine

# UEFI status codes by name; an error is its code with the top bit of UINTN set.
ERROR_CODES = {
    1: "EFI_LOAD_ERROR",
    2: "EFI_INVALID_PARAMETER",
    3: "EFI_UNSUPPORTED",
    4: "EFI_BAD_BUFFER_SIZE",
    5: "EFI_BUFFER_TOO_SMALL",
    6: "EFI_NOT_READY",
    7: "EFI_DEVICE_ERROR",
    8: "EFI_WRITE_PROTECTED",
    9: "EFI_OUT_OF_RESOURCES",
    10: "EFI_VOLUME_CORRUPTED",
    11: "EFI_VOLUME_FULL",
    12: "EFI_NO_MEDIA",
    13: "EFI_MEDIA_CHANGED",
    14: "EFI_NOT_FOUND",
    15: "EFI_ACCESS_DENIED",
    16: "EFI_NO_RESPONSE",
    17: "EFI_NO_MAPPING",
    18: "EFI_TIMEOUT",
    19: "EFI_NOT_STARTED",
    20: "EFI_ALREADY_STARTED",
    21: "EFI_ABORTED",
    22: "EFI_ICMP_ERROR",
    23: "EFI_TFTP_ERROR",
    24: "EFI_PROTOCOL_ERROR",
    25: "EFI_INCOMPATIBLE_VERSION",
    26: "EFI_SECURITY_VIOLATION",
    27: "EFI_CRC_ERROR",
    28: "EFI_END_OF_MEDIA",
    31: "EFI_END_OF_FILE",
    32: "EFI_INVALID_LANGUAGE",
    33: "EFI_COMPROMISED_DATA",
}

# How EDK2's %r prints an error (the boot manager's "failed to start" line), by code.
EDK2_ERROR_TEXT = {
    "Load Error": 1,
    "Invalid Parameter": 2,
    "Unsupported": 3,
    "Bad Buffer Size": 4,
    "Buffer Too Small": 5,
    "Not Ready": 6,
    "Device Error": 7,
    "Write Protected": 8,
    "Out of Resources": 9,
    "Volume Corrupt": 10,
    "Volume Full": 11,
    "No Media": 12,
    "Media changed": 13,
    "Not Found": 14,
    "Access Denied": 15,
    "No Response": 16,
    "No mapping": 17,
    "Time out": 18,
    "Not started": 19,
    "Already started": 20,
    "Aborted": 21,
    "ICMP Error": 22,
    "TFTP Error": 23,
    "Protocol Error": 24,
    "Incompatible Version": 25,
    "Security Violation": 26,
    "CRC Error": 27,
    "End of Media": 28,
    "End of File": 31,
    "Invalid Language": 32,
    "Compromised Data": 33,
}

GREETING = "Hello, world!"
# The NX image's line after its report when it waits for a key (unless a
# shell started it): no report line.
HOLD_LINE = "Press any key to continue."
STATUS_MARK = "BOOTREPORT-LASTERROR="
# Echoed before each image the script runs: run n's output follows its mark.
RUN_MARK = "BOOTREPORT-RUN="
SHELL_COUNTDOWN = "Press ESC in"
# The shell's first prompt, before any startup.nsh command runs.
SHELL_PROMPT = "Shell> "
STATUS_LINE = re.compile(re.escape(STATUS_MARK) + r"(0x[0-9A-Fa-f]+)\r?\n")
# The shell's words when it could not run a script line (it could not load
# the image, or the line does not parse): it then stops the script and
# waits at its prompt, so nothing more comes.
SCRIPT_ERROR = re.compile(r"Script Error Status: ([^\r\n]*?)\r?\n")
RUN_LINE = re.compile(re.escape(RUN_MARK) + r"([0-9]+)\r?\n")
# 2022.11 says "(EDK II, ...)", Debian's later builds "(Debian distribution of EDK II, ...)".
SHELL_BANNER = re.compile(r"UEFI v[0-9.]+ \([^()\n]*EDK II, 0x[0-9A-Fa-f]+\)")
# CSI sequences (including EDK2's "ESC [ = 3 h" mode switch) and lone escapes.
ESCAPES = re.compile(r"\x1b\[[0-9;=?]*[ -/]*[@-~]|\x1b[@-_]?")
# After an image that ended with success the boot manager goes straight on
# to its menu (Boot0000 "UiApp"); after a failure it first says so.
NEXT_BOOT = re.compile(r"\nBdsDxe: (loading|starting) [^\n]*\n")
# Complete lines only: QEMU may have been stopped in the middle of one.
BOOT_MANAGER_LINE = re.compile(r"(BdsDxe: [^\n]*)\n")
# How EDK2 refuses an image under Secure Boot: not in db, or in dbx, or its
# signature or hash does not match.
REFUSALS = ("Access Denied", "Security Violation")
# What the boot manager prints when every boot option failed; in shell mode
# that means the firmware has no UEFI shell (measured: Debian 13's strict-NX
# builds, after our drive's "failed to load ...: Not Found"), and it then
# waits for a key.
NOTHING_TO_BOOT = "BdsDxe: No bootable option or device was found."

# EDK2's CPU exception dumps, as Debian's release builds print them (measured
# with an undefined instruction at the image's entry, and a store into a code
# page the firmware made read-only); the firmware hangs after each:
#   x64   "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!",
#         the registers ("RIP  - 000000001CDDD58E, CS ...", "CR2 - ..."), then
#         "!!!! Find image based on IP(0x1CDDD58E) (No PDB)  (ImageBase=..., EntryPoint=...) !!!!"
#   ia32  the same, "IA32 Exception Type" and "EIP  - 0E9B7000, ..."
#   rv64  "!!!! RISCV64 Exception Type - 0000000000000002(EXCEPT_RISCV_ILLEGAL_INST) !!!!",
#         the registers ("sepc = 0x...", "stval = 0x..."), the last stval
#   aa64  "Synchronous Exception at 0x000000005E58D5DC", twice: the PC alone
#   arm   "Undefined OpCode Exception PC at 0x4F38D000  CPSR 0x20000113", again and again
EXCEPTION_TYPE = re.compile(r"!!!! ((?:X64|IA32|RISCV64) Exception Type - [^\n!]*?) *(?:CPU Apic ID - [0-9A-Fa-f]+ )?!!!!")
# A whole address only: the dump may be cut in the middle of one.
ARM_EXCEPTION = re.compile(r"((?:[A-Z][A-Za-z]* )+Exception) (?:PC )?at 0x([0-9A-Fa-f]+)\s")
# Each dump's registers that hold an address, by the name it prints: its PC first.
DUMP_ADDRESSES = {
    "X64": (("RIP", r"\bRIP +- ([0-9A-Fa-f]+),"), ("CR2", r"\bCR2 +- ([0-9A-Fa-f]+),")),
    "IA32": (("EIP", r"\bEIP +- ([0-9A-Fa-f]+),"), ("CR2", r"\bCR2 +- ([0-9A-Fa-f]+),")),
    "RISCV64": (("sepc", r"\bsepc = 0x([0-9A-Fa-f]+)\s"), ("stval", r"\bstval = 0x([0-9A-Fa-f]+)\s")),
}
FIND_IMAGE = re.compile(r"!!!! Find image based on IP\(0x[0-9A-Fa-f]+\)[^\n]*?\(ImageBase=([0-9A-Fa-f]+), "
                        r"EntryPoint=([0-9A-Fa-f]+)\) !!!!")


@dataclass(frozen=True)
class ExceptionDump:
    """An exception dump as the firmware printed it."""
    kind: str              # "X64 Exception Type - 0E(#PF - Page-Fault)", "Synchronous Exception"
    at: int                # where it starts in the text it was read from
    # Every address it names, by the name it prints ("RIP", "CR2",
    # "ImageBase", "PC"), the faulting instruction's first.
    addresses: Dict[str, int]
    complete: bool         # its last line is there (else only a quiet console says it is over)

    @property
    def pc(self) -> Optional[int]:
        return next(iter(self.addresses.values()), None)

    def summary(self) -> str:
        """"X64 Exception Type - 06(#UD - Invalid Opcode) at RIP 0xE023000 (CR2 0x0, ImageBase ...)"."""
        if not self.addresses:
            return self.kind
        (name, pc), *others = self.addresses.items()
        return "%s at %s 0x%X%s" % (self.kind, name, pc,
                                     " (%s)" % ", ".join("%s 0x%X" % item for item in others) if others else "")

    def to_json(self) -> Dict[str, object]:
        return {"kind": self.kind, "pc": self.pc, "addresses": dict(self.addresses)}


def read_exception(text: str) -> Optional[ExceptionDump]:
    """The first exception dump in a cleaned console, or None."""
    typed, arm = EXCEPTION_TYPE.search(text), ARM_EXCEPTION.search(text)
    if typed and (not arm or typed.start() <= arm.start()):
        rest = text[typed.end():]
        addresses: Dict[str, int] = {}
        for name, pattern in DUMP_ADDRESSES[typed.group(1).split()[0]]:
            found = re.search(pattern, rest)
            if found:
                addresses[name] = int(found.group(1), 16)
        image = FIND_IMAGE.search(rest)
        if image:
            addresses["ImageBase"], addresses["EntryPoint"] = int(image.group(1), 16), int(image.group(2), 16)
        last = "stval" in addresses if typed.group(1).startswith("RISCV64") else bool(image)
        return ExceptionDump(typed.group(1), typed.start(), addresses, last)
    if arm:
        return ExceptionDump(arm.group(1), arm.start(), {"PC": int(arm.group(2), 16)}, True)
    return None


def error_bit(bits: int) -> int:
    return 1 << (bits - 1)


def status_name(status: Optional[int], bits: int = 32, low_32_of: Optional[int] = None) -> str:
    """The status's name at UINTN's width. low_32_of: the status is only the
    low 32 bits of one that many bits wide (the 64-bit shell's %lasterror%)."""
    if status is None:
        return "no status"
    if status == 0:
        return "EFI_SUCCESS"
    if low_32_of:
        # Its error bit was cut off: an error and a warning look alike.
        error = ERROR_CODES.get(status)
        return "%s or a warning (low 32 bits only)" % error if error else "low 32 bits of an unknown status"
    if status & error_bit(bits):
        return ERROR_CODES.get(status & ~error_bit(bits), "unknown status")
    return "EFI warning"


def describe_status(status: Optional[int], bits: int = 32, low_32_of: Optional[int] = None) -> str:
    if status is None:
        return "no status"
    digits = 8 if low_32_of else bits // 4
    return "0x%0*X %s" % (digits, status, status_name(status, bits, low_32_of))


def edk2_status(text: str, bits: int) -> Optional[int]:
    """The status a "failed to start" line names, at UINTN's width."""
    if text == "Success":
        return 0
    code = EDK2_ERROR_TEXT.get(text)
    if code is not None:
        return error_bit(bits) | code
    # %r prints an unknown status as hexadecimal digits.
    hexed = re.search(r"[0-9A-Fa-f]{%d}" % (bits // 4), text) or re.search(r"[0-9A-Fa-f]{8}", text)
    return int(hexed.group(0), 16) if hexed else None


def clean(text: str) -> str:
    """The console as a reader sees it: escapes gone, CR LF as LF."""
    text = ESCAPES.sub("", text)
    return text.replace("\r\n", "\n").replace("\r", "\n")


# A status code line that EDK2's serial status-code handler writes to the
# UART itself, past the terminal, which therefore does not count it.
STATUS_CODE_LINE = re.compile(r"(ERROR|WARNING|INFO): C[0-9A-F]+:V[0-9A-F]+ I[0-9A-F]+ [0-9A-F-]{36} [0-9A-F]+\r\n")


def unwrap(raw: str, columns: int) -> str:
    """The console without the line breaks the firmware's terminal put in
    itself. Measured on EDK2 2025.02 for RISC-V (80 columns): once it has
    written the 80th character of a line it writes CR LF, whatever comes
    next, so 81 characters come back as 80, CR LF, 1, CR LF, and exactly 80
    as 80, CR LF, CR LF. Escapes take no column; a status code line goes
    to the UART past the terminal, so the column runs on across it. Only a
    CR LF that comes right after the 80th column is taken out."""
    out: List[str] = []
    column, at = 0, 0
    while at < len(raw):
        status_code = STATUS_CODE_LINE.match(raw, at)
        escape = ESCAPES.match(raw, at) if raw[at] == "\x1b" else None
        passed = status_code or escape
        if passed:
            chunk = passed.group(0)
            out.append(chunk)
            at += len(chunk)
            continue
        if raw.startswith("\r\n", at):
            if column != columns:
                out.append("\r\n")
            column = 0
            at += 2
            continue
        out.append(raw[at])
        column = 0 if raw[at] in "\r\n" else column + 1
        at += 1
    return "".join(out)


def extract_report(raw: str) -> List[str]:
    """The report lines: from the greeting up to the first firmware output.

    The image writes plain text only; the firmware's next output (a shell
    prompt, the menu, a boot manager line, our status echo) starts with an
    escape sequence, "BdsDxe:" or the status mark, so that ends the report;
    so does the NX image's hold line, which it writes itself.
    """
    start = raw.find(GREETING)
    if start < 0:
        return []
    body = raw[start:]
    ends = [len(body)]
    for pattern in ("\x1b", "\r\nBdsDxe:", "\r\n" + STATUS_MARK, "\nBdsDxe:", "\n" + STATUS_MARK,
                    "\r\n" + HOLD_LINE):
        at = body.find(pattern)
        if at >= 0:
            ends.append(at)
    lines = body[: min(ends)].split("\r\n")
    # A report line is complete only with its CR LF; the last piece is not.
    # No report line begins as the hold line does: a piece of it is its start.
    complete = lines[:-1]
    if lines[-1] and not (complete and HOLD_LINE.startswith(lines[-1])):
        complete.append(lines[-1])
    return complete


def report_finished(lines: Sequence[str]) -> bool:
    """True once the report shows a last line: the file path or a failure."""
    return any(line.startswith(("File path: ", "Cannot ", "Missing ")) for line in lines[1:])


# How the shell reads a startup.nsh line, as measured on EDK2 2022.11 and
# 2025.02 (arm, aa64, x64, ia32, rv64): "#" starts a comment; "%NAME%" is a
# variable and "%0".."%9" a script parameter; "|" outside double quotes
# starts a second command and a redirection between spaces sends the output
# elsewhere; an odd number of double quotes is Invalid Parameter; blanks at
# the end are dropped; a longer line is cut. "^" before "#" or "%" escapes
# it and goes; "^" before ":" goes; before anything else "^" stays.
SCRIPT_LINE_LIMIT = 7999
# What the shell takes for a redirection between spaces outside double quotes
# (it passes " 2>>a " on as it is).
REDIRECTIONS = (">", ">a", ">v", ">>", ">>a", ">>v", "1>", "1>a", "1>v", "1>>", "1>>a", "1>>v",
                "2>", "2>a", "2>v", "2>>", "2>>v", "<", "<a", "<v")
# A digit right after "%" is a script parameter even after "^%": such a digit
# is written as this variable, which the script sets to it.
DIGIT_VARIABLE = "bootreport_digit%s"
# The shell reads a script as UCS-2 when it starts with this mark, else as ASCII.
UCS2_MARK = b"\xff\xfe"


def carets_before(text: str, at: int) -> int:
    """How many "^" stand right before text[at]."""
    count = 0
    while at - count > 0 and text[at - count - 1] == "^":
        count += 1
    return count


def quote_regions(text: str) -> List[Tuple[int, Optional[int]]]:
    """The double-quoted stretches the shell's "|" and redirection checks
    see: each from one quote to the next, a quote right after "^" not
    counted; the last one may stay open (its end None)."""
    quotes = [at for at, char in enumerate(text) if char == '"' and carets_before(text, at) == 0]
    return [(quotes[i], quotes[i + 1] if i + 1 < len(quotes) else None) for i in range(0, len(quotes), 2)]


def args_refused(args: str) -> Optional[str]:
    """Why the shell cannot pass args to an image as they are, or None:
    each reason is a text that no escape brings through unchanged."""
    for char in args:
        if char == "\n":
            return "a line break: the shell reads its script a line at a time"
        if char == "\0":
            return "a NUL character: UEFI text ends there"
        if ord(char) > 0xFFFF:
            return "U+%04X: UEFI passes UCS-2 text, characters up to U+FFFF" % ord(char)
    if args[-1:] in (" ", "\t"):
        return "blanks at the end: the shell drops them from its line, and no escape keeps them"
    # For balance the shell takes "^" as escaping the next character, so "^^" before a quote leaves it a quote.
    unescaped = [at for at, char in enumerate(args) if char == '"' and carets_before(args, at) % 2 == 0]
    if len(unescaped) % 2:
        return "an unbalanced double quote: the shell refuses the line (Invalid Parameter), and ^\" keeps its ^"
    regions = quote_regions(args)
    for at, char in enumerate(args):
        # A "|" after an even run of "^" is a pipe, unless a closed pair of quotes holds it.
        if char == "|" and carets_before(args, at) % 2 == 0 and not any(
                start < at and end is not None and at < end for start, end in regions):
            return ("\"|\" outside double quotes: the shell runs what follows as a second command, and ^| keeps "
                    "its ^ (inside \"...\" it passes, quotes and all)")
        if char == "%" and carets_before(args, at) == 1:
            return "\"^%\": the shell drops a lone ^ before %, however it is written"
    # The separating space before the arguments counts as the blank before a redirection.
    line = " " + args
    characters = list(line)
    for start, end in regions:
        for at in range(start + 2, (end + 1) if end is not None else len(line)):
            characters[at] = " "
    blanked = "".join(characters)
    for token in REDIRECTIONS:
        if " %s " % token in blanked:
            return ("\"%s\" between blanks outside double quotes: the shell takes it for a redirection, "
                    "and a ^ before it stays (inside \"...\" it passes, quotes and all)" % token)
    return None


def shell_line(name: str, args: str) -> Tuple[str, List[str]]:
    """The script line that runs name with args reaching it as they are,
    and the digits it needs as variables. Raises ValueError where the shell
    cannot pass them (args_refused)."""
    why = args_refused(args)
    if why:
        raise ValueError(why)
    written: List[str] = []
    digits: List[str] = []
    for at, char in enumerate(args):
        last = written[-1][-1] if written else ""
        if char == "#" or (char == "%" and carets_before(args, at) == 0) or (char == ":" and last == "^"):
            written.append("^" + char)
        elif char in "0123456789" and last == "%":
            written.append("%%%s%%" % (DIGIT_VARIABLE % char))
            digits.append(char)
        else:
            written.append(char)
    line = name + (" " + "".join(written) if args else "")
    if len(line) > SCRIPT_LINE_LIMIT:
        raise ValueError("%d characters on the shell's line (the image's name, a space and the arguments "
                         "with their escapes); it holds %d" % (len(line), SCRIPT_LINE_LIMIT))
    return line, digits


def startup_script(runs: Sequence[Tuple[str, str]], power_off: bool) -> str:
    """startup.nsh for the shell: each image with its arguments between its
    run mark and its status echo, then a power-off unless the machine must
    stay on. runs: (name, args) in order."""
    lines = [shell_line(name, args) for name, args in runs]
    # echo -off keeps the script's own lines off the console: the marks and
    # status lines are all it prints besides the images.
    script = "@echo -off\r\nfs0:\r\n"
    for digit in sorted(set(digit for _, digits in lines for digit in digits)):
        script += "set -v %s %s\r\n" % (DIGIT_VARIABLE % digit, digit)
    for number, (line, _) in enumerate(lines, 1):
        script += "echo \"%s%d\"\r\n%s\r\necho \"%s%%lasterror%%\"\r\n" % (RUN_MARK, number, line, STATUS_MARK)
    if power_off:
        script += "reset -s\r\n"
    return script


def script_file(script: str) -> bytes:
    """The script as the shell reads text beyond ASCII: UCS-2 after its mark."""
    return UCS2_MARK + script.encode("utf-16-le")


class BootOption:
    """The boot manager's lines about the option on our drive only: OVMF
    tries a SATA DVD-ROM first, and that option's "failed to load" is not ours.
    An option that names a partition alone (HD(...), as efibootmgr writes one)
    is ours too: the firmware's own options name the whole path, so such an
    option is the boot entry written for our disk (--vars)."""

    def __init__(self, drive: str) -> None:
        ours = r'BdsDxe: %%s Boot[0-9A-Fa-f]{4} "[^"\n]*" from (?:%s|HD\()[^\n]*' % re.escape(drive)
        # A device path holds no ": ", so the status is what follows the last one.
        self.failed_to_start = re.compile(ours % "failed to start" + r": ([^\n]+?)\n")
        self.failed_to_load = re.compile(ours % "failed to load" + r"\n")
        self.refused = re.compile(ours % "failed to (?:load|start)" + r": (%s)\n" % "|".join(REFUSALS))
        self.starting = re.compile(ours % "starting" + r"\n")


@dataclass(frozen=True)
class Status:
    value: Optional[int]   # None: the boot manager named a status by words it has no number for
    source: str            # where it was read: the shell's %lasterror% or the boot manager
    low_32_of: Optional[int]  # 64: only the low 32 bits of a 64-bit status; None: the whole status


class Transcript:
    """One boot's console, cleaned once, read for everything: each run's
    report and status, the banners, the boot manager's lines, and why a run
    has no status. runs: how many images the shell script runs (1 for the
    boot manager, which starts one)."""

    def __init__(self, raw: str, machine: Machine, generation: Generation, mode: str, runs: int = 1) -> None:
        if generation.wraps_at:
            raw = unwrap(raw, generation.wraps_at)
        self.raw = raw
        self.text = clean(raw)
        self.mode = mode
        self.runs = runs
        self.bits = machine.uintn_bits
        self.option = BootOption(machine.drive)
        self.banner_start = generation.banner
        self.front_page = generation.front_page
        self._segments = self._split()

    def _split(self) -> List[str]:
        """The raw console of each run, from its mark to the next one; the
        whole console for the boot manager's one image."""
        if self.mode != "shell":
            return [self.raw]
        marks: Dict[int, re.Match[str]] = {}
        for found in RUN_LINE.finditer(self.raw):
            marks.setdefault(int(found.group(1)), found)
        segments = []
        for number in range(1, self.runs + 1):
            if number not in marks:
                break
            after = marks.get(number + 1)
            segments.append(self.raw[marks[number].end():after.start() if after else len(self.raw)])
        return segments

    def started(self, run: int) -> bool:
        """The shell reached run (0 for the first); the boot manager's image counts as reached."""
        return run < len(self._segments)

    def report(self, run: int = 0) -> List[str]:
        return extract_report(self._segments[run]) if self.started(run) else []

    def held(self, run: int = 0) -> bool:
        """The run wrote the whole hold line after its report: it waits for a key."""
        if not self.started(run):
            return False
        segment = self._segments[run]
        greeting = segment.find(GREETING)
        return greeting >= 0 and "\r\n" + HOLD_LINE + "\r\n" in segment[greeting:]

    def status(self, run: int = 0) -> Optional[Status]:
        if not self.started(run):
            return None
        if self.mode == "shell":
            found = STATUS_LINE.search(self._segments[run])
            if not found:
                return None
            # The 64-bit shell prints the low 32 bits of a status only, so
            # 0x1 may be EFI_LOAD_ERROR or a warning; the boot manager's
            # "failed to start" line names the whole status.
            return Status(int(found.group(1), 16), "shell %lasterror%", self.bits if self.bits > 32 else None)
        if self.refused():
            # The image never ran: the words are the firmware's, not its status.
            return None
        failed = self.option.failed_to_start.search(self.text)
        if failed:
            status_text = failed.group(1).strip()
            return Status(edk2_status(status_text, self.bits), "boot manager: " + status_text, None)
        if self.went_on():
            return Status(0, "boot manager went on with no failure line", None)
        return None

    def report_ended(self, run: int = 0) -> bool:
        """The run's report shows its last line, or the run has a status after some report."""
        lines = self.report(run)
        return report_finished(lines) or (bool(lines) and self.status(run) is not None)

    def over(self) -> bool:
        """Nothing more is coming that the run needs: every image has a
        status, or the boot manager could not load ours or refused it (and
        then opens its menu, where it would wait for ever), or the firmware
        has no shell for the script, or its whole exception dump is there
        (it hangs after one)."""
        dump = self.exception()
        if (dump is not None and dump.complete) or self.no_shell() is not None:
            return True
        if self.mode == "shell":
            return (all(self.status(run) is not None for run in range(self.runs))
                    or self.script_error() is not None)
        return self.status() is not None or self.not_loaded() is not None or self.refused() is not None

    def exception(self) -> Optional[ExceptionDump]:
        """The firmware's first exception dump, or None."""
        return read_exception(self.text)

    def exception_run(self) -> Optional[int]:
        """The run whose part of the console holds the exception dump; None
        when there is none, or it came before the shell ran any image."""
        for run, segment in enumerate(self._segments):
            if read_exception(clean(segment)) is not None:
                return run
        return None

    def no_shell(self) -> Optional[str]:
        """Shell mode: the boot manager's words when it found nothing to
        boot before any shell came, else None."""
        if self.mode != "shell" or self.reached_shell or NOTHING_TO_BOOT not in self.text:
            return None
        return NOTHING_TO_BOOT

    def script_error(self, run: Optional[int] = None) -> Optional[str]:
        """The shell's Script Error Status words ("Unsupported (line number
        4)") in run's part of the console, or anywhere when run is None."""
        if self.mode != "shell":
            return None
        if run is None:
            found = SCRIPT_ERROR.search(self.raw)
        elif self.started(run):
            found = SCRIPT_ERROR.search(self._segments[run])
        else:
            return None
        return found.group(1) if found else None

    def went_on(self) -> bool:
        """True once the boot manager moved past our image without a failure:
        after its "starting" line for our option, its next one; on a firmware
        that prints no "starting" line (EDK2 2025.02 for RISC-V), its front
        page after the report's last line."""
        if self.option.failed_to_start.search(self.text):
            return False
        ours = self.option.starting.search(self.text)
        if ours:
            return bool(NEXT_BOOT.search(self.text, ours.end() - 1))
        if not self.front_page:
            return False
        lines = extract_report(self.raw)
        if not report_finished(lines):
            return False
        return self.front_page in self.text[self.text.find(lines[-1]) + len(lines[-1]):]

    def started_file(self) -> Optional[str]:
        """The file our option names after its device (\\EFI\\bootreport\\..., a
        boot entry's), from the boot manager's line starting it; None when the
        option names the device alone (the removable file) or nothing started."""
        ours = self.option.starting.search(self.text)
        if not ours:
            return None
        found = re.search(r"/(\\[^\n]*)\n", ours.group(0))
        return found.group(1) if found else None

    def refused(self) -> Optional[str]:
        """The firmware's words when it refused our image under Secure Boot, else None."""
        if self.mode == "shell":
            return None
        found = self.option.refused.search(self.text)
        return found.group(1) if found else None

    def not_loaded(self) -> Optional[str]:
        """The boot manager's "failed to load" line for our option, if it came before any start."""
        found = self.option.failed_to_load.search(self.text)
        ours = self.option.starting.search(self.text)
        if found and (not ours or ours.start() > found.start()):
            return found.group(0).strip()
        return None

    def exception_words(self, dump: ExceptionDump, run: int) -> str:
        """Why run has no status when the firmware printed an exception dump."""
        if self.mode == "shell":
            if self.exception_run() == run:
                return "an exception dump ended the run: " + dump.summary()
            return "the firmware stopped in an exception dump before the shell ran the image: " + dump.summary()
        ours = self.option.starting.search(self.text)
        if ours and ours.start() > dump.at:
            return "the firmware stopped in an exception dump before it started the image: " + dump.summary()
        return "an exception dump ended the run: " + dump.summary()

    @property
    def reached_shell(self) -> bool:
        # With echo off the shell shows no prompt before startup.nsh: its
        # countdown is the first sign that it is ready for input.
        return SHELL_COUNTDOWN in self.text or SHELL_PROMPT in self.text

    @property
    def firmware_banner(self) -> Optional[str]:
        if not self.banner_start:
            return None
        found = re.search(re.escape(self.banner_start) + r"[^\n]*", self.text)
        return found.group(0) if found else None

    @property
    def shell_banner(self) -> Optional[str]:
        found = SHELL_BANNER.search(self.text)
        return found.group(0) if found else None

    @property
    def boot_manager(self) -> List[str]:
        return BOOT_MANAGER_LINE.findall(self.text)

    def why_no_status(self, run: int, ended: str) -> str:
        """Why run has no status, from what the console shows; ended says
        how the boot ended ("QEMU ended (exit code 0)", "timed out ...")."""
        dump = self.exception()
        if dump is not None and (self.mode != "shell" or self.exception_run() in (run, None)):
            return self.exception_words(dump, run)
        if self.banner_start and not self.firmware_banner:
            return ended + ": the firmware never started"
        if self.mode == "shell":
            if self.no_shell():
                return "the firmware has no UEFI shell: its boot manager found nothing to boot (%s)" % self.no_shell()
            if SHELL_COUNTDOWN not in self.text:
                return ended + ": the firmware never reached the UEFI shell"
            stopped = self.script_error(run)
            if stopped:
                return "the shell could not run the image: Script Error Status: " + stopped
            if not self.started(run):
                stopped = self.script_error()
                if stopped and not self._segments:
                    return "the shell stopped its script before run %d of %d: Script Error Status: %s" % (
                        run + 1, self.runs, stopped)
                earlier = next((r for r in range(run) if self.status(r) is None), None)
                if earlier is not None:
                    return "never ran: run %d of %d did not end (%s)" % (
                        earlier + 1, self.runs, self.why_no_status(earlier, ended))
                return ended + ": the shell never started run %d of %d" % (run + 1, self.runs)
        else:
            refusal = self.option.refused.search(self.text)
            if refusal:
                return "the firmware refused to start the image: " + refusal.group(0).strip()
            not_loaded = self.not_loaded()
            if not_loaded:
                return "the boot manager could not load the image: " + not_loaded
            if not self.option.starting.search(self.text) and not (self.front_page and GREETING in self.raw):
                return ended + ": the boot manager never started the image"
        if GREETING not in self._segments[run]:
            return ended + ": the firmware never started the image, or it wrote nothing"
        return ended + " before the run's status was known"
