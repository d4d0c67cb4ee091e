#!/usr/bin/python3
"""Boot bootreport on EDK2 in QEMU and read its report: the command; the
driver itself is the qemurun package beside it (--help says it all)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemurun.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
