"""The QEMU driver behind tools/qemu_run.py, by concept: machines (the
machine description), edk2 (what the firmware prints, read from captured
text), qemu (the process, console and monitor), boot (one boot with the
stall guard), result (the --json schema) and cli (the command line)."""
