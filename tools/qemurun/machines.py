"""The machine description: machines/<key>.mk, one file per architecture,
and machines/edk2.mk for the EDK2 generations.

make includes those files as they are; this module, CMake
(cmake/machines.cmake) and the shell read the same lines: comments, blank
lines and "<key>.<field> := <value>", where a field of one EDK2 generation
is "<key>.<generation>.<field>". Every field is named below with its type;
a file with an unknown or a missing field is refused.
"""
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[2]
DESCRIPTION_DIR = ROOT / "machines"
GENERATIONS_FILE = "edk2"

LINE = re.compile(r"^([a-z0-9]+)\.([A-Za-z0-9_.]+) *:= *(.*?) *$")
GENERATION = re.compile(r"^(\d{4}\.\d{2})\.([a-z_]+)$")


def _int(text):
    return int(text, 0)


def _ints(text):
    return tuple(int(word, 0) for word in text.split())


def _words(text):
    return tuple(text.split())


def _optional_int(text):
    return int(text, 0) if text else None


def _text(text):
    return text


def _tags(text):
    """"SYMBOLIC RELAENT=24 NULL" to (("SYMBOLIC", 0), ("RELAENT", 24), ("NULL", 0))."""
    return tuple((tag, int(value or "0", 0)) for tag, _, value in (word.partition("=") for word in text.split()))


@dataclass(frozen=True)
class Generation:
    """One EDK2 generation of a machine's firmware."""
    name: str             # "2022.11"
    package: str          # the Debian package that ships the files
    attach: str           # "pflash": code read-only, a copy of vars writable; "opensbi": see rv64.mk
    code: str             # the firmware code file
    vars: str             # the empty variable store, copied for each boot
    machine_options: tuple  # extra -M options this build needs
    qemu_args: tuple      # other QEMU arguments it needs
    code_address: object  # opensbi: where the code and the vars copy are loaded; None for pflash
    vars_address: object
    banner: str           # how the firmware's first line starts; "" if it prints none
    wraps_at: object      # the column after which its terminal breaks a line itself; None: it does not
    front_page: str       # what its menu shows, where the boot manager prints no "starting" line; else ""
    uefi_revision: str    # the system table's revision as the report prints it
    partition_text: str   # the HD() node's text, with {partition} {scheme} {signature} {start} {size}
    # Secure Boot: the code that enforces it once keys are enrolled ("": this
    # firmware does not), the empty vars to enroll them into, the -M options
    # and QEMU arguments that code needs (in place of the two above), and the
    # vars volume's bytes, its block size and its variable store's bytes.
    secure_boot_code: str
    secure_boot_vars: str
    secure_boot_machine_options: tuple
    secure_boot_qemu_args: tuple
    secure_boot_store: tuple
    # What was measured not to boot this firmware, refused before QEMU
    # starts: cores (and why, as the refusal says it), the memory it needs
    # at least from the boot manager and through its shell, and where it
    # has one, the size from which it fails.
    cpus_not_booting: tuple
    cpus_not_booting_why: str
    memory_least_mib: tuple
    memory_below_mib: Optional[int]


@dataclass(frozen=True)
class Machine:
    key: str              # arm, aa64, x64: the one name at every boundary
    folder: str           # under start/ and firmware/
    image: str            # build/<image>.efi and .elf
    probe: str            # build/probe/<probe>.efi and .elf
    target_flags: tuple
    cross: str            # GNU binutils prefix
    link_flags: tuple     # what its ld needs besides the shared flags
    binutils_package: str  # the Debian packages setup-deps installs for it
    qemu_package: str
    elf_machine: int
    pe_machine: int
    uintn_bits: int
    relocation_form: str  # "rel" or "rela"
    relocation: str       # the relative relocation type's name
    got_bytes: int        # what GNU ld writes for the GOT; 0: none at all
    got_dynamic_word: int  # offset in the GOT of the word holding _DYNAMIC
    dynamic_tags: tuple   # the dynamic section, in order: (tag name, value)
    removable: str        # \EFI\BOOT\<removable>
    qemu: str
    qemu_machine: str
    cpus: tuple           # the first is the default
    memory_mib: tuple     # the first is the default
    ram_base: int
    drive: str            # the virtio drive's device path text
    pflash_bytes: Optional[int]  # the size QEMU's machine takes each pflash file to be; None: any whole sectors
    kvm_host: str         # platform.machine() of a host that runs it under KVM; "" for none
    tables: tuple         # smbios, acpi20, dtb, in the firmware's order
    # Where only some QEMUs offer the machine ACPI: what it publishes there
    # with ACPI on (acpi=off gives tables); () where every QEMU gives tables.
    acpi_tables: tuple
    high_memory_mib: object   # None: no boot loads the image high
    high_memory_options: tuple
    high_memory_tables: tuple
    high_memory_above: object
    fuzz_worlds: int
    # Read by the emulator harness only (through CMake): see arm.mk.
    relocation_type: int
    absolute_relocation_type: int
    emulator_load_addresses: tuple
    emulator_bench_address: int
    generations: dict = field(default_factory=dict)  # name -> Generation, in the file's order

    @property
    def pe32_plus(self):
        return self.uintn_bits == 64

    @property
    def word_bytes(self):
        return self.uintn_bits // 8

    @property
    def image_path(self):
        return "build/%s.efi" % self.image

    @property
    def elf_path(self):
        return "build/%s.elf" % self.image

    @property
    def probe_path(self):
        return "build/probe/%s.efi" % self.probe


