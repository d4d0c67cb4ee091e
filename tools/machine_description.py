#!/usr/bin/python3
"""The machine description (machines/*.mk, read by tools/qemurun/machines.py)
in the forms its other readers take:

  cmake FILE     a CMake file that CMake's configure writes and includes:
                 BOOTREPORT_ARCHES, the keys; MACHINE.<key>.<field> for every
                 field as written (MACHINE.<key>.<generation>.<field> for a
                 generation's), defaults filled in; and MACHINE.<key>.efi,
                 .elf, .probe_efi, .probe_elf, the built files under
                 BOOTREPORT_BUILD_DIR, with the NX edition's .nx_efi, .nx_elf,
                 .nx_probe_efi, .nx_probe_elf, .nx_write_probe_efi and
                 .nx_write_probe_elf under its nx/
  shell FILE     a file for bash to source (make writes build/machines.sh
                 for the link check): machine_keys, the keys, and
                 machine_<key>_<field> for every field of a machine's own
                 (a generation's are the driver's alone)
  requirements   what setup-deps installs for the machines, one
                 "package:what-shows-it-is-there" a line: each machine's
                 binutils (its ld) and QEMU, and the firmware of the host's
                 own EDK2 generation (its code file)

Exit status: 0, or 1 with the reader's refusal on standard error.
"""
import argparse
import os
import shlex
import sys
import tempfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from qemurun import firmware_files, machines

WRITTEN = "Written by tools/machine_description.py from machines/*.mk: change those, not this."
# Each built file as CMake names it: its suffix, its place under the build,
# and the field that names it.
BUILT_FILES: Tuple[Tuple[str, str, str], ...] = (
    ("efi", "%s.efi", "image"), ("elf", "%s.elf", "image"),
    ("probe_efi", "probe/%s.efi", "probe"), ("probe_elf", "probe/%s.elf", "probe"),
    ("nx_efi", "nx/%s.efi", "image"), ("nx_elf", "nx/%s.elf", "image"),
    ("nx_probe_efi", "nx/probe/%s.efi", "probe"), ("nx_probe_elf", "nx/probe/%s.elf", "probe"),
    ("nx_write_probe_efi", "nx/write-probe/%s.efi", "image"), ("nx_write_probe_elf", "nx/write-probe/%s.elf", "image"),
)


def cmake_quoted(text: str) -> str:
    # The reader refuses a $ in a value, so only these two need escaping.
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def cmake_text(description: Dict[str, Dict[str, str]]) -> str:
    lines = ["# " + WRITTEN, "set(BOOTREPORT_ARCHES %s)" % " ".join(description)]
    for key, fields in description.items():
        lines += ["set(MACHINE.%s.%s %s)" % (key, name, cmake_quoted(text)) for name, text in fields.items()]
        for suffix, place, name in BUILT_FILES:
            lines.append('set(MACHINE.%s.%s "${BOOTREPORT_BUILD_DIR}/%s")' % (key, suffix, place % fields[name]))
    return "\n".join(lines) + "\n"


def shell_text(description: Dict[str, Dict[str, str]]) -> str:
    lines = ["# " + WRITTEN, "machine_keys=%s" % shlex.quote(" ".join(description))]
    for key, fields in description.items():
        lines += ["machine_%s_%s=%s" % (key, name, shlex.quote(fields[name])) for name in machines.MACHINE_FIELDS]
    return "\n".join(lines) + "\n"


def requirement_lines(description: Dict[str, machines.Machine], host_generation: Optional[str]) -> List[str]:
    lines = []
    for machine in description.values():
        lines.append("%s:%sld" % (machine.binutils_package, machine.cross))
        lines.append("%s:%s" % (machine.qemu_package, machine.qemu))
        if host_generation in machine.generations:
            generation = machine.generations[host_generation]
            lines.append("%s:%s" % (generation.package, generation.code))
    return lines


def write_atomically(path: Path, text: str) -> None:
    """A reader never sees half a file, and a refused description leaves the last good one."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=path.parent, prefix=path.name + ".", delete=False) as out:
        out.write(text)
    os.chmod(out.name, 0o644)
    os.replace(out.name, path)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--machines", default=str(machines.DESCRIPTION_DIR), help="the description's folder")
    parser.add_argument("--os-release", default=str(firmware_files.OS_RELEASE),
                        help="requirements: the file naming the host's release")
    parser.add_argument("form", choices=("cmake", "shell", "requirements"))
    parser.add_argument("output", nargs="?", help="cmake, shell: the file to write")
    opts = parser.parse_args(argv)
    if (opts.output is None) != (opts.form == "requirements"):
        parser.error("%s %s" % (opts.form, "takes no file" if opts.form == "requirements" else "needs the file to write"))
    directory = Path(opts.machines)
    try:
        if opts.form == "requirements":
            host = firmware_files.host_generation(machines.generation_suites(directory),
                                                  firmware_files.host_codename(opts.os_release))
            print("\n".join(requirement_lines(machines.load(directory), host)))
            return 0
        description = machines.read_description(directory)
    except machines.DescriptionError as e:
        print("machine_description: %s" % e, file=sys.stderr)
        return 1
    write_atomically(Path(opts.output), cmake_text(description) if opts.form == "cmake" else shell_text(description))
    return 0


if __name__ == "__main__":
    sys.exit(main())
