#!/usr/bin/python3
"""Boot bootreport on EDK2 (Debian's qemu-efi-arm, qemu-efi-aarch64, ovmf) in
QEMU and read its report. --arch picks the machine: arm (32-bit ARM, the
default), aa64 (AArch64) or x64 (x86-64, OVMF on q35); each machine's
firmware, cores and file names are one entry of MACHINES.

Modes:
  shell      the image is \\bootreport.efi on a FAT directory drive; the EFI
             Internal Shell runs it from startup.nsh with ARGS, then echoes
             %lasterror%, then powers off.
  removable  the image is \\EFI\\BOOT\\BOOTARM.EFI (BOOTAA64.EFI, BOOTX64.EFI) on a
             FAT drive and the boot manager starts it; this firmware names a
             failing status in "BdsDxe: failed to start ...: <status>" and says
             nothing for success, then goes on to its menu (UiApp). OVMF first
             tries a SATA DVD-ROM ("failed to load ... Not Found"), so only the
             lines naming our drive count.
  disk       like removable, but from a raw disk image (see make-disk.sh).

The boot manager's own boot wait is 0 (QEMU hands it over through its
firmware configuration): the wait only gives a key press the chance to open
the boot menu, and qemu-system-arm's TCG now and then misses the timer
interrupt during it, so that boot stalls. --boot-wait keeps the firmware's wait.

Stall guard: when the console stays silent for --stall-seconds before the run
is over, the driver nudges QEMU once through its monitor (which ended every
stall seen); when that brings nothing, it boots again, at most BOOT_ATTEMPTS
boots. Every use is printed and counted in the JSON. --timeout bounds the
whole run, boots again included; stopping QEMU adds at most a few seconds.

On 64-bit firmware the shell's %lasterror% shows the low 32 bits of a status
only (EFI_LOAD_ERROR reads 0x1, as a warning would); the JSON then says
"status_low_32_of": 64. The boot manager's "failed to start" line names the
whole status, so that is the mode to read a failure in.

QEMU runs under TCG unless --accel auto (KVM where the host runs the
machine's architecture and /dev/kvm opens) or --accel kvm asks for KVM; then
TCG when KVM cannot start or cannot run the guest (a boot again, not counted
as a stall). The first output line names the accelerator that ran.

Exit status: 0 when the image ended with EFI_SUCCESS, 1 when it ended with
any other status, 2 when no status could be read (firmware never started the
image, timeout, QEMU failure), 64 on bad usage.
"""

