"""The firmware boots' cases, made from the machine description (which
cases and why: test_boot.py, which boots them), with the report each must
show. test_secure_boot.py takes its reports from them, and
test_documentation.py the boots that trace a load address.
"""
import functools
import subprocess
from dataclasses import dataclass, replace
from typing import Dict, List, Optional, Tuple

from support import project, reports
from support.project import Machine

# Repeated spaces and quotes: the shell must pass them as typed.
SHELL_ARGS = 'a b c  "d e"'
OTHER_CPU_ARGS = 'x  "y z"'
# Every character the shell reads in a script line, as the driver must pass
# it: | and blanks around > and < only inside double quotes (outside, no
# escape keeps them and the driver refuses them), leading blanks, tabs, text
# beyond ASCII and a 300-character argument.
HARD_ARGS = (' \t a;b&c>d<e "f|g" "h > i < j" \'k l\' #m %lasterror% %path% %1 %% 100% ^ ^^ ^# ^: ^| ^> ^^% '
             '$HOME $(n) \\o\tp héllo wörld ü € ' + "q" * 300)
# The driver names the first image of a shell boot so; a later one keeps its file's name.
IMAGE_NAME = "bootreport.efi"
BROKEN_NAME = "broken.efi"
# A second good image in the same boot, a copy under its own name.
HARD_ARGS_NAME = "args.efi"
# The NX image in a classic image's boot: run after it, under this name.
NX_NAME = "nx.efi"


@dataclass(frozen=True)
class Case:
    arch: str
    generation: str
    name: str
    mode: str                      # shell, removable, disk
    cpu: str
    memory: int
    tables: Tuple[str, ...]
    machine_options: Tuple[str, ...] = ()
    args: str = ""                 # after the image name (shell)
    # A dynamic section that names a relocation table but no entry size: the
    # image must write nothing and end with EFI_LOAD_ERROR. The 64-bit shell
    # shows only the low 32 bits (0x1, which a warning would also give), so
    # the boot manager's line is the proof there.
    broken: bool = False
    # The copy that ran must lie at or above this, found in the guest RAM.
    loaded_at_or_above: Optional[int] = None
    # A good image run after the first in a shared boot: a copy under this name.
    copy_name: Optional[str] = None
    edition: str = "classic"       # the image's: classic, or nx (build/nx/)

    @property
    def label(self) -> str:
        """The case's name within its machine and generation: nx.<name> for the NX image."""
        return ("nx." if self.edition == "nx" else "") + self.name

    @property
    def test_name(self) -> str:
        return "firmware.%s.%s.%s" % (self.arch, self.generation, self.label)

    @property
    def image_name(self) -> str:
        return BROKEN_NAME if self.broken else self.copy_name or IMAGE_NAME

    @property
    def shares_boot(self) -> bool:
        # The trace names each image's own load address, so a traced boot is shared too.
        return self.mode == "shell"

    @property
    def command_line(self) -> Tuple[object, ...]:
        return (self.arch, self.generation, self.mode, self.cpu, self.memory, self.machine_options)


@dataclass(frozen=True)
class Boot:
    cases: Tuple[Case, ...]   # in the order the shell runs them

    @property
    def name(self) -> str:
        if len(self.cases) == 1:
            return self.cases[0].test_name
        first = self.cases[0].test_name.rsplit(".", 1)[0]
        return "%s.boot.%s" % (first, "_then_".join(case.label.replace(".", "_") for case in self.cases))

    @property
    def shared(self) -> bool:
        return len(self.cases) > 1