MACHINE_FIELDS = {
    "folder": _text, "image": _text, "probe": _text, "target_flags": _words, "cross": _text, "link_flags": _words,
    "binutils_package": _text, "qemu_package": _text,
    "elf_machine": _int, "pe_machine": _int, "uintn_bits": _int, "relocation_form": _text,
    "relocation": _text, "got_bytes": _int, "got_dynamic_word": _int, "dynamic_tags": _tags, "removable": _text,
    "qemu": _text, "qemu_machine": _text, "cpus": _words, "memory_mib": _ints, "ram_base": _int,
    "drive": _text, "pflash_bytes": _optional_int, "kvm_host": _text, "tables": _words, "acpi_tables": _words,
    "high_memory_mib": _optional_int,
    "high_memory_options": lambda t: tuple(o for o in t.split(",") if o), "high_memory_tables": _words,
    "high_memory_above": _optional_int, "fuzz_worlds": _int,
    "relocation_type": _int, "absolute_relocation_type": _int, "emulator_load_addresses": _ints,
    "emulator_bench_address": _int,
}
GENERATION_FIELDS = {
    "package": _text, "attach": _text, "code": _text, "vars": _text,
    "machine_options": lambda t: tuple(o for o in t.split(",") if o), "qemu_args": _words,
    "code_address": _optional_int, "vars_address": _optional_int, "banner": _text, "wraps_at": _optional_int, "front_page": _text,
    "uefi_revision": _text, "partition_text": _text,
    "secure_boot_code": _text, "secure_boot_vars": _text,
    "secure_boot_machine_options": lambda t: tuple(o for o in t.split(",") if o), "secure_boot_qemu_args": _words,
    "secure_boot_store": _ints,
    "cpus_not_booting": _words, "cpus_not_booting_why": _text,
    "memory_least_mib": _ints, "memory_below_mib": _optional_int,
}


def read_lines(path):
    """The file's (key, field, value) triples, in order; anything else is refused."""
    triples = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        found = LINE.match(line)
        if not found or "#" in found.group(3) or "$" in found.group(3):
            raise ValueError("%s:%d: not a \"key.field := value\" line: %r" % (path, number, line))
        triples.append(found.groups())
    return triples


def _fields(path, key, triples):
    values = {}
    for owner, name, value in triples:
        if owner != key:
            raise ValueError("%s: a line for %r in the file of %r" % (path, owner, key))
        if name in values:
            raise ValueError("%s: %s.%s given twice" % (path, key, name))
        values[name] = value
    return values


def _check(path, what, values, schema):
    missing = sorted(set(schema) - set(values))
    unknown = sorted(set(values) - set(schema))
    if missing or unknown:
        raise ValueError("%s: %s: missing %s, unknown %s" % (path, what, missing or "none", unknown or "none"))
    return {name: schema[name](values[name]) for name in schema}


def generation_suites(directory=DESCRIPTION_DIR):
    """Each EDK2 generation's Debian suite, from edk2.mk."""
    path = Path(directory) / (GENERATIONS_FILE + ".mk")
    values = _fields(path, GENERATIONS_FILE, read_lines(path))
    names = values.pop("generations").split()
    suites = {}
    for name in names:
        suites[name] = values.pop("%s.suite" % name)
    if values:
        raise ValueError("%s: unknown fields %s" % (path, sorted(values)))
    return suites


def load_machine(path, known_generations):
    path = Path(path)
    key = path.stem
    values = _fields(path, key, read_lines(path))
    names = values.pop("generations", "").split()
    per_generation = {name: {} for name in names}
    for name in [n for n in values if GENERATION.match(n)]:
        generation, field_name = GENERATION.match(name).groups()
        if generation not in per_generation:
            raise ValueError("%s: %s.%s for a generation not in %s.generations" % (path, key, name, key))
        per_generation[generation][field_name] = values.pop(name)
    if not names:
        raise ValueError("%s: %s.generations names none" % (path, key))
    generations = {}
    for name in names:
        if name not in known_generations:
            raise ValueError("%s: generation %s is not in edk2.mk" % (path, name))
        fields = _check(path, "generation " + name, per_generation[name], GENERATION_FIELDS)
        generations[name] = Generation(name=name, **fields)
    return Machine(key=key, generations=generations, **_check(path, key, values, MACHINE_FIELDS))


def load(directory=DESCRIPTION_DIR):
    """Every machine, by key, in the order of their keys."""
    directory = Path(directory)
    suites = generation_suites(directory)
    machines = {}
    for path in sorted(directory.glob("*.mk")):
        if path.stem != GENERATIONS_FILE:
            machines[path.stem] = load_machine(path, suites)
    return machines


MACHINES = load()
