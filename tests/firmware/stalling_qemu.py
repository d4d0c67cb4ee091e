#!/usr/bin/python3
"""A stand-in for qemu-system-arm that stalls on cue, for the driver's stall guard.

It prints what EDK2 prints for a removable-media boot of the image and serves
the QMP socket the driver names. FAKE_QEMU_PLAN lists, boot by boot, what it
does after its banner: "ok" goes on at once, "until-nudge" stays silent until
a monitor command comes, "dead" stays silent for good, "kvm-error" does what
QEMU does when KVM cannot run the guest if KVM is asked for (an error on
stderr, then silence) and goes on at once if not; later boots repeat the last
entry. FAKE_QEMU_BOOTS names a file that counts the boots.
"""

import json
import os
import socket
import sys
import threading

BANNER = "UEFI firmware (version stand-in)\r\n"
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


def serve(path, nudged):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    while True:
        conn, _ = listener.accept()
        conn.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\n')
        for line in conn.makefile("rb"):
            name = json.loads(line)["execute"]
            conn.sendall(json.dumps({"return": {}}).encode() + b"\n")
            if name != "qmp_capabilities":
                nudged.set()


def main():
    counter = os.environ["FAKE_QEMU_BOOTS"]
    boots = int(open(counter).read() or 0) if os.path.exists(counter) else 0
    with open(counter, "w") as f:
        f.write(str(boots + 1))
    plans = os.environ["FAKE_QEMU_PLAN"].split(",")
    plan = plans[min(boots, len(plans) - 1)]
    nudged = threading.Event()
    threading.Thread(target=serve, args=(monitor_path(sys.argv), nudged), daemon=True).start()
    if plan == "kvm-error":
        if sys.argv[sys.argv.index("-accel") + 1] == "kvm":
            sys.stderr.write("KVM internal error. Suberror: 1\nemulation failure\n")
            sys.stderr.flush()
            threading.Event().wait()
        plan = "ok"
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
