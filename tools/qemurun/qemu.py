"""QEMU itself: its command line, its process, its console read on a
thread, its machine protocol monitor, and running() that always stops it."""
import codecs
import ctypes
import fcntl
import json
import os
import struct
import platform
import re
import signal
import socket
import subprocess
import threading
import time
from contextlib import contextmanager
from typing import IO, BinaryIO, Dict, Iterator, List, Optional, Sequence, Tuple, TypedDict

from .machines import Generation, Machine

# QEMU's words when KVM cannot run the guest (QEMU 7.2 on a nested host: OVMF
# stops at once under KVM; with -M smm=on QEMU refuses to start, exit code 1).
KVM_FAILED = re.compile(r"KVM internal error[^\n]*|kvm run failed[^\n]*"
                        r"|System Management Mode not supported by this hypervisor")
# With -accel kvm -accel tcg QEMU says this, then goes on under TCG.
KVM_DID_NOT_START = re.compile(r"failed to initialize kvm: ([^\n]*)")
PR_SET_PDEATHSIG = 1
# ioctl(/dev/kvm, KVM_CHECK_EXTENSION, KVM_CAP_X86_SMM): what QEMU asks
# before it refuses an SMM machine.
KVM_CHECK_EXTENSION = 0xAE03
KVM_CAP_X86_SMM = 117
KVM_DEVICE = "/dev/kvm"


class MonitorError(Exception):
    pass


class StartError(Exception):
    """QEMU could not be started at all."""


# A QMP message as the driver reads it: a command's answer (each command it
# sends answers with an object), a command's error, or else an event.
Message = TypedDict("Message", {"return": Dict[str, object], "error": Dict[str, str], "event": str},
                    total=False)


class Monitor:
    """QEMU's machine protocol (QMP) on a Unix socket, connected on first use."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.sock: Optional[socket.socket] = None
        self.pending = b""
        # QEMU's events, as they came between the answers (RESET, SHUTDOWN, ...).
        self.events: List[Message] = []

    def command(self, name: str, arguments: Optional[Dict[str, object]] = None,
                timeout: float = 10.0) -> Dict[str, object]:
        try:
            if self.sock is None:
                self._connect(timeout)
            self._connected().settimeout(timeout)
            return self._call(name, arguments)
        except (OSError, ValueError) as e:
            raise MonitorError("%s: %s" % (name, e))

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def _connected(self) -> socket.socket:
        """The socket command() connects before anything is sent or read."""
        if self.sock is None:
            raise MonitorError("the monitor is not connected")
        return self.sock

    def _connect(self, timeout: float) -> None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(self.path)
        self.sock = sock
        self._message()  # the greeting
        self._call("qmp_capabilities", None)

    def _call(self, name: str, arguments: Optional[Dict[str, object]]) -> Dict[str, object]:
        request: Dict[str, object] = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self._connected().sendall(json.dumps(request).encode() + b"\n")
        while True:
            message = self._message()
            if "return" in message:
                return message["return"]
            if "error" in message:
                raise MonitorError("%s: %s" % (name, message["error"].get("desc")))
            # Anything else is an event: not the answer.
            self.events.append(message)

    def _message(self) -> Message:
        while b"\n" not in self.pending:
            chunk = self._connected().recv(65536)
            if not chunk:
                raise MonitorError("QEMU closed its monitor")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)


class Console:
    """QEMU's stdout, read on a thread and stamped with arrival times."""

    def __init__(self, stream: IO[bytes], started: float) -> None:
        self.stream = stream
        self.started = started
        self.raw = ""
        # UTF-8 (OVMF 2025.02's terminal) arrives a read at a time: a character may span two.
        self.decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.last_data = time.monotonic()
        self.longest_silence = 0.0
        self.closed = False
        self.marks: Dict[str, float] = {}
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self) -> None:
        fd = self.stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self.lock:
                if not chunk:
                    self.raw += self.decoder.decode(b"", final=True)
                    self.closed = True
                    self.changed.notify_all()
                    return
                self.raw += self.decoder.decode(chunk)
                now = time.monotonic()
                self.longest_silence = max(self.longest_silence, now - self.last_data)
                self.last_data = now
                self.changed.notify_all()

    def mark(self, name: str, found: bool) -> None:
        """Record the first time something was seen, in seconds from start."""
        if found and name not in self.marks:
            self.marks[name] = round(time.monotonic() - self.started, 3)

    def silence(self) -> float:
        """The longest quiet stretch so far, the current one included."""
        with self.lock:
            return max(self.longest_silence, time.monotonic() - self.last_data)

    def wait(self, timeout: float) -> Tuple[str, bool, float]:
        with self.lock:
            self.changed.wait(timeout)
            return self.raw, self.closed, self.last_data


