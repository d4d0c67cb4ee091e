"""The load addresses README.md and HACKING.md state, read from the two
documents. Each is written in a table row that names its machine first
("| `aa64`, ..."), in a cell that names the boot it holds for:

    `-m 4096 -M virt,acpi=off`, shell mode, QEMU 7.2: 2022.11 0x13C743000, 2025.02 0x13EA5B000; QEMU 10.0: ...

its memory, its -M options past the machine's name, its mode, "NX
edition, " where it is the NX image's (else the classic one's), then for
each QEMU release the figures were traced on each EDK2 generation's
address: the firmware lays out its memory by what the QEMU gives it, so
another QEMU puts the image elsewhere. The high-memory boot case with that
memory, those options and that mode checks its traced address against each
figure for the host's QEMU release (test_boot.py); test_documentation.py
checks that every figure has such a case, and that no address shaped like a
load address is stated anywhere else in the two documents. The emulator's
figures row names the emulator's own load addresses, chosen by the emulator
rather than traced in a boot.
"""
import functools
import os
import re
import subprocess
from dataclasses import dataclass
from typing import List, Optional, Tuple

from support import project

ROOT = str(project.SOURCE_DIR)
DOCUMENTS = ("README.md", "HACKING.md")

ROW_MACHINE = re.compile(r"^\| `([a-z0-9]+)`")
# Its addresses run to the cell's end or the next boot's memory.
CASE = re.compile(r"`-m (\d+)(?: -M [a-z0-9]+,([^`]+))?`, (shell|removable|disk) mode, (NX edition, )?"
                  r"((?:(?!`-m )[^|])*)")
# Each QEMU release's addresses run to the next release named.
QEMU_FIGURES = re.compile(r"QEMU (\d+\.\d+): ((?:(?!QEMU )[^|])*)")
ADDRESS = re.compile(r"\b(\d{4}\.\d{2}) (0x[0-9A-Fa-f]+)\b")
QEMU_VERSION = re.compile(r"QEMU emulator version (\d+\.\d+)")
# Page-aligned, with a digit other than 0 among its last six: no round bound
# such as 0x80000000 or 0x100000000, no status code.
LOAD_ADDRESS_LIKE = re.compile(r"\b0x[0-9A-Fa-f]{2,}[1-9A-Fa-f]0{3,5}\b")
# How bench.py names the emulator's own load addresses in the figures row.
EMULATOR_NOTE = "the emulator's own load address"


@dataclass(frozen=True)
class Figure:
    document: str
    line: int
    arch: str
    generation: str
    memory: int
    machine_options: Tuple[str, ...]
    mode: str
    qemu: str        # the QEMU release it was traced on, "7.2"
    address: int
    edition: str     # the image's: classic or nx

    @property
    def where(self) -> str:
        return "%s:%d" % (self.document, self.line)


def read_figures(document: str, text: str) -> List[Figure]:
    """Every load address the document's text states in a machine's table row."""
    figures = []
    for number, line in enumerate(text.splitlines(), 1):
        machine = ROW_MACHINE.match(line)
        if not machine:
            continue
        for case in CASE.finditer(line):
            options = tuple(o for o in (case.group(2) or "").split(",") if o)
            for qemu, addresses in QEMU_FIGURES.findall(case.group(5)):
                for generation, address in ADDRESS.findall(addresses):
                    figures.append(Figure(document, number, machine.group(1), generation, int(case.group(1)),
                                          options, case.group(3), qemu, int(address, 16),
                                          "nx" if case.group(4) else "classic"))
    return figures


def stray_addresses(document: str, text: str, figures: List[Figure]) -> List[str]:
    """Each address shaped like a load address that is no figure of that
    line, nor one of the emulator's own: "README.md:12: 0x..."."""
    stated = {(figure.line, figure.address) for figure in figures if figure.document == document}
    strays = []
    for number, line in enumerate(text.splitlines(), 1):
        if EMULATOR_NOTE in line:
            continue
        for found in LOAD_ADDRESS_LIKE.finditer(line):
            if (number, int(found.group(0), 16)) not in stated:
                strays.append("%s:%d: %s" % (document, number, found.group(0)))
    return strays


def document_text(document: str, root: str = ROOT) -> str:
    with open(os.path.join(root, document), encoding="utf-8") as f:
        return f.read()


def all_figures(root: str = ROOT) -> List[Figure]:
    return [figure for document in DOCUMENTS for figure in read_figures(document, document_text(document, root))]


@functools.lru_cache(maxsize=None)
def qemu_release(qemu: str) -> Optional[str]:
    """The QEMU binary's release as the figures name it ("7.2"), from its
    own --version line; None when it does not run."""
    try:
        said = subprocess.run([qemu, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = QEMU_VERSION.search(said)
    return found.group(1) if found else None


def figures_for(arch: str, generation: str, mode: str, memory: int, machine_options: Tuple[str, ...],
                qemu: Optional[str], edition: str = "classic", root: str = ROOT) -> List[Figure]:
    """The figures that name that boot of that edition's image on that QEMU
    release: the ones its traced address must equal."""
    return [figure for figure in all_figures(root)
            if (figure.arch, figure.generation, figure.mode, figure.memory, figure.machine_options, figure.qemu,
                figure.edition) == (arch, generation, mode, memory, tuple(machine_options), qemu, edition)]
