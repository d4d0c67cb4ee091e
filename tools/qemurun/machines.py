"""The machine description: machines/<key>.mk, one file per architecture,
and machines/edk2.mk for the EDK2 generations and what a generation's
firmware is on every machine unless its entry says otherwise.

This module is the description's one reader. make includes the files as
they are; everything else reads them through here: the driver and the
Python tests, and through tools/machine_description.py CMake (a file its
configure writes), the link check (build/machines.sh) and setup-deps (the
packages). A file holds comments, blank lines and "<key>.<field> := <value>"
lines, where a field of one EDK2 generation is "<key>.<generation>.<field>".
Every field is named below with its type. An entry may leave out a field of
OPTIONAL_MACHINE_FIELDS or OPTIONAL_GENERATION_FIELDS (it reads as an empty
value) and a generation's field that edk2.mk gives for that generation (it
reads as edk2.mk gives it). Anything else is refused, naming the file and
the line: an unknown field, a missing one, a value its type does not take,
a field given twice or as edk2.mk already gives it, a line for another key,
a generation edk2.mk does not have, two entries building one file.

Nothing is read when this module is imported: MACHINES reads the files the
first time it is used.
"""
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Mapping, Optional, Set, Tuple

ROOT = Path(__file__).resolve().parents[2]
DESCRIPTION_DIR = ROOT / "machines"
GENERATIONS_FILE = "edk2"

LINE = re.compile(r"^([a-z0-9]+)\.([A-Za-z0-9_.]+) *:= *(.*?) *$")
GENERATION = re.compile(r"^(\d{4}\.\d{2})\.([a-z_]+)$")
# A key names make variables and shell ones (machine_<key>_<field>) too.
KEY = re.compile(r"^[a-z][a-z0-9]*$")


class DescriptionError(ValueError):
    """A file of the description the reader refuses; the message says where and why."""


def _int(text: str) -> int:
    try:
        return int(text, 0)
    except ValueError:
        raise ValueError("not a number (decimal, or 0x... in hex)") from None


def _ints(text: str) -> Tuple[int, ...]:
    return tuple(_int(word) for word in text.split())


def _words(text: str) -> Tuple[str, ...]:
    return tuple(text.split())


def _optional_int(text: str) -> Optional[int]:
    return _int(text) if text else None


def _text(text: str) -> str:
    return text


def _options(text: str) -> Tuple[str, ...]:
    """"smm=on,acpi=off" to ("smm=on", "acpi=off"), as QEMU's -M takes them."""
    return tuple(option for option in text.split(",") if option)


def _tags(text: str) -> Tuple[Tuple[str, int], ...]:
    """"SYMBOLIC RELAENT=24 NULL" to (("SYMBOLIC", 0), ("RELAENT", 24), ("NULL", 0))."""
    return tuple((tag, _int(value or "0")) for tag, _, value in (word.partition("=") for word in text.split()))


def _one_of(*choices: str) -> Callable[[str], str]:
    def parse(text: str) -> str:
        if text not in choices:
            raise ValueError("one of %s" % ", ".join(choices))
        return text
    return parse


def _yes_no(text: str) -> Optional[bool]:
    if text not in ("yes", "no", ""):
        raise ValueError("yes or no")
    return {"yes": True, "no": False}.get(text)


def _bits(text: str) -> int:
    if text not in ("32", "64"):
        raise ValueError("32 or 64")
    return int(text)