def opensbi_stub(code_address: Optional[int]) -> bytes:
    """RISC-V code that jumps to code_address: lui t0, its upper 20 bits;
    jr t0. QEMU's OpenSBI enters it in S-mode, as the firmware expects."""
    if code_address is None:
        raise ValueError("the stub needs the firmware's code_address")
    if code_address & 0xFFF or not 0 < code_address < 1 << 31:
        raise ValueError("the stub reaches a 4 KiB-aligned address below 2 GiB only: 0x%x" % code_address)
    return struct.pack("<II", 0x000002B7 | code_address, 0x00028067)


def firmware_arguments(machine: Machine, generation: Generation, vars_copy: str, stub: Optional[str]) -> List[str]:
    """pflash: the code on a read-only drive, the vars copy on a second.
    opensbi: QEMU's own OpenSBI starts the stub file (opensbi_stub's bytes,
    written at run time) that jumps to the code, which a loader device put at
    code_address."""
    if generation.attach == "pflash":
        return ["-drive", "if=pflash,format=raw,readonly=on,file=%s" % generation.code,
                "-drive", "if=pflash,format=raw,file=%s" % vars_copy]
    if generation.attach == "opensbi":
        if stub is None or generation.code_address is None or generation.vars_address is None:
            raise ValueError("%s %s: opensbi needs the stub file and the code's and vars' addresses"
                             % (machine.key, generation.name))
        return ["-bios", "default",
                "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (generation.code, generation.code_address),
                "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (vars_copy, generation.vars_address),
                "-kernel", stub]
    raise ValueError("%s %s: cannot attach firmware by %r" % (machine.key, generation.name, generation.attach))


def command_line(qemu: Optional[str], machine: Machine, generation: Generation, cpu: str, memory: int,
                 machine_options: Sequence[str], vars_copy: str, drive: str, monitor_path: str, accel: str,
                 boot_wait: bool, ram_file: Optional[str] = None, trace_log: Optional[str] = None,
                 trace_range: Optional[Tuple[int, int]] = None, stub: Optional[str] = None,
                 display: Sequence[str] = (), screen_monitor: Optional[str] = None,
                 reboot: bool = False, window: bool = False) -> List[str]:
    """QEMU's arguments for one boot: the firmware as its generation attaches
    it, one virtio drive, the console on stdio and the monitor on a socket;
    display: the machine's display_args; screen_monitor: a second monitor's
    socket, for screen dumps. A reset the firmware asks for powers QEMU off
    unless reboot allows it; window: QEMU's own GTK window shows the
    machine's screen, the serial console still on stdio."""
    command = [
        qemu or machine.qemu,
        # With KVM asked for, QEMU goes on under TCG if KVM cannot start at all.
        *(["-accel", "kvm", "-accel", "tcg"] if accel == "kvm" else ["-accel", "tcg"]),
        "-M", ",".join((machine.qemu_machine,) + tuple(generation.machine_options) + tuple(machine_options)),
        "-cpu", cpu,
        "-m", str(memory),
        *(["-display", "gtk", "-serial", "stdio"] if window else ["-nographic"]),
        "-net", "none",
        *([] if reboot else ["-no-reboot"]),
        *generation.qemu_args,
        *firmware_arguments(machine, generation, vars_copy, stub),
        "-drive", drive,
        # The stall guard's nudge and the RAM dump go through this socket.
        "-chardev", "socket,id=guard,path=%s,server=on,wait=off" % monitor_path,
        "-mon", "chardev=guard,mode=control",
    ]
    # The display's devices name their slots: our drive keeps its device path.
    command += display
    if screen_monitor:
        command += ["-chardev", "socket,id=screen,path=%s,server=on,wait=off" % screen_monitor,
                    "-mon", "chardev=screen,mode=control"]
    if not boot_wait:
        command += ["-boot", "menu=on,splash-time=0"]
    if trace_log:
        if trace_range is None:
            raise ValueError("a trace log needs the range it logs")
        # TCG logs each block as it translates it, before it runs: in_asm only, over the range.
        command += ["-d", "in_asm", "-dfilter", "0x%x..0x%x" % trace_range, "-D", trace_log]
    if ram_file:
        # The guest RAM is the file itself, shared: readable once the guest is paused.
        command += ["-object", "memory-backend-file,id=ram,size=%dM,mem-path=%s,share=on"
                    % (memory, os.path.abspath(ram_file)),
                    "-machine", "memory-backend=ram"]
    return command


