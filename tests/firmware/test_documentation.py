#!/usr/bin/python3
"""What README.md and HACKING.md state, held against what the tests and make
run, without a boot:
  load_addresses  each load address the two state names a high-memory boot
                  case (its machine, generation, memory, -M options and
                  mode), which checks it against the address it traces; no
                  address shaped like one is stated outside such a figure
  make_help       make help has a line for each command of the README's
                  Commands block
  machine_rows    every machine of the description has its place wherever
                  the two list the machines: the README's machine names, its
                  images table (image and removable name as the entry gives
                  them), its table of what the other machines print and its
                  figures' columns; HACKING's tree, folder and key names and
                  its target-flags table (the entry's flags)
usage: test_documentation.py load_addresses | make_help | machine_rows
"""
import re
import subprocess
import sys
from typing import List, Optional

import boot_cases
import load_address_figures
from support import project


def traced_case(figure: load_address_figures.Figure) -> Optional[boot_cases.Case]:
    """The boot case whose trace checks the figure, or None."""
    machine = project.machines().get(figure.arch)
    if machine is None or figure.generation not in machine.generations:
        return None
    for case in boot_cases.machine_cases(machine, figure.generation):
        if case.loaded_at_or_above is not None and (case.mode, case.memory, tuple(case.machine_options),
                                                    case.edition) == (figure.mode, figure.memory,
                                                                      figure.machine_options, figure.edition):
            return case
    return None


def check_load_addresses() -> List[str]:
    problems = []
    figures = load_address_figures.all_figures()
    for figure in figures:
        case = traced_case(figure)
        if case is None:
            problems.append("%s: 0x%X (%s %s, -m %d, -M %s, %s mode, %s image): no boot case traces that boot" % (
                figure.where, figure.address, figure.arch, figure.generation, figure.memory,
                ",".join(figure.machine_options) or "-", figure.mode, figure.edition))
        else:
            print("%s: 0x%X, checked by %s on QEMU %s" % (figure.where, figure.address, case.test_name, figure.qemu))
    for document in load_address_figures.DOCUMENTS:
        for stray in load_address_figures.stray_addresses(document, load_address_figures.document_text(document),
                                                          figures):
            problems.append(stray + ": a load address outside a figure that a boot case checks")
    return problems


def readme_commands() -> list:
    """The commands of the README's Commands block, each without its comment."""
    text = load_address_figures.document_text("README.md")
    block = text.split("## Commands", 1)[1].split("```", 2)[1]
    return [line.split("#", 1)[0].strip() for line in block.splitlines() if line.strip()]


def check_make_help() -> list:
    shown = subprocess.run(["make", "-s", "-C", str(project.SOURCE_DIR), "help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    print(shown.stdout, end="")
    if shown.returncode != 0:
        return ["make help exited %d" % shown.returncode]
    lines = shown.stdout.splitlines()
    return ["make help has no line for the README's %r" % command for command in readme_commands()
            if not any(line.startswith(command + " ") for line in lines)]


def backticked(text: str) -> List[str]:
    return re.findall(r"`([^`]+)`", text)


def between(text: str, start: str, end: str) -> str:
    """The text after the first start up to the next end; empty where either is missing."""
    head, found, rest = text.partition(start)
    return rest.partition(end)[0] if found and end in rest else ""


def check_machine_rows() -> List[str]:
    readme = load_address_figures.document_text("README.md")
    hacking = load_address_figures.document_text("HACKING.md")
    readme_lines, hacking_lines = readme.splitlines(), hacking.splitlines()
    machines = project.machines()
    keys = sorted(machines)
    # The machine make run boots unless ARCH= says otherwise: its lines are
    # the README's example, above the table of the others'.
    makefile = (project.SOURCE_DIR / "Makefile").read_text()
    shown = re.search(r"^ARCH \?= (\S+)$", makefile, re.M)
    problems = []

    def same_set(where: str, listed: List[str], wanted: List[str]) -> None:
        if sorted(listed) != sorted(wanted):
            problems.append("%s lists %s, where the description has %s" % (where, sorted(listed), sorted(wanted)))

    same_set("README.md's machine names (\"named ... in `ARCH=`\")", backticked(between(readme, "named ", "in `ARCH=`")),
             keys)
    figures = next((line for line in readme_lines if line.startswith("| Figure |")), "")
    same_set("README.md's figures' columns (make bench writes them)", [c.strip() for c in figures.split("|")[2:-2]], keys)
    same_set("HACKING.md's folder names", backticked(between(hacking, "are the architectures' own\nnames (", ")")),
             sorted({m.folder for m in machines.values()}))
    same_set("HACKING.md's key names", backticked(between(hacking, "an\narchitecture is named by its key (", ";")), keys)
    for key, machine in machines.items():
        image_row = "| `build/%s.efi` (`\\EFI\\BOOT\\%s`) |" % (machine.image, machine.removable)
        if not any(line.startswith(image_row) for line in readme_lines):
            problems.append("README.md: no images table row for %s starting %s" % (key, image_row))
        if shown is None or key != shown.group(1):
            if not any(line.startswith("| `%s`, " % key) for line in readme_lines):
                problems.append("README.md: no row for %s in the table of what the other machines print" % key)
        if not any(re.match(r"firmware/%s/ +efi_arch\.h" % re.escape(machine.folder), line) for line in hacking_lines):
            problems.append("HACKING.md: no line for firmware/%s/ in the tree" % machine.folder)
        flags_row = next((line for line in hacking_lines if line.startswith("| `%s` | " % key)), None)
        if flags_row is None:
            problems.append("HACKING.md: no row for %s in the target-flags table" % key)
            continue
        cells = [cell.strip() for cell in flags_row.split("|")[1:-1]]
        wanted = ["`%s`" % " ".join(machine.target_flags), "`%s`" % machine.cross]
        wanted += ["`%s`" % " ".join(machine.link_flags)] if machine.link_flags else []
        missing = [text for text in wanted if text not in flags_row]
        if not cells[1].startswith(wanted[0]) or missing:
            problems.append("HACKING.md: the target-flags row of %s does not give machines/%s.mk's %s"
                            % (key, key, ", ".join(missing or wanted[:1])))
    return problems


CHECKS = {"load_addresses": check_load_addresses, "make_help": check_make_help, "machine_rows": check_machine_rows}


def main() -> None:
    if len(sys.argv) != 2 or sys.argv[1] not in CHECKS:
        sys.exit(__doc__.split("usage: ", 1)[1])
    problems = CHECKS[sys.argv[1]]()
    for problem in problems:
        print("FAIL: " + problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