@dataclass(frozen=True)
class Generation:
    """One EDK2 generation of a machine's firmware."""
    name: str             # "2022.11"
    package: str          # the Debian package that ships the files
    attach: str           # "pflash": code read-only, a copy of vars writable; "opensbi": see rv64.mk
    code: str             # the firmware code file
    vars: str             # the empty variable store, copied for each boot
    machine_options: Tuple[str, ...]  # extra -M options this build needs
    qemu_args: Tuple[str, ...]  # other QEMU arguments it needs
    code_address: Optional[int]  # opensbi: where the code and the vars copy are loaded; None for pflash
    vars_address: Optional[int]
    banner: str           # how the firmware's first line starts; "" if it prints none
    wraps_at: Optional[int]  # the column after which its terminal breaks a line itself; None: it does not
    front_page: str       # what its menu shows, where the boot manager prints no "starting" line; else ""
    uefi_revision: str    # the system table's revision as the report prints it
    partition_text: str   # the HD() node's text, with {partition} {scheme} {signature} {start} {size}
    # The serial console's terminal type: only "vtutf8" writes text beyond
    # ASCII as itself; "pcansi", "vt100" and "ttyterm" draw each such character as one "?".
    serial_terminal: str
    # Secure Boot: the code that enforces it once keys are enrolled ("": this
    # firmware does not), the empty vars to enroll them into, the -M options
    # and QEMU arguments that code needs (in place of the two above), and the
    # vars volume's bytes, its block size and its variable store's bytes.
    secure_boot_code: str
    secure_boot_vars: str
    secure_boot_machine_options: Tuple[str, ...]
    secure_boot_qemu_args: Tuple[str, ...]
    secure_boot_store: Tuple[int, ...]
    # Microsoft's keys, as a stock PC ships them: the vars file with them
    # enrolled ("" where Debian ships none), and where it ships none the
    # machine whose vars of this generation hold the keys to copy ("" else).
    microsoft_vars: str
    microsoft_keys_from: str
    # The strict-NX build of the Secure Boot code (Debian 13's
    # *.secboot.strictnx.fd, "": none): booted with the Secure Boot code's
    # options, on its empty vars (Secure Boot off) or on vars with keys enrolled.
    strict_nx_code: str
    # Whether that build, as measured, maps the code of an image it boots
    # from a drive read-only (None: not measured, or no such build).
    strict_nx_protects_code: Optional[bool]
    # What was measured not to boot this firmware, refused before QEMU
    # starts: cores (and why, as the refusal says it), the memory it needs
    # at least from the boot manager and through its shell, and where it
    # has one, the size from which it fails.
    cpus_not_booting: Tuple[str, ...]
    cpus_not_booting_why: str
    memory_least_mib: Tuple[int, ...]
    memory_below_mib: Optional[int]


@dataclass(frozen=True)
class Machine:
    key: str              # its file's name in machines/: the one name at every boundary
    folder: str           # under start/ and firmware/
    image: str            # build/<image>.efi and .elf
    probe: str            # build/probe/<probe>.efi and .elf
    target_flags: Tuple[str, ...]
    cross: str            # GNU binutils prefix
    link_flags: Tuple[str, ...]  # what its ld needs besides the shared flags
    binutils_package: str  # the Debian packages setup-deps installs for it
    qemu_package: str
    elf_machine: int
    pe_machine: int
    uintn_bits: int
    relocation_form: str  # "rel" or "rela"
    relocation: str       # the relative relocation type's name
    got_bytes: int        # what GNU ld writes for the GOT; 0: none at all
    got_dynamic_word: int  # offset in the GOT of the word holding _DYNAMIC
    dynamic_tags: Tuple[Tuple[str, int], ...]  # the dynamic section, in order: (tag name, value)
    removable: str        # \EFI\BOOT\<removable>
    qemu: str
    qemu_machine: str
    cpus: Tuple[str, ...]  # the first is the default
    memory_mib: Tuple[int, ...]  # the first is the default
    ram_base: int
    drive: str            # the virtio drive's device path text
    pflash_bytes: Optional[int]  # the size QEMU's machine takes each pflash file to be; None: any whole sectors
    kvm_host: str         # platform.machine() of a host that runs it under KVM; "" for none
    # QEMU arguments adding a display and a keyboard its firmware reads,
    # our drive's slot left as it is; () where none was measured.
    display_args: Tuple[str, ...]
    tables: Tuple[str, ...]  # smbios, acpi20, dtb, in the firmware's order
    # Where only some QEMUs offer the machine ACPI: what it publishes there
    # with ACPI on (acpi=off gives tables); () where every QEMU gives tables.
    acpi_tables: Tuple[str, ...]
    high_memory_mib: Optional[int]  # None: no boot loads the image high
    high_memory_options: Tuple[str, ...]
    high_memory_tables: Tuple[str, ...]
    high_memory_above: Optional[int]
    fuzz_worlds: int
    # For the build and the emulator harness: see arm.mk.
    relocation_type: int
    absolute_relocation_type: int
    emulator_load_addresses: Tuple[int, ...]
    emulator_bench_address: int
    # Debian's signed shim: the Debian architecture whose packages hold it,
    # the shim and MokManager as shim-signed and shim-helpers-<architecture>-signed
    # install them ("" where Debian signs none), and the name shim starts beside itself.
    debian_architecture: str
    shim: str
    shim_mok_manager: str
    shim_loader: str
    generations: Dict[str, Generation] = field(default_factory=dict)  # name -> Generation, in the file's order

    @property
    def pe32_plus(self) -> bool:
        return self.uintn_bits == 64

    @property
    def word_bytes(self) -> int:
        return self.uintn_bits // 8

    @property
    def image_path(self) -> str:
        return "build/%s.efi" % self.image

    @property
    def elf_path(self) -> str:
        return "build/%s.elf" % self.image

    @property
    def probe_path(self) -> str:
        return "build/probe/%s.efi" % self.probe

    # The NX edition's files, under the classic names in build/nx/ (the Makefile's NX_BUILD).
    @property
    def nx_image_path(self) -> str:
        return "build/nx/%s.efi" % self.image

    @property
    def nx_elf_path(self) -> str:
        return "build/nx/%s.elf" % self.image

    @property
    def nx_probe_path(self) -> str:
        return "build/nx/probe/%s.efi" % self.probe

    @property
    def nx_probe_elf_path(self) -> str:
        return "build/nx/probe/%s.elf" % self.probe

    @property
    def nx_write_probe_path(self) -> str:
        """The test-only NX image that stores into its own code before the report."""
        return "build/nx/write-probe/%s.efi" % self.image

    @property
    def nx_write_probe_elf_path(self) -> str:
        return "build/nx/write-probe/%s.elf" % self.image