def kvm_choice(machine: Machine, machine_options: Sequence[str], host: Optional[str] = None,
               device: str = KVM_DEVICE) -> Tuple[str, str]:
    """("kvm" or "tcg", why) for --accel auto: KVM where the host runs the
    machine's architecture, /dev/kvm opens and, for a machine with SMM
    (-M smm=on), that KVM has SMM. Whether it runs the guest shows only when it does."""
    host = host or platform.machine()
    if not machine.kvm_host:
        return "tcg", "machines/%s.mk names no host that runs it under KVM" % machine.key
    if machine.kvm_host != host:
        return "tcg", "KVM runs %s on an %s host, and this one is %s" % (machine.key, machine.kvm_host, host)
    try:
        fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        return "tcg", "%s does not open (%s)" % (device, e.strerror or e)
    try:
        if "smm=on" in machine_options and not kvm_has_smm(fd):
            return "tcg", "this host's KVM has no System Management Mode, which the firmware needs (-M smm=on)"
    finally:
        os.close(fd)
    return "kvm", "an %s host whose %s opens" % (host, device)


def kvm_has_smm(fd: int) -> bool:
    try:
        return fcntl.ioctl(fd, KVM_CHECK_EXTENSION, KVM_CAP_X86_SMM) > 0
    except OSError:
        return False


