#!/usr/bin/python3
"""What README.md and HACKING.md state, held against what the tests and make
run, without a boot:
  load_addresses  each load address the two state names a high-memory boot
                  case (its machine, generation, memory, -M options and
                  mode), which checks it against the address it traces; no
                  address shaped like one is stated outside such a figure
  make_help       make help has a line for each command of the README's
                  Commands block
usage: test_documentation.py load_addresses | make_help
"""
import subprocess
import sys
from typing import Optional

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


def check_load_addresses() -> list:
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


CHECKS = {"load_addresses": check_load_addresses, "make_help": check_make_help}


def main() -> None:
    if len(sys.argv) != 2 or sys.argv[1] not in CHECKS:
        sys.exit(__doc__.split("usage: ", 1)[1])
    problems = CHECKS[sys.argv[1]]()
    for problem in problems:
        print("FAIL: " + problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