MACHINE_FIELDS: Dict[str, Callable[[str], object]] = {
    "folder": _text, "image": _text, "probe": _text, "target_flags": _words, "cross": _text, "link_flags": _words,
    "binutils_package": _text, "qemu_package": _text,
    "elf_machine": _int, "pe_machine": _int, "uintn_bits": _bits, "relocation_form": _one_of("rel", "rela"),
    "relocation": _text, "got_bytes": _int, "got_dynamic_word": _int, "dynamic_tags": _tags, "removable": _text,
    "qemu": _text, "qemu_machine": _text, "cpus": _words, "memory_mib": _ints, "ram_base": _int,
    "drive": _text, "pflash_bytes": _optional_int, "kvm_host": _text, "display_args": _words, "tables": _words, "acpi_tables": _words, "high_memory_mib": _optional_int,
    "high_memory_options": _options, "high_memory_tables": _words,
    "high_memory_above": _optional_int, "fuzz_worlds": _int,
    "relocation_type": _int, "absolute_relocation_type": _int, "emulator_load_addresses": _ints,
    "emulator_bench_address": _int,
    "debian_architecture": _text, "shim": _text, "shim_mok_manager": _text, "shim_loader": _text,
}
# What an entry leaves out where it has none: no extra link flag, no KVM
# host, no display measured, no ACPI only some QEMUs offer, no boot that
# loads the image high, no signed shim.
OPTIONAL_MACHINE_FIELDS = {
    "link_flags", "pflash_bytes", "kvm_host", "display_args", "acpi_tables",
    "high_memory_mib", "high_memory_options", "high_memory_tables", "high_memory_above",
    "shim", "shim_mok_manager", "shim_loader",
}
# A signed shim is these three together, or none of them.
SHIM_FIELDS = ("shim", "shim_mok_manager", "shim_loader")
GENERATION_FIELDS: Dict[str, Callable[[str], object]] = {
    "package": _text, "attach": _one_of("pflash", "opensbi"), "code": _text, "vars": _text,
    "machine_options": _options, "qemu_args": _words,
    "code_address": _optional_int, "vars_address": _optional_int, "banner": _text, "wraps_at": _optional_int,
    "front_page": _text, "uefi_revision": _text, "partition_text": _text,
    "serial_terminal": _one_of("pcansi", "vt100", "vtutf8", "ttyterm"),
    "secure_boot_code": _text, "secure_boot_vars": _text,
    "secure_boot_machine_options": _options, "secure_boot_qemu_args": _words,
    "secure_boot_store": _ints, "strict_nx_code": _text, "strict_nx_protects_code": _yes_no,
    "microsoft_vars": _text, "microsoft_keys_from": _text,
    "cpus_not_booting": _words, "cpus_not_booting_why": _text,
    "memory_least_mib": _ints, "memory_below_mib": _optional_int,
}
# What a generation's block leaves out where its firmware needs or prints
# none, Secure Boot included where it has none.
OPTIONAL_GENERATION_FIELDS = {
    "machine_options", "qemu_args", "code_address", "vars_address", "banner", "wraps_at", "front_page",
    "secure_boot_code", "secure_boot_vars", "secure_boot_machine_options", "secure_boot_qemu_args",
    "secure_boot_store", "strict_nx_code", "strict_nx_protects_code", "microsoft_vars", "microsoft_keys_from",
    "cpus_not_booting", "cpus_not_booting_why", "memory_below_mib",
}
# Two entries may share a folder or a binutils, but never a built file or a
# removable name: each with what sharing would break.
UNIQUE_FIELDS = (("image", "both would build one file"), ("probe", "both would build one file"),
                 ("removable", "one disk holds every machine's removable file"))


