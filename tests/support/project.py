"""Where the tests find the tree, the build and the machine description.

The build is the folder make put the images in: BOOTREPORT_BUILD_DIR, which
CMake sets on every Python test, else build/ in the tree.
"""
import os
import sys
from pathlib import Path
from typing import Dict, Iterable, Mapping, NoReturn, Optional, Tuple, TypeVar

from qemurun.machines import Generation, Machine

__all__ = ["Generation", "Machine"]

SOURCE_DIR = Path(__file__).resolve().parents[2]
TOOLS_DIR = SOURCE_DIR / "tools"
QEMU_RUN = TOOLS_DIR / "qemu_run.py"
MAKE_DISK = TOOLS_DIR / "make-disk.sh"
# Debian's python3, the one the tests and make run the tools with.
PYTHON = "/usr/bin/python3"


def build_dir() -> Path:
    return Path(os.environ.get("BOOTREPORT_BUILD_DIR") or SOURCE_DIR / "build").resolve()


def machines() -> Dict[str, Machine]:
    """Every machine of the description, by key, in the order of the keys."""
    from qemurun.machines import MACHINES
    return MACHINES


def machine(key: str) -> Machine:
    return machines()[key]


# Every image comes in two editions: the classic layout, and the NX one
# (page-aligned, W^X, for shim and strict firmware) under the build's nx/.
EDITIONS = ("classic", "nx")


def edition_dir(edition: str = "classic", build: Optional[Path] = None) -> Path:
    """Where make puts an edition's images: the build itself, or its nx/."""
    if edition not in EDITIONS:
        raise ValueError("edition %r: one of %s" % (edition, ", ".join(EDITIONS)))
    build = build or build_dir()
    return build / "nx" if edition == "nx" else build


def image_file(machine: Machine, suffix: str = ".efi", build: Optional[Path] = None, edition: str = "classic") -> Path:
    """The machine's built image (.efi) or its ELF (.elf), in that edition."""
    return edition_dir(edition, build) / (machine.image + suffix)


def probe_file(machine: Machine, suffix: str = ".efi", build: Optional[Path] = None, edition: str = "classic") -> Path:
    """The machine's test-only relocation probe, which make builds with its image."""
    return edition_dir(edition, build) / "probe" / (machine.probe + suffix)


def write_probe_file(machine: Machine, suffix: str = ".efi", build: Optional[Path] = None) -> Path:
    """The test-only NX image that stores into its own code section before the report."""
    return edition_dir("nx", build) / "write-probe" / (machine.image + suffix)


def installed_firmware(generation: Generation) -> Generation:
    """The generation with its firmware files where this host has them."""
    from qemurun import firmware_files
    return firmware_files.installed(generation)


Case = TypeVar("Case")


def chosen_case(cases: Mapping[str, Case]) -> Tuple[str, Case]:
    """The case a test file's command line names, as ctest runs it (NAME),
    or with --list each case's test name printed and the process ended."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("name", nargs="?")
    parser.add_argument("--list", action="store_true", help="print each case's test name")
    opts = parser.parse_args()
    if opts.list:
        print("\n".join(cases))
        sys.exit(0)
    if opts.name not in cases:
        parser.error("NAME (see --list) is needed")
    return opts.name, cases[opts.name]


def run_groups(groups: Mapping[str, type]) -> NoReturn:
    """A test file of unittest groups as ctest runs it: --list names each
    group, NAME runs that one; anything else is refused with the names."""
    import unittest
    if sys.argv[1:] == ["--list"]:
        print("\n".join(groups))
        sys.exit(0)
    if len(sys.argv) != 2 or sys.argv[1] not in groups:
        sys.exit("usage: %s --list | %s" % (os.path.basename(sys.argv[0]), " | ".join(groups)))
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(groups[sys.argv[1]])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)


def fail(message: str, console: Optional[str] = None) -> NoReturn:
    """Ends a test that is not a unittest: its FAIL line, then the console that shows why."""
    print("FAIL: " + message)
    if console is not None:
        print("---- console ----")
        print(console)
    sys.exit(1)


def require_built(paths: Iterable[Path]) -> None:
    """Ends the test in one line when the build has not made what it reads."""
    missing = [str(path) for path in paths if not Path(path).is_file()]
    if missing:
        more = " and %d more" % (len(missing) - 1) if len(missing) > 1 else ""
        fail("missing %s%s: run make test" % (missing[0], more))
