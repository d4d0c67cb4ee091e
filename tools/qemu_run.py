#!/usr/bin/python3
"""Boot bootreport on EDK2 in QEMU and read its report: the command; the
driver itself is the qemurun package beside it (--help says it all)."""
import sys

# Run directly, Python puts this file's folder first on its path: the package is found there.
from qemurun.cli import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
