#!/usr/bin/python3
"""A stand-in for qemu-system-arm that stalls or fails on cue, for the
driver's stall guard and its way past a KVM that cannot run the guest.

It prints what EDK2 prints for a removable-media boot of the image and serves
the QMP socket the driver names. FAKE_QEMU_PLAN lists, boot by boot, what it
does after its banner: "ok" goes on at once, "until-nudge" stays silent until
a monitor command comes, "dead" stays silent for good; later boots repeat the
last entry. With KVM asked for (-accel kvm) it does what QEMU 7.2 does on a
host whose KVM opens but cannot run OVMF, with the same words on stderr:
"kvm-error" starts and stops at "KVM internal error" (the guest paused,
silent), "kvm-no-smm" refuses a machine with -M smm=on at once (exit code 1),
"kvm-no-access" says it cannot open KVM and goes on under TCG, "kvm-ok" runs
under KVM (query-kvm says so); without KVM each of them goes on at once.
"no-start" exits at once as QEMU does for a core the machine does not take,
and "console" prints the file FAKE_QEMU_CONSOLE (a real console captured by
the driver), up to the text FAKE_QEMU_CONSOLE_UNTIL when that is set, and
then waits. "hold" prints such a console of the NX image up to its hold
line, whole, then waits for a key on its standard input (the serial
console) as the image does, FAKE_QEMU_HOLD seconds at most, writes what it
got to the file FAKE_QEMU_KEYS, and prints the rest. FAKE_QEMU_BOOTS names
a file that counts the boots.
"""

import json
import os
import socket
import sys
import threading

PROGRAM = "qemu-system-arm"
BANNER = "UEFI firmware (version stand-in)\r\n"
# What QEMU 7.2 wrote on this host's KVM, which opens but has no SMM and
# fails OVMF's first instructions; the warning comes first whatever follows.
WARNING = PROGRAM + ": warning: host doesn't support requested feature: CPUID.01H:ECX.pni [bit 0]\n"
NO_SMM = PROGRAM + ": System Management Mode not supported by this hypervisor.\n"
INTERNAL_ERROR = ("KVM internal error. Suberror: 1\nextra data[0]: 0x0000000000000001\n"
                  "emulation failure\nEAX=00000000 EBX=00807000 ECX=00000001 EDX=00807154\n")
NO_ACCESS = ("Could not access KVM kernel module: Permission denied\n"
             + PROGRAM + ": -accel kvm: failed to initialize kvm: Permission denied\n"
             + PROGRAM + ": falling back to tcg\n")
NO_START = PROGRAM + ": mach-virt: CPU type cortex-a9-arm-cpu not supported\n"
HOLD_LINE = b"Press any key to continue.\r\n"
# The shell's countdown, whose words the console holds between escapes.
SHELL_COUNTDOWN = b" seconds to skip "
REST = (
    'BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n'
    'BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n'
    "Hello, world!\r\n"
    "Running on UEFI 2.7\r\n"
    "Load options: <none>\r\n"
    "Boot device: PciRoot(0x0)/Pci(0x1,0x0)\r\n"
    "File path: \\EFI\\BOOT\\BOOTARM.EFI\r\n"
    'BdsDxe: loading Boot0000 "UiApp" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)\r\n'
)


def monitor_path(argv):
    for i, arg in enumerate(argv[:-1]):
        if arg == "-chardev":
            options = dict(part.split("=", 1) for part in argv[i + 1].split(",") if "=" in part)
            return options["path"]
    sys.exit("stalling_qemu: no -chardev socket")


def listening(path):
    # Bound before any output, as QEMU's monitor is before the guest runs.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    return listener


def serve(listener, nudged, kvm):
    while True:
        conn, _ = listener.accept()
        conn.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\n')
        for line in conn.makefile("rb"):
            name = json.loads(line)["execute"]
            answer = {"enabled": kvm, "present": kvm} if name == "query-kvm" else {}
            conn.sendall(json.dumps({"return": answer}).encode() + b"\n")
            if name not in ("qmp_capabilities", "query-kvm"):
                nudged.set()


def key(seconds):
    """The next byte on standard input, b"" if none comes within seconds."""
    got = []
    reader = threading.Thread(target=lambda: got.append(os.read(sys.stdin.fileno(), 1)), daemon=True)
    reader.start()
    reader.join(seconds)
    return b"".join(got)


def fail(text, code):
    sys.stderr.write(text)
    sys.stderr.flush()
    sys.exit(code)


def main():
    counter = os.environ["FAKE_QEMU_BOOTS"]
    boots = int(open(counter).read() or 0) if os.path.exists(counter) else 0
    with open(counter, "w") as f:
        f.write(str(boots + 1))
    plans = os.environ["FAKE_QEMU_PLAN"].split(",")
    plan = plans[min(boots, len(plans) - 1)]
    kvm = sys.argv[sys.argv.index("-accel") + 1] == "kvm"
    machine = sys.argv[sys.argv.index("-M") + 1].split(",")
    if plan == "no-start":
        fail(NO_START, 1)
    nudged = threading.Event()
    threading.Thread(target=serve, args=(listening(monitor_path(sys.argv)), nudged, kvm and plan == "kvm-ok"),
                     daemon=True).start()
    if plan.startswith("kvm-"):
        if kvm:
            sys.stderr.write(WARNING)
            sys.stderr.flush()
        if kvm and plan == "kvm-no-smm" and "smm=on" in machine:
            fail(NO_SMM, 1)
        if kvm and plan == "kvm-error":
            sys.stderr.write(INTERNAL_ERROR)
            sys.stderr.flush()
            threading.Event().wait()
        if kvm and plan == "kvm-no-access":
            sys.stderr.write(NO_ACCESS)
            sys.stderr.flush()
        plan = "ok"
    if plan == "hold":
        with open(os.environ["FAKE_QEMU_CONSOLE"], "rb") as f:
            console = f.read()
        held = console.index(HOLD_LINE) + len(HOLD_LINE)
        printed = 0
        if SHELL_COUNTDOWN in console[:held]:
            # The shell's countdown takes the key the driver sends it, as the shell does.
            printed = console.index(SHELL_COUNTDOWN) + len(SHELL_COUNTDOWN)
            sys.stdout.buffer.write(console[:printed])
            sys.stdout.flush()
            key(5.0)
        sys.stdout.buffer.write(console[printed:held])
        sys.stdout.flush()
        with open(os.environ["FAKE_QEMU_KEYS"], "wb") as f:
            f.write(key(float(os.environ["FAKE_QEMU_HOLD"])))
        sys.stdout.buffer.write(console[held:])
        sys.stdout.flush()
        threading.Event().wait()
    if plan == "console":
        with open(os.environ["FAKE_QEMU_CONSOLE"], "rb") as f:
            console = f.read()
        until = os.environ.get("FAKE_QEMU_CONSOLE_UNTIL")
        sys.stdout.buffer.write(console[:console.index(until.encode())] if until else console)
        sys.stdout.flush()
        threading.Event().wait()
    sys.stdout.write(BANNER)
    sys.stdout.flush()
    if plan == "until-nudge":
        nudged.wait()
    if plan in ("ok", "until-nudge"):
        sys.stdout.write(REST)
        sys.stdout.flush()
    # Like QEMU, it runs until it is stopped.
    threading.Event().wait()


if __name__ == "__main__":
    main()