@dataclass(frozen=True)
class Value:
    """One field's text as written, and where."""
    text: str
    path: Path
    line: int

    def where(self) -> str:
        return "%s:%d" % (self.path, self.line)


@dataclass(frozen=True)
class Edk2:
    """machines/edk2.mk: each generation's Debian suite, and the fields a
    machine's block of that generation takes unless it gives its own."""
    suites: Dict[str, str]
    defaults: Dict[str, Dict[str, Value]]


def read_lines(path: Path) -> List[Tuple[int, str, str, str]]:
    """The file's (line number, key, field, value), in order; anything else is refused."""
    entries: List[Tuple[int, str, str, str]] = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        found = LINE.match(line)
        # make would read a # as a comment and a $ as a variable: the value would not be what is written.
        if not found or "#" in found.group(3) or "$" in found.group(3):
            raise DescriptionError("%s:%d: not a \"key.field := value\" line: %r" % (path, number, line))
        key, name, value = found.groups()
        entries.append((number, key, name, value))
    return entries


def _values(path: Path, key: str) -> Dict[str, Value]:
    """The file's fields by name; each line must be for the file's own key, each field given once."""
    values: Dict[str, Value] = {}
    for number, owner, name, text in read_lines(path):
        if owner != key:
            raise DescriptionError("%s:%d: a line for %r in the file of %r (its file is machines/%s.mk)"
                                   % (path, number, owner, key, owner))
        if name in values:
            raise DescriptionError("%s:%d: %s.%s given twice (first at line %d)"
                                   % (path, number, key, name, values[name].line))
        values[name] = Value(text, path, number)
    return values


def _parse(key: str, name: str, value: Value, parse: Callable[[str], object]) -> object:
    try:
        return parse(value.text)
    except ValueError as e:
        raise DescriptionError("%s: %s.%s := %s: %s" % (value.where(), key, name, value.text, e)) from None


def _checked(path: Path, what: str, values: Dict[str, Value], schema: Dict[str, Callable[[str], object]],
             optional: Set[str]) -> Dict[str, Value]:
    """Every field of the schema, the optional ones left out as empty; each value checked against its type."""
    unknown = [name for name in values if name not in schema]
    if unknown:
        value = values[unknown[0]]
        raise DescriptionError("%s: unknown field %s.%s (%s takes %s)"
                               % (value.where(), what, unknown[0], what, ", ".join(schema)))
    missing = [name for name in schema if name not in values and name not in optional]
    if missing:
        raise DescriptionError("%s: %s: missing %s" % (path, what, ", ".join(missing)))
    complete = {name: values.get(name, Value("", path, 0)) for name in schema}
    for name, value in complete.items():
        _parse(what, name, value, schema[name])
    return complete


