#!/usr/bin/python3
"""A stand-in for QEMU that answers what the driver asks it before a boot
only. "-M MACHINE -cpu help": in the format of the QEMU it is named after by
FAKE_CPU_FORMAT: "arm" (a heading, then indented names, as QEMU 7.2's
qemu-system-arm writes), "x86" ("x86 NAME description", a blank line, then
the CPUID flags) or "riscv" (bare names). "-display help": as Debian's QEMU
7.2 writes it without the qemu-system-gui package (the backends it can open
on standard output, one a line, and a line on standard error for each whose
module is missing), with GTK among them when FAKE_DISPLAY_GTK is 1."""
import os
import sys

LISTS = {
    "arm": "Available CPUs:\n  cortex-a15\n  cortex-a53\n  cortex-a7\n  max\n",
    "x86": ("Available CPUs:\nx86 486                   (alias configured by machine type)\n"
            "x86 qemu64-v1             QEMU Virtual CPU version 2.5+\nx86 max                   Enables all features\n"
            "\nRecognized CPUID flags:\n  3dnow 3dnowext 3dnowprefetch abm ace2\n"),
    "riscv": "any\nrv64\nsifive-u54\n",
}
MISSING_MODULE = "qemu: module ui-ui-%s not found, do you want to install qemu-system-gui package?\n"

if __name__ == "__main__":
    if sys.argv[-2:] == ["-display", "help"]:
        gtk = os.environ.get("FAKE_DISPLAY_GTK") == "1"
        sys.stdout.write("Available display backend types:\nnone\n" + ("gtk\n" if gtk else "") +
                         "egl-headless\ncurses\nspice-app\ndbus\n")
        sys.stderr.write("".join(MISSING_MODULE % name for name in (("sdl",) if gtk else ("gtk", "sdl"))))
        sys.exit(0)
    if sys.argv[-2:] != ["-cpu", "help"]:
        sys.exit("listing_qemu: only -cpu help and -display help")
    sys.stdout.write(LISTS[os.environ.get("FAKE_CPU_FORMAT", "arm")])