def cpu_names(qemu: str, qemu_machine: str) -> List[str]:
    """The -cpu names QEMU lists for the machine ("-M virt -cpu help"): ARM's
    under a heading, RISC-V's bare, x86's as "x86 NAME  description" followed
    by a blank line and its CPUID flags. Raises OSError when QEMU cannot run."""
    done = subprocess.run([qemu, "-M", qemu_machine, "-cpu", "help"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    if done.returncode != 0:
        raise OSError("%s -M %s -cpu help: %s" % (qemu, qemu_machine, done.stderr.strip() or done.returncode))
    names: List[str] = []
    for line in done.stdout.splitlines():
        words = line.split()
        if not words:
            if names:
                break
            continue
        if line.rstrip().endswith(":"):
            continue
        names.append(words[1] if words[0] == "x86" and len(words) > 1 else words[0])
    return names


def display_backends(qemu: str) -> List[str]:
    """The display backends QEMU can open (-display help): those whose
    module is installed; QEMU says on stderr which ones it lacks. Raises
    OSError when QEMU cannot run."""
    done = subprocess.run([qemu, "-display", "help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=30)
    if done.returncode != 0:
        raise OSError("%s -display help: %s" % (qemu, done.stderr.strip() or done.returncode))
    return [line.strip() for line in done.stdout.splitlines()[1:] if line.strip() and " " not in line.strip()]


def _die_with_parent() -> None:
    """In the child: QEMU gets SIGKILL if this driver dies, however it dies."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


class Qemu:
    """A running QEMU: its process, console and monitor."""

    def __init__(self, proc: "subprocess.Popen[bytes]", console: Console, monitor: Monitor, errors: BinaryIO) -> None:
        self.proc = proc
        self.console = console
        self.monitor = monitor
        self._errors = errors
        self.stderr = ""
        self.seconds: Optional[float] = None
        # True when QEMU was still running as the driver left it, so that
        # its exit code is the driver's doing, not QEMU's.
        self.stopped_by_driver = False

    def running(self) -> bool:
        return self.proc.poll() is None

    def type(self, keys: bytes) -> None:
        stdin = self.proc.stdin
        try:
            if stdin:
                stdin.write(keys)
                stdin.flush()
        except OSError:
            pass

    def wait_exit(self, seconds: float) -> None:
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            pass

    def errors_so_far(self) -> str:
        self._errors.seek(0)
        text = self._errors.read().decode("utf-8", errors="replace")
        self._errors.seek(0, os.SEEK_END)
        return text

    def kvm_failure(self) -> Optional[str]:
        """QEMU's words when KVM cannot run the guest: it started and fails
        the guest's first instructions (a nested host and OVMF), or it
        refused the machine (SMM); None if absent."""
        found = KVM_FAILED.search(self.errors_so_far())
        return found.group(0).rstrip(".") if found else None

    def kvm_refused(self) -> Optional[str]:
        """QEMU's message when it ended at once under KVM with an error that
        names KVM or the hypervisor (beyond the ones KVM_FAILED knows)."""
        if self.proc.returncode in (None, 0) or self.console.raw:
            return None
        message = own_message(self.errors_so_far())
        return message.splitlines()[-1] if re.search(r"kvm|hypervisor", message, re.I) else None

    def kvm_did_not_start(self) -> Optional[str]:
        """Why KVM did not start, when QEMU went on under TCG by itself."""
        found = KVM_DID_NOT_START.search(self.errors_so_far())
        return found.group(1) if found else None

    def accelerator(self) -> str:
        try:
            return "kvm" if self.monitor.command("query-kvm").get("enabled") else "tcg"
        except MonitorError:
            return "unknown"

    def _stop(self) -> None:
        self.monitor.close()
        proc = self.proc
        if proc.poll() is None:
            self.stopped_by_driver = True
            try:
                if proc.stdin:
                    proc.stdin.close()
            except OSError:
                pass
            proc.terminate()
            try:
                proc.wait(3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.console.thread.join(2)
        self.seconds = round(time.monotonic() - self.console.started, 3)
        self._errors.seek(0)
        self.stderr = self._errors.read().decode("utf-8", errors="replace")
        self._errors.close()


def own_message(stderr: str) -> str:
    """What QEMU said when it would not start, without the warnings it
    prints on its way (a CPU feature this host lacks, say)."""
    lines = [line for line in stderr.strip().splitlines() if ": warning: " not in line]
    return "\n".join(lines).strip() or stderr.strip() or "no message"


@contextmanager
def running(command: List[str], work: str, monitor_path: str) -> Iterator[Qemu]:
    """Start QEMU in work, its monitor on monitor_path; it is stopped on
    leaving, however the block ends. Raises StartError when it cannot start."""
    # stderr to a file: a pipe nobody drains could stall QEMU.
    errors = open(os.path.join(work, "qemu.stderr"), "w+b")
    started = time.monotonic()
    try:
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                cwd=work, start_new_session=True, preexec_fn=_die_with_parent)
    except OSError as e:
        errors.close()
        raise StartError("cannot run %s: %s" % (command[0], e))
    # stdout=PIPE: Popen always makes the pipe.
    assert proc.stdout is not None
    qemu = Qemu(proc, Console(proc.stdout, started), Monitor(monitor_path), errors)
    try:
        yield qemu
    finally:
        qemu._stop()