def read_edk2(directory: Path = DESCRIPTION_DIR) -> Edk2:
    """machines/edk2.mk: "edk2.generations", then for each generation its
    "edk2.<generation>.suite" and the generation fields it gives every machine."""
    path = Path(directory) / (GENERATIONS_FILE + ".mk")
    values = _values(path, GENERATIONS_FILE)
    if "generations" not in values:
        raise DescriptionError("%s: edk2.generations is missing" % path)
    names = values.pop("generations").text.split()
    suites: Dict[str, str] = {}
    defaults: Dict[str, Dict[str, Value]] = {name: {} for name in names}
    for name, value in values.items():
        found = GENERATION.match(name)
        if not found or found.group(1) not in defaults:
            raise DescriptionError("%s: edk2.%s: not a field of a generation edk2.generations names (%s)"
                                   % (value.where(), name, ", ".join(names)))
        generation, field_name = found.groups()
        if field_name == "suite":
            suites[generation] = value.text
        elif field_name in GENERATION_FIELDS:
            _parse("edk2.%s" % generation, field_name, value, GENERATION_FIELDS[field_name])
            defaults[generation][field_name] = value
        else:
            raise DescriptionError("%s: unknown field edk2.%s (a generation takes suite, %s)"
                                   % (value.where(), name, ", ".join(GENERATION_FIELDS)))
    for name in names:
        if name not in suites:
            raise DescriptionError("%s: edk2.%s.suite is missing" % (path, name))
    return Edk2(suites, defaults)


def generation_suites(directory: Path = DESCRIPTION_DIR) -> Dict[str, str]:
    """Each EDK2 generation's Debian suite, from edk2.mk."""
    return read_edk2(directory).suites


def _entry(path: Path, edk2: Edk2) -> Dict[str, Value]:
    """One machine's fields as written, a generation's as "<generation>.<field>":
    each one there, edk2.mk's defaults and the optional ones' empty values filled in."""
    key = path.stem
    if not KEY.match(key):
        raise DescriptionError("%s: a machine's key, its file's name, is a lowercase letter and then "
                               "lowercase letters and digits" % path)
    values = _values(path, key)
    if "generations" not in values or not values["generations"].text.split():
        raise DescriptionError("%s: %s.generations names none" % (path, key))
    generations = values.pop("generations")
    names = generations.text.split()
    per_generation: Dict[str, Dict[str, Value]] = {name: {} for name in names}
    for name in list(values):
        found = GENERATION.match(name)
        if not found:
            continue
        generation, field_name = found.groups()
        if generation not in per_generation:
            raise DescriptionError("%s: %s.%s: generation %s is not in %s.generations"
                                   % (values[name].where(), key, name, generation, key))
        per_generation[generation][field_name] = values.pop(name)
    entry = {"generations": generations}
    entry.update(_checked(path, key, values, MACHINE_FIELDS, OPTIONAL_MACHINE_FIELDS))
    shim_given = [name for name in SHIM_FIELDS if entry[name].text]
    if shim_given and len(shim_given) != len(SHIM_FIELDS):
        missing = [name for name in SHIM_FIELDS if name not in shim_given]
        raise DescriptionError("%s: %s.%s without %s: a signed shim needs all of %s" % (
            entry[shim_given[0]].where(), key, shim_given[0], ", ".join(missing), ", ".join(SHIM_FIELDS)))
    for name in names:
        if name not in edk2.suites:
            raise DescriptionError("%s: generation %s is not in edk2.mk (it has %s)"
                                   % (generations.where(), name, ", ".join(edk2.suites)))
        given = per_generation[name]
        for field_name, default in edk2.defaults[name].items():
            if field_name in given and given[field_name].text == default.text:
                raise DescriptionError("%s: %s.%s.%s is what %s gives every %s block: leave it out"
                                       % (given[field_name].where(), key, name, field_name, default.where(), name))
        fields = _checked(path, "%s.%s" % (key, name), {**edk2.defaults[name], **given},
                          GENERATION_FIELDS, OPTIONAL_GENERATION_FIELDS)
        entry.update({"%s.%s" % (name, field_name): value for field_name, value in fields.items()})
    return entry