import argparse
import ctypes
import json
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# What differs between architectures, in one place: another one is one more entry.
MACHINES = {
    "arm": {
        "qemu": "qemu-system-arm",
        "machine": "virt",
        "cpus": ("cortex-a15", "cortex-a7"),
        "code_fd": "/usr/share/AAVMF/AAVMF32_CODE.fd",
        "vars_fd": "/usr/share/AAVMF/AAVMF32_VARS.fd",
        "ram_base": 0x40000000,
        # 3072 MiB and more did not boot this firmware.
        "memory_mib": (256, 2048),
        "image": "build/bootreport.efi",
        "removable_file": "BOOTARM.EFI",
        # The virtio drive's device path: the boot manager's lines about our image name it.
        "drive": "PciRoot(0x0)/Pci(0x1,0x0)",
        # UINTN's width: an error status has its top bit set.
        "status_bits": 32,
        # The first line the firmware prints; None for firmware that prints none.
        "banner": r"UEFI firmware \(version[^\r\n]*\)",
    },
    "aa64": {
        "qemu": "qemu-system-aarch64",
        "machine": "virt",
        "cpus": ("cortex-a57", "max"),
        "code_fd": "/usr/share/AAVMF/AAVMF_CODE.fd",
        "vars_fd": "/usr/share/AAVMF/AAVMF_VARS.fd",
        "ram_base": 0x40000000,
        # 4096 puts RAM, and the loaded image, above 4 GiB.
        "memory_mib": (256, 2048, 4096),
        "image": "build/bootreport-aa64.efi",
        "removable_file": "BOOTAA64.EFI",
        "drive": "PciRoot(0x0)/Pci(0x1,0x0)",
        "status_bits": 64,
        "banner": r"UEFI firmware \(version[^\r\n]*\)",
    },
    "x64": {
        "qemu": "qemu-system-x86_64",
        "machine": "q35",
        "cpus": ("qemu64", "max"),
        "code_fd": "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "vars_fd": "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "ram_base": 0,
        # Up to 2048 q35 keeps all RAM in one piece below 4 GiB. With 4096 it
        # splits RAM around the PCI hole and OVMF still touched none above 4 GiB.
        "memory_mib": (256, 2048),
        "image": "build/bootreport-x64.efi",
        "removable_file": "BOOTX64.EFI",
        # q35's graphics take slot 0x1 even with -nographic.
        "drive": "PciRoot(0x0)/Pci(0x2,0x0)",
        "status_bits": 64,
        # OVMF prints only escapes and BdsDxe: lines on the serial console.
        "banner": None,
        # --accel auto uses KVM on a host of this architecture.
        "kvm_host": "x86_64",
    },
}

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
STATUS_MARK = "BOOTREPORT-LASTERROR="
SHELL_COUNTDOWN = "Press ESC in"
# The shell's first prompt, before any startup.nsh command runs.
SHELL_PROMPT = "Shell> "
STATUS_LINE = re.compile(re.escape(STATUS_MARK) + r"(0x[0-9A-Fa-f]+)\r?\n")
# CSI sequences (including EDK2's "ESC [ = 3 h" mode switch) and lone escapes.
ESCAPES = re.compile(r"\x1b\[[0-9;=?]*[ -/]*[@-~]|\x1b[@-_]?")
# After an image that ended with success the boot manager goes straight on
# to its menu (Boot0000 "UiApp"); after a failure it first says so.
NEXT_BOOT = re.compile(r"\nBdsDxe: (loading|starting) [^\r\n]*\r?\n")


class OurBootOption:
    """The boot manager's lines about the option on our drive only: OVMF
    tries a SATA DVD-ROM first, and that option's "failed to load" is not ours."""

    def __init__(self, drive):
        ours = r'BdsDxe: %%s Boot[0-9A-Fa-f]{4} "[^"\r\n]*" from %s[^\r\n]*' % re.escape(drive)
        # A device path holds no ": ", so the status is what follows the last one.
        self.failed_to_start = re.compile(ours % "failed to start" + r": ([^\r\n]+?)\r?\n")
        self.failed_to_load = re.compile(ours % "failed to load" + r"\r?\n")
        self.starting = re.compile(ours % "starting" + r"\r?\n")


ACCELERATOR_NAMES = {"tcg": "TCG", "kvm": "KVM"}
KVM_FAILED = re.compile(r"KVM internal error[^\n]*|kvm run failed[^\n]*")

SHUTDOWN_GRACE = 5.0
# A stalled boot prints nothing at all; a healthy one, with the boot wait at 0,
# went quiet for at most 1.5 s (12 or 16 boots at once), 4.8 s (8 boots on 2 cores).
# OVMF starts its boot manager after a longer quiet start: at most 5.3 s (40 boots,
# 8 at once), 8.4 s (4 at once on 2 cores).
STALL_SECONDS = 15.0
BOOT_ATTEMPTS = 3
# A QEMU whose main loop runs answers its monitor at once.
NUDGE_TIMEOUT = 2.0
PR_SET_PDEATHSIG = 1


def error_bit(bits):
    return 1 << (bits - 1)


def status_name(status, bits=32, low_32_of=None):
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


def describe_status(status, bits=32, low_32_of=None):
    if status is None:
        return "no status"
    digits = 8 if low_32_of else bits // 4
    return "0x%0*X %s" % (digits, status, status_name(status, bits, low_32_of))