@functools.lru_cache(maxsize=None)
def qemu_offers_acpi(qemu: str, qemu_machine: str) -> bool:
    """Whether this QEMU's machine has an acpi property, as -M <machine>,help
    lists it: what the QEMU offers, not what its version suggests. A QEMU
    that does not run offers nothing; its boots fail saying so."""
    try:
        listing = subprocess.run([qemu, "-M", qemu_machine + ",help"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return any(line.lstrip().startswith("acpi=") for line in listing.splitlines())


def published_tables(machine: Machine, machine_options: Tuple[str, ...], without_acpi: Tuple[str, ...]) -> Tuple[str, ...]:
    """What the firmware publishes under these -M options: the machine's
    acpi_tables where its QEMU offers ACPI and the options leave it on,
    otherwise what the description gives for a QEMU without it."""
    if machine.acpi_tables and "acpi=off" not in machine_options and qemu_offers_acpi(machine.qemu, machine.qemu_machine):
        return machine.acpi_tables
    return without_acpi


def machine_cases(machine: Machine, generation: str) -> List[Case]:
    """Every case of one machine on one generation, from its description."""
    row = Case(machine.key, generation, "shell_args", "shell", machine.cpus[0], machine.memory_mib[0],
               published_tables(machine, (), machine.tables), args=SHELL_ARGS)
    cases = [row]
    if len(machine.cpus) > 1:
        other = machine.cpus[1]
        cases.append(replace(row, name="shell_cpu_" + other.replace("-", "_"), cpu=other, args=OTHER_CPU_ARGS))
    if machine.high_memory_mib:
        # Above 0x80000000 a signed address compare breaks; above 4 GiB a pointer cut to 32 bits.
        cases.append(replace(row, name="shell_high_memory", memory=machine.high_memory_mib, args="",
                             machine_options=machine.high_memory_options,
                             tables=published_tables(machine, machine.high_memory_options, machine.high_memory_tables),
                             loaded_at_or_above=machine.high_memory_above))
    if published_tables(machine, (), machine.tables) != machine.tables:
        # A QEMU that offers ACPI boots both ways: with it (every other case) and without.
        cases.append(replace(row, name="shell_acpi_off", args="", machine_options=("acpi=off",), tables=machine.tables))
    cases.append(replace(row, name="shell_hard_args", args=HARD_ARGS, copy_name=HARD_ARGS_NAME))
    # The NX image after the classic one in the shell's boots (same command line), before any broken copy.
    nx_shell = [replace(case, edition="nx", copy_name=NX_NAME) for case in cases
                if case.name in ("shell_args", "shell_high_memory")]
    cases += nx_shell
    plain = replace(row, args="")
    cases += [replace(plain, name="removable", mode="removable"), replace(plain, name="disk", mode="disk"),
              replace(plain, name="broken_shell", broken=True),
              replace(plain, name="broken_removable", mode="removable", broken=True),
              replace(plain, name="removable", mode="removable", edition="nx"),
              replace(plain, name="disk", mode="disk", edition="nx")]
    return cases


def all_boots() -> List[Boot]:
    """Every boot: shell cases with one command line share one, in case
    order (good images before broken ones, so the good one is \\bootreport.efi)."""
    groups: Dict[object, List[Case]] = {}
    for machine in project.machines().values():
        for generation in machine.generations:
            for case in machine_cases(machine, generation):
                groups.setdefault(case.command_line if case.shares_boot else case.test_name, []).append(case)
    return [Boot(tuple(cases)) for cases in groups.values()]


def shown(case: Case, text: str) -> str:
    """text as the case's serial terminal shows it: beyond ASCII as itself
    where it writes UTF-8, else (for the characters typed here) each such
    character as one "?"."""
    return reports.drawn([ord(char) for char in text],
                         project.machine(case.arch).generations[case.generation].serial_terminal)


def expected_report(case: Case, boot_device: str) -> List[str]:
    """The whole report the case's run must show; in the shell its
    arguments as typed, drawn by the terminal."""
    machine = project.machine(case.arch)
    if case.mode == "shell":
        return reports.expected_report(machine, case.generation, case.tables, boot_device, case.image_name,
                                       shown(case, case.args))
    return reports.expected_report(machine, case.generation, case.tables, boot_device)
