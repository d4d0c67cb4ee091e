#!/usr/bin/python3
"""A stand-in for QEMU that answers "-M MACHINE -cpu help" only, in the
format of the QEMU it is named after by FAKE_CPU_FORMAT: "arm" (a heading,
then indented names, as QEMU 7.2's qemu-system-arm writes), "x86" ("x86 NAME
description", a blank line, then the CPUID flags) or "riscv" (bare names)."""
import os
import sys

LISTS = {
    "arm": "Available CPUs:\n  cortex-a15\n  cortex-a53\n  cortex-a7\n  max\n",
    "x86": ("Available CPUs:\nx86 486                   (alias configured by machine type)\n"
            "x86 qemu64-v1             QEMU Virtual CPU version 2.5+\nx86 max                   Enables all features\n"
            "\nRecognized CPUID flags:\n  3dnow 3dnowext 3dnowprefetch abm ace2\n"),
    "riscv": "any\nrv64\nsifive-u54\n",
}

if __name__ == "__main__":
    if sys.argv[-2:] != ["-cpu", "help"]:
        sys.exit("cpu_list_qemu: only -cpu help")
    sys.stdout.write(LISTS[os.environ.get("FAKE_CPU_FORMAT", "arm")])