def edk2_status(text, bits):
    """The status a "failed to start" line names, at UINTN's width."""
    if text == "Success":
        return 0
    code = EDK2_ERROR_TEXT.get(text)
    if code is not None:
        return error_bit(bits) | code
    # %r prints an unknown status as hexadecimal digits.
    hexed = re.search(r"[0-9A-Fa-f]{%d}" % (bits // 4), text) or re.search(r"[0-9A-Fa-f]{8}", text)
    return int(hexed.group(0), 16) if hexed else None


def clean(text):
    """The console as a reader sees it: escapes gone, CR LF as LF."""
    text = ESCAPES.sub("", text)
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    return text


def extract_report(raw):
    """The report lines: from the greeting up to the first firmware output.

    The image writes plain text only; the firmware's next output (a shell
    prompt, the menu, a boot manager line, our status echo) starts with an
    escape sequence, "BdsDxe:" or the status mark, so that ends the report.
    """
    start = raw.find(GREETING)
    if start < 0:
        return []
    body = raw[start:]
    ends = [len(body)]
    for pattern in ("\x1b", "\r\nBdsDxe:", "\r\n" + STATUS_MARK, "\nBdsDxe:", "\n" + STATUS_MARK):
        at = body.find(pattern)
        if at >= 0:
            ends.append(at)
    body = body[: min(ends)]
    lines = body.split("\r\n")
    # A report line is complete only with its CR LF; the last piece is not.
    complete = lines[:-1]
    if lines[-1]:
        complete.append(lines[-1])
    return complete


def report_finished(lines):
    """True once the report shows a last line: the file path or a failure."""
    for line in lines[1:]:
        if line.startswith("File path: ") or line.startswith("Cannot ") or line.startswith("Missing "):
            return True
    return False


class Console:
    """QEMU's stdout, read on a thread and stamped with arrival times."""

    def __init__(self, stream, started):
        self.stream = stream
        self.started = started
        self.raw = ""
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.last_data = time.monotonic()
        self.longest_silence = 0.0
        self.closed = False
        self.marks = {}
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        fd = self.stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self.lock:
                if not chunk:
                    self.closed = True
                    self.changed.notify_all()
                    return
                self.raw += chunk.decode("utf-8", errors="replace")
                now = time.monotonic()
                self.longest_silence = max(self.longest_silence, now - self.last_data)
                self.last_data = now
                self.changed.notify_all()

    def mark(self, name, found):
        """Record the first time something was seen, in seconds from start."""
        if found and name not in self.marks:
            self.marks[name] = round(time.monotonic() - self.started, 3)

    def silence(self):
        """The longest quiet stretch so far, the current one included."""
        with self.lock:
            return max(self.longest_silence, time.monotonic() - self.last_data)

    def wait(self, timeout):
        with self.lock:
            self.changed.wait(timeout)
            return self.raw, self.closed, self.last_data


def write_startup(fat_dir, image_name, args, power_off):
    # echo -off keeps the script's own lines off the console; the status
    # line is the only thing the script prints between the report and reset.
    script = (
        "@echo -off\r\n"
        "fs0:\r\n"
        "%s%s\r\n"
        "echo \"%s%%lasterror%%\"\r\n" % (image_name, (" " + args) if args else "", STATUS_MARK)
    )
    if power_off:
        script += "reset -s\r\n"
    with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="") as f:
        f.write(script)


def kvm_usable(machine):
    """KVM can be asked for: the host runs the machine's architecture and
    /dev/kvm opens. Whether it can run the guest shows only when it does."""
    if machine.get("kvm_host") != platform.machine():
        return False
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
    except OSError:
        return False
    return True


def qemu_command(opts, machine, vars_copy, drive, monitor_path, accel):
    command = [
        opts.qemu or machine["qemu"],
        # With KVM asked for, QEMU goes on under TCG if KVM cannot start at all.
        *(["-accel", "kvm", "-accel", "tcg"] if accel == "kvm" else ["-accel", "tcg"]),
        "-M", ",".join([machine["machine"]] + opts.machine_options),
        "-cpu", opts.cpu,
        "-m", str(opts.memory),
        "-nographic",
        "-net", "none",
        "-no-reboot",
        "-drive", "if=pflash,format=raw,readonly=on,file=%s" % machine["code_fd"],
        "-drive", "if=pflash,format=raw,file=%s" % vars_copy,
        "-drive", drive,
        # The stall guard's nudge and the RAM dump go through this socket.
        "-chardev", "socket,id=guard,path=%s,server=on,wait=off" % monitor_path,
        "-mon", "chardev=guard,mode=control",
    ]
    if not opts.boot_wait:
        command += ["-boot", "menu=on,splash-time=0"]
    if opts.dump_ram:
        # The guest RAM is the file itself, shared: readable once the guest is paused.
        command += ["-object", "memory-backend-file,id=ram,size=%dM,mem-path=%s,share=on"
                    % (opts.memory, os.path.abspath(opts.dump_ram)),
                    "-machine", "memory-backend=ram"]
    return command


class MonitorError(Exception):
    pass


class Monitor:
    """QEMU's machine protocol (QMP) on a Unix socket, connected on first use."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.pending = b""

    def command(self, name, arguments=None, timeout=10.0):
        try:
            if self.sock is None:
                self._connect(timeout)
            self.sock.settimeout(timeout)
            return self._call(name, arguments)
        except (OSError, ValueError) as e:
            raise MonitorError("%s: %s" % (name, e))

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def _connect(self, timeout):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(self.path)
        self.sock = sock
        self._message()  # the greeting
        self._call("qmp_capabilities", None)

    def _call(self, name, arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            message = self._message()
            if "return" in message:
                return message["return"]
            if "error" in message:
                raise MonitorError("%s: %s" % (name, message["error"].get("desc")))
            # Anything else is an event: not the answer.

    def _message(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise MonitorError("QEMU closed its monitor")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)


def stop_for_reading(monitor):
    """Pause the guest, so that its RAM file holds still for whoever reads it."""
    monitor.command("stop")


def die_with_parent():
    """In the child: QEMU gets SIGKILL if this driver dies, however it dies."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def run(opts, deadline, accel):
    """One boot, until the run has a status, stalls, or the deadline passes.
    accel: "tcg", or "kvm" (QEMU itself falls back to TCG if KVM cannot start)."""
    machine = MACHINES[opts.arch]
    result = {
        "accelerator": "tcg" if accel == "tcg" else None,
        "kvm_failed": None,
        "mode": opts.mode,
        "arch": opts.arch,
        "cpu": opts.cpu,
        "memory_mib": opts.memory,
        "machine_options": opts.machine_options,
        "args": opts.args,
        "boot_wait": "firmware's own" if opts.boot_wait else 0,
        "report": [],
        "status": None,
        "status_name": None,
        "status_source": None,
        "error": None,
        "timed_out": False,
        "stalled": False,
        "nudges": 0,
        "longest_silence": None,
        "firmware_banner": None,
        "shell_banner": None,
        "boot_manager": [],
        "seconds_to_shell_prompt": None,
        "seconds_to_report_end": None,
        "seconds_total": None,
    }
    with tempfile.TemporaryDirectory(prefix="bootreport-qemu-") as work:
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(machine["vars_fd"], vars_copy)
        if opts.mode == "disk":
            # snapshot: whatever the firmware writes stays out of the file.
            drive = "file=%s,format=raw,if=virtio,snapshot=on" % os.path.abspath(opts.disk)
        else:
            fat = os.path.join(work, "fat")
            if opts.mode == "shell":
                os.makedirs(fat)
                shutil.copyfile(opts.image, os.path.join(fat, "bootreport.efi"))
                # The RAM is read from a machine still on: the script then stays in the shell.
                write_startup(fat, "bootreport.efi", opts.args, power_off=not opts.dump_ram)
            else:
                os.makedirs(os.path.join(fat, "EFI", "BOOT"))
                shutil.copyfile(opts.image, os.path.join(fat, "EFI", "BOOT", machine["removable_file"]))
            drive = "file=fat:rw:%s,format=raw,if=virtio" % fat
        monitor = Monitor(os.path.join(work, "qmp.sock"))
        command = qemu_command(opts, machine, vars_copy, drive, monitor.path, accel)
        if opts.verbose:
            print("qemu_run: " + " ".join(command), file=sys.stderr)
        started = time.monotonic()
        # stderr to a file: a pipe nobody drains could stall QEMU.
        errors = open(os.path.join(work, "qemu.stderr"), "w+b")
        try:
            proc = subprocess.Popen(
                command,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=errors,
                cwd=work,
                start_new_session=True,
                preexec_fn=die_with_parent,
            )
        except OSError as e:
            result["error"] = "cannot run %s: %s" % (command[0], e)
            result["console"] = ""
            result["console_raw"] = ""
            return result
        console = Console(proc.stdout, started)
        try:
            watch(opts, proc, console, monitor, result, deadline, errors.name)
            result["longest_silence"] = round(console.silence(), 3)
            if opts.dump_ram and not result["stalled"] and proc.poll() is None:
                try:
                    stop_for_reading(monitor)
                    result["ram_dump"] = {"file": opts.dump_ram, "base": machine["ram_base"],
                                          "size": opts.memory << 20}
                except MonitorError as e:
                    result["ram_dump_error"] = str(e)
        finally:
            monitor.close()
            stop(proc)
            console.thread.join(2)
            result["seconds_total"] = round(time.monotonic() - started, 3)
            errors.seek(0)
            stderr = errors.read().decode("utf-8", errors="replace")
            errors.close()
            raw = console.raw
            result["qemu_exit"] = proc.returncode
    result["seconds_to_shell_prompt"] = console.marks.get("shell_prompt")
    result["seconds_to_report_end"] = console.marks.get("report_end")
    result["console"] = clean(raw)
    result["console_raw"] = raw
    result["qemu_stderr"] = stderr
    finish(opts, raw, result)
    return result


def which_accelerator(monitor):
    try:
        return "kvm" if monitor.command("query-kvm").get("enabled") else "tcg"
    except MonitorError:
        return "unknown"


def guard(monitor, console, result, silent):
    """The stall guard's nudge: one monitor command, printed and counted."""
    result["nudges"] += 1
    try:
        monitor.command("query-status", timeout=NUDGE_TIMEOUT)
        how = "nudged QEMU through its monitor"
    except MonitorError as e:
        how = "could not nudge QEMU (%s)" % e
    sys.stderr.write("qemu_run: stall guard: no console output for %.1f s, %.1f s into the boot; %s\n"
                     % (silent, time.monotonic() - console.started, how))
    sys.stderr.flush()


def kvm_failure(stderr_path):
    """QEMU's words when KVM started but cannot run the guest (seen on a
    nested host whose KVM fails OVMF's first instructions); None if absent."""
    with open(stderr_path, "rb") as f:
        found = KVM_FAILED.search(f.read().decode("utf-8", errors="replace"))
    return found.group(0) if found else None


def watch(opts, proc, console, monitor, result, deadline, stderr_path):
    """Follow the console until the run has a status, or give up."""
    key_sent = False
    nudged_at = None
    option = OurBootOption(MACHINES[opts.arch]["drive"])
    while True:
        now = time.monotonic()
        if now >= deadline:
            result["timed_out"] = True
            return
        raw, closed, last_data = console.wait(min(0.5, deadline - now))
        now = time.monotonic()
        if nudged_at is not None and last_data > nudged_at:
            sys.stderr.write("qemu_run: stall guard: the console went on %.1f s after the nudge\n"
                             % (last_data - nudged_at))
            nudged_at = None
        quiet_since = max(last_data, nudged_at or last_data)
        if now - quiet_since >= opts.stall_seconds and not closed:
            if nudged_at is not None:
                result["stalled"] = True
                return
            # Timed before the nudge is sent: QEMU may answer and go on
            # before the monitor's reply reaches this thread.
            nudged_at = time.monotonic()
            guard(monitor, console, result, now - last_data)
        if result["accelerator"] is None:
            # KVM was asked for: the first output shows that QEMU runs, and which one it uses.
            result["kvm_failed"] = kvm_failure(stderr_path)
            if result["kvm_failed"]:
                return
            if raw:
                result["accelerator"] = which_accelerator(monitor)
        text = ESCAPES.sub("", raw)
        # With echo off the shell shows no prompt before startup.nsh: its
        # countdown is the first sign that it is ready for input.
        console.mark("shell_prompt", SHELL_COUNTDOWN in text or SHELL_PROMPT in text)
        if not key_sent and SHELL_COUNTDOWN in text:
            # Any key but ESC skips the shell's five-second wait.
            try:
                proc.stdin.write(b" ")
                proc.stdin.flush()
            except OSError:
                pass
            key_sent = True
        lines = extract_report(raw)
        console.mark("greeting", bool(lines))
        console.mark("report_end", report_finished(lines))
        if opts.mode == "shell":
            if STATUS_LINE.search(raw):
                console.mark("report_end", bool(lines))
                if not opts.dump_ram:
                    # reset -s powers the machine off; give it a moment to do so.
                    wait_exit(proc, SHUTDOWN_GRACE)
                return
        else:
            if option.failed_to_start.search(raw):
                console.mark("report_end", bool(lines))
                return
            if went_on(raw, option) or not_loaded(raw, option):
                return
        if closed or proc.poll() is not None:
            return


def went_on(raw, option):
    """True once the boot manager moved past our image without a failure."""
    text = ESCAPES.sub("", raw)
    ours = option.starting.search(text)
    return bool(ours) and not option.failed_to_start.search(text) and bool(NEXT_BOOT.search(text, ours.end() - 1))


def not_loaded(raw, option):
    """The boot manager's "failed to load" line for our option, if it came before any start."""
    text = ESCAPES.sub("", raw)
    found = option.failed_to_load.search(text)
    ours = option.starting.search(text)
    if found and (not ours or ours.start() > found.start()):
        return found.group(0).strip()
    return None


def wait_exit(proc, seconds):
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        pass


def stop(proc):
    if proc.poll() is None:
        try:
            proc.stdin.close()
        except OSError:
            pass
        proc.terminate()
        try:
            proc.wait(3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def finish(opts, raw, result):
    """Fill in the report, status and figures from the whole console."""
    text = ESCAPES.sub("", raw)
    result["report"] = extract_report(raw)
    pattern = MACHINES[opts.arch]["banner"]
    banner = re.search(pattern, text) if pattern else None
    result["firmware_banner"] = banner.group(0) if banner else None
    shell = re.search(r"UEFI v[0-9.]+ \(EDK II, 0x[0-9A-Fa-f]+\)", text)
    result["shell_banner"] = shell.group(0) if shell else None
    # Complete lines only: QEMU may have been stopped in the middle of one.
    result["boot_manager"] = [m.group(1) for m in re.finditer(r"(BdsDxe: [^\r\n]*)\r?\n", text)]
    bits = MACHINES[opts.arch]["status_bits"]
    if opts.mode == "shell":
        found = STATUS_LINE.search(raw)
        if found:
            result["status"] = int(found.group(1), 16)
            result["status_source"] = "shell %lasterror%"
            # The 64-bit shell prints the low 32 bits of a status only, so
            # 0x1 may be EFI_LOAD_ERROR or a warning; the boot manager's
            # "failed to start" line names the whole status.
            if bits > 32:
                result["status_low_32_of"] = bits
    else:
        option = OurBootOption(MACHINES[opts.arch]["drive"])
        failed = option.failed_to_start.search(text)
        if failed:
            status_text = failed.group(1).strip()
            result["status"] = edk2_status(status_text, bits)
            result["status_source"] = "boot manager: " + status_text
        elif went_on(raw, option):
            result["status"] = 0
            result["status_source"] = "boot manager went on with no failure line"
    if result["status"] is not None:
        result["status_name"] = status_name(result["status"], bits, result.get("status_low_32_of"))
    else:
        result["error"] = why_no_status(opts, raw, text, result)


def why_no_status(opts, raw, text, result):
    if not raw:
        return "QEMU wrote nothing (exit code %s): %s" % (
            result.get("qemu_exit"), result.get("qemu_stderr", "").strip() or "no message")
    ended = ("timed out after %g s, QEMU killed" % opts.timeout) if result["timed_out"] else \
        ("QEMU ended (exit code %s)" % result.get("qemu_exit"))
    if result.get("stalled"):
        return "the boot stalled: no console output for %g s, nor for %g s after a nudge" % (
            opts.stall_seconds, opts.stall_seconds)
    if MACHINES[opts.arch]["banner"] and not result["firmware_banner"]:
        return ended + ": the firmware never started"
    if opts.mode == "shell" and SHELL_COUNTDOWN not in text:
        return ended + ": the firmware never reached the UEFI shell"
    option = OurBootOption(MACHINES[opts.arch]["drive"])
    if opts.mode != "shell" and not_loaded(raw, option):
        return "the boot manager could not load the image: " + not_loaded(raw, option)
    if opts.mode != "shell" and not option.starting.search(text):
        return ended + ": the boot manager never started the image"
    if GREETING not in raw:
        return ended + ": the firmware never started the image, or it wrote nothing"
    return ended + " before the run's status was known"


class Parser(argparse.ArgumentParser):
    # 2 already means "no status"; usage errors get their own code.
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(64, "%s: error: %s\n" % (self.prog, message))


def parse(argv):
    parser = Parser(description="Boot bootreport on EDK2 in QEMU and show its report.")
    parser.add_argument("--mode", choices=("shell", "removable", "disk"), default="shell")
    parser.add_argument("--image", help="the EFI image (shell, removable; default: the architecture's build)")
    parser.add_argument("--disk", default="build/bootreport.img", help="the disk image (disk mode)")
    parser.add_argument("--args", default="", help="load options text after the image name (shell mode)")
    parser.add_argument("--arch", choices=sorted(MACHINES), default="arm")
    parser.add_argument("--cpu", help="the core (default: the first of the architecture's list)")
    parser.add_argument("--memory", type=int, default=256,
                        help="MiB (arm, x64: 256 or 2048; aa64: 256, 2048 or 4096)")
    parser.add_argument("--machine-options", metavar="LIST", default="",
                        help="comma-separated options for -M, e.g. acpi=off")
    parser.add_argument("--boot-wait", action="store_true",
                        help="keep the boot manager's own boot wait (about 5 s on ARM; none seen on OVMF) (default: wait 0)")
    parser.add_argument("--accel", choices=("tcg", "auto", "kvm"), default="tcg",
                        help="tcg (the default, as the tests run); auto: KVM where the host runs the "
                        "machine's architecture and /dev/kvm opens, TCG otherwise; kvm: KVM whatever the "
                        "host; with KVM asked for, TCG whenever KVM fails")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds for the whole run, boots again included, before QEMU is killed")
    parser.add_argument("--stall-seconds", type=float, default=STALL_SECONDS,
                        help="console silence before the stall guard nudges QEMU, and again before it boots again")
    parser.add_argument("--json", metavar="FILE", help="write the result as JSON")
    parser.add_argument("--raw", metavar="FILE", help="write the raw console bytes")
    parser.add_argument("--dump-ram", metavar="FILE",
                        help="after the run, write the guest RAM to FILE (sparse; its base address is in the JSON)")
    parser.add_argument("--verbose", action="store_true", help="show the whole cleaned console")
    parser.add_argument("--qemu", help="the QEMU binary (default: the architecture's)")
    opts = parser.parse_args(argv)
    if opts.image is None:
        opts.image = MACHINES[opts.arch]["image"]
    cpus = MACHINES[opts.arch]["cpus"]
    if opts.cpu is None:
        opts.cpu = cpus[0]
    elif opts.cpu not in cpus:
        parser.error("--cpu %s: %s takes %s" % (opts.cpu, opts.arch, ", ".join(cpus)))
    if opts.memory not in MACHINES[opts.arch]["memory_mib"]:
        parser.error("--memory %d: %s takes %s" % (opts.memory, opts.arch,
                                                   ", ".join(map(str, MACHINES[opts.arch]["memory_mib"]))))
    opts.machine_options = [o for o in opts.machine_options.split(",") if o]
    if opts.args and opts.mode != "shell":
        parser.error("--args needs --mode shell: only the shell passes load options")
    needed = opts.disk if opts.mode == "disk" else opts.image
    if not os.path.isfile(needed):
        parser.error("no such file: %s" % needed)
    return opts


def main(argv):
    opts = parse(argv)
    # A SIGTERM (ctest's timeout, say) unwinds like Ctrl-C, so QEMU is stopped.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    deadline = time.monotonic() + opts.timeout
    accel = "kvm" if opts.accel == "kvm" or (opts.accel == "auto" and kvm_usable(MACHINES[opts.arch])) else "tcg"
    nudges = 0
    attempt = 1
    kvm_failed = None
    while True:
        result = run(opts, deadline, accel)
        nudges += result["nudges"]
        result["boots"] = attempt
        if result["kvm_failed"] and time.monotonic() < deadline:
            # Not a stall: this host's KVM cannot run the guest at all.
            sys.stderr.write("qemu_run: KVM cannot run this guest (%s); booting again under TCG\n"
                             % result["kvm_failed"])
            accel = "tcg"
            kvm_failed = result["kvm_failed"]
            continue
        if not result["stalled"] or attempt == BOOT_ATTEMPTS or time.monotonic() >= deadline:
            break
        attempt += 1
        sys.stderr.write("qemu_run: stall guard: still no console output after the nudge; "
                         "booting again (boot %d of at most %d)\n" % (attempt, BOOT_ATTEMPTS))
    result["kvm_failed"] = kvm_failed
    # The guard's whole use in this run: every nudge and every boot after the first.
    result["nudges"] = nudges
    result["stalled_boots"] = result["boots"] - 1 if not result["stalled"] else result["boots"]
    if opts.raw:
        with open(opts.raw, "w", encoding="utf-8") as f:
            f.write(result.get("console_raw", ""))
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as f:
            json.dump({k: v for k, v in result.items() if k != "console_raw"}, f, indent=2)
            f.write("\n")
    out = sys.stdout
    if opts.verbose:
        out.write(result["console"])
        out.write("\n----\n")
    where = "%s mode, %s %s, %s, %d MiB, %s" % (
        opts.mode, opts.arch, ",".join([MACHINES[opts.arch]["machine"]] + opts.machine_options),
        opts.cpu, opts.memory, ACCELERATOR_NAMES.get(result["accelerator"], "accelerator unknown")
        + (" (KVM failed)" if kvm_failed else ""))
    banner = result["firmware_banner"] or "no firmware banner"
    out.write("qemu_run: %s; %s\n" % (where, banner))
    for line in result["report"]:
        out.write(line + "\n")
    if not result["report"]:
        out.write("qemu_run: the image wrote no report\n")
    if result["status"] is not None:
        out.write("qemu_run: status %s (%s)\n" % (describe_status(
            result["status"], MACHINES[opts.arch]["status_bits"], result.get("status_low_32_of")),
            result["status_source"]))
    else:
        out.write("qemu_run: %s\n" % result["error"])
    if result["seconds_to_report_end"] is not None:
        prompt = result["seconds_to_shell_prompt"]
        out.write("qemu_run: %s%.1f s to the report's last line, %.1f s in all\n" % (
            ("%.1f s to the shell prompt, " % prompt) if prompt is not None else "",
            result["seconds_to_report_end"], result["seconds_total"]))
    out.flush()
    if result["status"] is None:
        return 2
    return 0 if result["status"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