def _check_microsoft_keys(key: str, generation: str, entry: Dict[str, Value],
                          entries: Dict[str, Dict[str, Value]]) -> None:
    """microsoft_keys_from names another machine whose same generation has Microsoft's vars, for one that has none."""
    donor = entry["%s.microsoft_keys_from" % generation]
    if not donor.text:
        return
    where = "%s: %s.%s.microsoft_keys_from := %s" % (donor.where(), key, generation, donor.text)
    if entry["%s.microsoft_vars" % generation].text:
        raise DescriptionError("%s: the generation has microsoft_vars of its own" % where)
    other = entries.get(donor.text)
    if other is None or donor.text == key:
        raise DescriptionError("%s: not another machine (%s)" % (where, ", ".join(k for k in entries if k != key)))
    field_name = "%s.microsoft_vars" % generation
    if field_name not in other or not other[field_name].text:
        raise DescriptionError("%s: %s has no microsoft_vars for %s" % (where, donor.text, generation))


def read_description(directory: Path = DESCRIPTION_DIR) -> Dict[str, Dict[str, str]]:
    """Every machine's fields as written, by key in the order of the keys: what
    CMake and the shell are given. Defaults are filled in, every value is checked."""
    directory = Path(directory)
    edk2 = read_edk2(directory)
    entries: Dict[str, Dict[str, Value]] = {}
    for path in sorted(directory.glob("*.mk")):
        if path.stem != GENERATIONS_FILE:
            entries[path.stem] = _entry(path, edk2)
    if not entries:
        raise DescriptionError("%s: no machine's file" % directory)
    for key, entry in entries.items():
        for name in entry["generations"].text.split():
            _check_microsoft_keys(key, name, entry, entries)
    for name, why in UNIQUE_FIELDS:
        owners: Dict[str, str] = {}
        for key, entry in entries.items():
            text = entry[name].text
            if text in owners:
                raise DescriptionError("%s: %s.%s := %s: %s's too (machines/%s.mk): %s"
                                       % (entry[name].where(), key, name, text, owners[text], owners[text], why))
            owners[text] = key
    return {key: {name: value.text for name, value in entry.items()} for key, entry in entries.items()}


def machine_from_fields(key: str, fields: Dict[str, str]) -> Machine:
    """The typed machine from its checked fields as written."""
    generations: Dict[str, Generation] = {}
    # Each field's parser returns the type its dataclass field names (the
    # schemas pair them by name), which a type checker cannot follow through
    # ** from a dict: the two ignores below are for that alone.
    for name in fields["generations"].split():
        typed = {field_name: parse(fields["%s.%s" % (name, field_name)])
                 for field_name, parse in GENERATION_FIELDS.items()}
        generations[name] = Generation(name=name, **typed)  # type: ignore[arg-type]
    typed_machine = {name: parse(fields[name]) for name, parse in MACHINE_FIELDS.items()}
    return Machine(key=key, generations=generations, **typed_machine)  # type: ignore[arg-type]


def load(directory: Path = DESCRIPTION_DIR) -> Dict[str, Machine]:
    """Every machine, by key, in the order of their keys."""
    return {key: machine_from_fields(key, fields) for key, fields in read_description(directory).items()}


class _Machines(Mapping[str, Machine]):
    """Every machine by key, read the first time it is used, so that an
    import reads nothing and a refused entry fails where it is used."""

    def __init__(self, directory: Path) -> None:
        self._directory = directory
        self._machines: Optional[Dict[str, Machine]] = None

    def _read(self) -> Dict[str, Machine]:
        if self._machines is None:
            self._machines = load(self._directory)
        return self._machines

    def __getitem__(self, key: str) -> Machine:
        return self._read()[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._read())

    def __len__(self) -> int:
        return len(self._read())


# A mapping, not an accessor: the driver, its tests and the tools use it as
# the dict it was, and none of them has to change to stop reading at import.
MACHINES: Mapping[str, Machine] = _Machines(DESCRIPTION_DIR)
