#!/usr/bin/python3
"""The machine description's one reader (tools/qemurun/machines.py) and
what it hands the other readers (tools/machine_description.py), on copies
of machines/ with one fault or change planted in each:
  refusals  each kind of entry the reader refuses, named by file and line
  defaults  what edk2.mk gives a generation's blocks, and a field an entry
            leaves out
  forms     the CMake file and the shell file read back by CMake and bash,
            setup-deps' requirements, and a refusal that keeps the last file
  import    importing the driver and the tools reads no entry
usage: test_description.py GROUP   (with tools/ on PYTHONPATH, as ctest runs it)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Callable, Dict, List, Tuple

from qemurun import machines
from support import project

ROOT = Path(__file__).resolve().parents[2]
WRITER = ROOT / "tools" / "machine_description.py"
# The machines' keys, from their files' names, in the order the reader gives them.
KEYS = sorted(path.stem for path in (ROOT / "machines").glob("*.mk") if path.stem != "edk2")

Edit = Callable[[str], str]


def append(line: str) -> Edit:
    return lambda text: text + line + "\n"


def drop(start: str) -> Edit:
    def edit(text: str) -> str:
        lines = text.splitlines(keepends=True)
        kept = [line for line in lines if not line.startswith(start)]
        assert len(kept) == len(lines) - 1, "no single line starts with %r" % start
        return "".join(kept)
    return edit


def replace(old: str, new: str) -> Edit:
    def edit(text: str) -> str:
        assert text.count(old) == 1, "%r is not in the file once" % old
        return text.replace(old, new)
    return edit


def line_of(name: str, start: str) -> int:
    """The number of the line of machines/<name> that starts with start."""
    for number, line in enumerate((ROOT / "machines" / name).read_text().splitlines(), 1):
        if line.startswith(start):
            return number
    raise AssertionError("machines/%s has no line starting with %r" % (name, start))


def lines_in(name: str) -> int:
    return len((ROOT / "machines" / name).read_text().splitlines())


class Copies(unittest.TestCase):
    """A copy of machines/ per test, for one fault to be planted in."""

    def setUp(self) -> None:
        self.fresh_copy()

    def fresh_copy(self) -> None:
        scratch = tempfile.TemporaryDirectory(prefix="bootreport-description-")
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)
        self.directory = self.scratch / "machines"
        shutil.copytree(ROOT / "machines", self.directory)

    def plant(self, name: str, *edits: Edit) -> None:
        path = self.directory / name
        text = path.read_text()
        for edit in edits:
            text = edit(text)
        path.write_text(text)

    def refusal(self) -> str:
        with self.assertRaises(machines.DescriptionError) as caught:
            machines.load(self.directory)
        return str(caught.exception)


def next_line(name: str) -> int:
    return lines_in(name) + 1


# (case, file, edits, what the refusal says after the file's path).
REFUSALS: List[Tuple[str, str, Tuple[Edit, ...], str]] = [
    ("a line that is not key.field := value", "arm.mk", (append("arm.cross = arm-none-eabi-"),),
     'arm.mk:%d: not a "key.field := value" line' % next_line("arm.mk")),
    ("a # in a value, which make reads as a comment", "arm.mk",
     (replace("arm.qemu_machine := virt\n", "arm.qemu_machine := virt # QEMU's\n"),),
     'arm.mk:%d: not a "key.field := value" line' % line_of("arm.mk", "arm.qemu_machine")),
    ("a $ in a value, which make reads as a variable", "arm.mk",
     (replace("arm.image := bootreport\n", "arm.image := $(NAME)\n"),),
     'arm.mk:%d: not a "key.field := value" line' % line_of("arm.mk", "arm.image")),
    ("a line for another key", "arm.mk", (append("x64.qemu_machine := q35"),),
     "arm.mk:%d: a line for 'x64' in the file of 'arm'" % next_line("arm.mk")),
    ("a field given twice", "arm.mk", (append("arm.cross := arm-none-eabi-"),),
     "arm.mk:%d: arm.cross given twice (first at line %d)" % (next_line("arm.mk"), line_of("arm.mk", "arm.cross"))),
    ("an unknown field", "arm.mk", (append("arm.colour := blue"),),
     "arm.mk:%d: unknown field arm.colour" % next_line("arm.mk")),
    ("an unknown field of a generation", "arm.mk", (append("arm.2022.11.colour := blue"),),
     "arm.mk:%d: unknown field arm.2022.11.colour" % next_line("arm.mk")),
    ("a missing field", "arm.mk", (drop("arm.cross :="),), "arm.mk: arm: missing cross"),
    ("a missing field of a generation", "arm.mk", (drop("arm.2022.11.code :="),),
     "arm.mk: arm.2022.11: missing code"),
    ("a number that is none", "arm.mk", (replace("arm.elf_machine := 40\n", "arm.elf_machine := forty\n"),),
     "arm.mk:%d: arm.elf_machine := forty: not a number" % line_of("arm.mk", "arm.elf_machine")),
    ("a word among numbers", "arm.mk", (replace("arm.memory_mib := 256 2048\n", "arm.memory_mib := 256 lots\n"),),
     "arm.mk:%d: arm.memory_mib := 256 lots: not a number" % line_of("arm.mk", "arm.memory_mib")),
    ("a dynamic tag's value that is no number", "arm.mk",
     (replace("arm.dynamic_tags := SYMBOLIC NULL\n", "arm.dynamic_tags := SYMBOLIC RELENT=eight NULL\n"),),
     "arm.mk:%d: arm.dynamic_tags := SYMBOLIC RELENT=eight NULL: not a number"
     % line_of("arm.mk", "arm.dynamic_tags")),
    ("a record form SelfRelocate does not read", "arm.mk",
     (replace("arm.relocation_form := rel\n", "arm.relocation_form := relr\n"),),
     "arm.mk:%d: arm.relocation_form := relr: one of rel, rela" % line_of("arm.mk", "arm.relocation_form")),
    ("a width that is neither", "arm.mk", (replace("arm.uintn_bits := 32\n", "arm.uintn_bits := 48\n"),),
     "arm.mk:%d: arm.uintn_bits := 48: 32 or 64" % line_of("arm.mk", "arm.uintn_bits")),
    ("a measured answer that is neither", "x64.mk",
     (replace("x64.2025.02.strict_nx_protects_code := no\n", "x64.2025.02.strict_nx_protects_code := maybe\n"),),
     "x64.mk:%d: x64.2025.02.strict_nx_protects_code := maybe: yes or no"
     % line_of("x64.mk", "x64.2025.02.strict_nx_protects_code")),
    ("an attachment the driver does not know", "arm.mk", (append("arm.2022.11.attach := tftp"),),
     "arm.mk:%d: arm.2022.11.attach := tftp: one of pflash, opensbi" % next_line("arm.mk")),
    ("a generation not in edk2.mk", "arm.mk",
     (replace("arm.generations := 2022.11 2025.02\n", "arm.generations := 2022.11 2025.02 2019.03\n"),),
     "arm.mk:%d: generation 2019.03 is not in edk2.mk" % line_of("arm.mk", "arm.generations")),
    ("a generation's field for one the entry does not name", "arm.mk", (append("arm.2019.03.package := x"),),
     "arm.mk:%d: arm.2019.03.package: generation 2019.03 is not in arm.generations" % next_line("arm.mk")),
    ("generations naming none", "arm.mk",
     (replace("arm.generations := 2022.11 2025.02\n", "arm.generations :=\n"),), "arm.mk: arm.generations names none"),
    ("what edk2.mk gives, given again", "arm.mk", (append("arm.2022.11.uefi_revision := 2.7"),),
     "arm.mk:%d: arm.2022.11.uefi_revision is what %s:%d gives every 2022.11 block: leave it out"
     % (next_line("arm.mk"), "{directory}/edk2.mk", line_of("edk2.mk", "edk2.2022.11.uefi_revision"))),
    ("a signed shim without its MokManager and loader", "x64.mk",
     (drop("x64.shim_mok_manager :="), drop("x64.shim_loader :=")),
     "x64.mk:%d: x64.shim without shim_mok_manager, shim_loader" % line_of("x64.mk", "x64.shim :=")),
    ("Microsoft's keys from a machine with none for the generation", "ia32.mk",
     (replace("ia32.2022.11.microsoft_keys_from := x64\n", "ia32.2022.11.microsoft_keys_from := arm\n"),),
     "ia32.mk:%d: ia32.2022.11.microsoft_keys_from := arm: arm has no microsoft_vars for 2022.11"
     % line_of("ia32.mk", "ia32.2022.11.microsoft_keys_from")),
    ("Microsoft's keys from no other machine", "ia32.mk",
     (replace("ia32.2025.02.microsoft_keys_from := x64\n", "ia32.2025.02.microsoft_keys_from := ia32\n"),),
     "ia32.mk:%d: ia32.2025.02.microsoft_keys_from := ia32: not another machine"
     % line_of("ia32.mk", "ia32.2025.02.microsoft_keys_from")),
    ("Microsoft's keys copied where the generation has its own", "x64.mk",
     (append("x64.2025.02.microsoft_keys_from := aa64"),),
     "x64.mk:%d: x64.2025.02.microsoft_keys_from := aa64: the generation has microsoft_vars of its own" % next_line("x64.mk")),
    ("edk2.mk: a field no generation has", "edk2.mk", (append("edk2.2022.11.colour := blue"),),
     "edk2.mk:%d: unknown field edk2.2022.11.colour" % next_line("edk2.mk")),
    ("edk2.mk: a field for a generation it does not name", "edk2.mk", (append("edk2.2030.01.attach := pflash"),),
     "edk2.mk:%d: edk2.2030.01.attach: not a field of a generation edk2.generations names" % next_line("edk2.mk")),
    ("edk2.mk: a generation without its suite", "edk2.mk", (drop("edk2.2025.02.suite :="),),
     "edk2.mk: edk2.2025.02.suite is missing"),
    ("edk2.mk: a value its type does not take", "edk2.mk",
     (replace("edk2.2022.11.attach := pflash\n", "edk2.2022.11.attach := tftp\n"),),
     "edk2.mk:%d: edk2.2022.11.attach := tftp: one of pflash, opensbi" % line_of("edk2.mk", "edk2.2022.11.attach")),
]


class Refusals(Copies):
    def test_each_refusal_names_its_file_and_line(self) -> None:
        for case, name, edits, said in REFUSALS:
            with self.subTest(case):
                self.fresh_copy()
                self.plant(name, *edits)
                refusal = self.refusal()
                self.assertIn(said.format(directory=self.directory), refusal)
                self.assertTrue(refusal.startswith(str(self.directory)), refusal)

    def test_the_real_description_is_read(self) -> None:
        # Without it, a refusal above could be one of the copy as it came.
        self.assertEqual(set(machines.load(self.directory)), {p.stem for p in self.directory.glob("*.mk")} - {"edk2"})

    def test_a_copy_of_an_entry_under_another_name(self) -> None:
        # Two files for one key: the copy's lines are still the first file's key's.
        shutil.copy(self.directory / "arm.mk", self.directory / "arm2.mk")
        first = line_of("arm.mk", "arm.")
        self.assertIn("arm2.mk:%d: a line for 'arm' in the file of 'arm2'" % first, self.refusal())

    def test_a_copy_under_its_own_key_that_builds_the_same_files(self) -> None:
        copy = (self.directory / "aa64.mk").read_text().replace("\naa64.", "\nab64.")
        (self.directory / "ab64.mk").write_text(copy.replace("ab64.image := bootreport-aa64\n",
                                                             "ab64.image := bootreport-ab64\n"))
        self.assertIn("ab64.mk:%d: ab64.probe := bootreport-probe-aa64: aa64's too (machines/aa64.mk)"
                      % line_of("aa64.mk", "aa64.probe"), self.refusal())

    def test_a_copy_under_its_own_key_with_the_same_removable_name(self) -> None:
        copy = (self.directory / "x64.mk").read_text().replace("\nx64.", "\nx64b.")
        for name in ("image", "probe"):
            copy = copy.replace("x64b.%s := bootreport-" % name, "x64b.%s := bootreport-b-" % name)
        (self.directory / "x64b.mk").write_text(copy)
        self.assertIn("x64b.mk:%d: x64b.removable := BOOTX64.EFI: x64's too (machines/x64.mk): one disk holds every "
                      "machine's removable file" % line_of("x64.mk", "x64.removable"), self.refusal())

    def test_a_file_name_that_is_no_key(self) -> None:
        shutil.move(self.directory / "x64.mk", self.directory / "X64.mk")
        self.assertIn("X64.mk: a machine's key, its file's name, is a lowercase letter", self.refusal())


class Defaults(Copies):
    def test_a_generation_takes_what_edk2_mk_gives_it_unless_its_block_says_otherwise(self) -> None:
        self.plant("edk2.mk", replace("edk2.2025.02.uefi_revision := 2.7\n", "edk2.2025.02.uefi_revision := 2.8\n"))
        self.plant("x64.mk", append("x64.2022.11.partition_text := HD({partition})"))
        loaded = machines.load(self.directory)
        for key, machine in loaded.items():
            for name, generation in machine.generations.items():
                with self.subTest(key=key, generation=name):
                    self.assertEqual(generation.uefi_revision, {"2022.11": "2.7", "2025.02": "2.8"}[name])
                    own = key == "x64" and name == "2022.11"
                    self.assertEqual(generation.partition_text == "HD({partition})", own)
        self.assertEqual(loaded["rv64"].generations["2025.02"].attach, "opensbi")
        self.assertEqual(loaded["x64"].generations["2025.02"].attach, "pflash")
        written = machines.read_description(self.directory)
        self.assertEqual(written["arm"]["2025.02.uefi_revision"], "2.8")

    def test_a_field_left_out_reads_as_one_written_empty(self) -> None:
        left_out = machines.load(self.directory)["x64"]
        self.assertEqual((left_out.link_flags, left_out.high_memory_mib, left_out.generations["2022.11"].banner,
                          left_out.generations["2022.11"].wraps_at), ((), None, "", None))
        text = (self.directory / "x64.mk").read_text()
        absent = [name for name in sorted(machines.OPTIONAL_MACHINE_FIELDS) if "\nx64.%s :=" % name not in text]
        self.assertIn("high_memory_mib", absent)
        self.plant("x64.mk", *(append("x64.%s :=" % name) for name in absent),
                   append("x64.2022.11.banner :="), append("x64.2022.11.wraps_at :="))
        self.assertEqual(machines.load(self.directory)["x64"], left_out)


def run_writer(*arguments: str, directory: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-B", str(WRITER), "--machines", str(directory), *arguments],
                          capture_output=True, text=True)


ODD = "it's \"odd\" \\ (yes) {partition}, 50% <so>"


class Forms(Copies):
    def test_cmake_reads_every_value_as_written(self) -> None:
        self.plant("arm.mk", replace("arm.2022.11.banner := UEFI firmware (version\n",
                                     "arm.2022.11.banner := %s\n" % ODD))
        out = self.scratch / "machines.cmake"
        self.assertEqual(run_writer("cmake", str(out), directory=self.directory).returncode, 0)
        script = self.scratch / "show.cmake"
        script.write_text('set(BOOTREPORT_BUILD_DIR /b)\ninclude("%s")\n' % out +
                          'foreach(name BOOTREPORT_ARCHES MACHINE.arm.2022.11.banner MACHINE.arm.efi '
                          'MACHINE.aa64.probe_elf MACHINE.arm.nx_efi MACHINE.rv64.nx_probe_efi '
                          'MACHINE.x64.nx_write_probe_elf MACHINE.x64.link_flags MACHINE.x64.2025.02.attach)\n'
                          '  message("${name}=[${${name}}]")\nendforeach()\n'
                          'if(NOT DEFINED MACHINE.x64.link_flags)\n  message(FATAL_ERROR "undefined")\nendif()\n')
        shown = subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, check=True).stderr
        self.assertEqual(shown.splitlines(), [
            "BOOTREPORT_ARCHES=[%s]" % ";".join(KEYS),
            "MACHINE.arm.2022.11.banner=[%s]" % ODD,
            "MACHINE.arm.efi=[/b/bootreport.efi]",
            "MACHINE.aa64.probe_elf=[/b/probe/bootreport-probe-aa64.elf]",
            "MACHINE.arm.nx_efi=[/b/nx/bootreport.efi]",
            "MACHINE.rv64.nx_probe_efi=[/b/nx/probe/bootreport-probe-rv64.efi]",
            "MACHINE.x64.nx_write_probe_elf=[/b/nx/write-probe/bootreport-x64.elf]",
            "MACHINE.x64.link_flags=[]",
            "MACHINE.x64.2025.02.attach=[pflash]",
        ])

    def test_bash_reads_every_value_as_written(self) -> None:
        self.plant("arm.mk", replace("arm.drive := PciRoot(0x0)/Pci(0x1,0x0)\n", "arm.drive := %s\n" % ODD))
        out = self.scratch / "machines.sh"
        self.assertEqual(run_writer("shell", str(out), directory=self.directory).returncode, 0)
        shown = subprocess.run(["bash", "-c", '. "$0"; printf "%s\\n" "$machine_keys" "$machine_arm_drive" '
                                '"$machine_x64_link_flags" "$machine_rv64_dynamic_tags"', str(out)],
                               capture_output=True, text=True, check=True).stdout
        self.assertEqual(shown.splitlines(), [" ".join(KEYS), ODD, "", "SYMBOLIC RELA=0 RELASZ=0 RELAENT=24 NULL"])

    def test_requirements_name_the_host_generations_firmware(self) -> None:
        os_release = self.scratch / "os-release"
        for codename, present, absent in [
            ("bookworm", ["qemu-efi-arm:/usr/share/AAVMF/AAVMF32_CODE.fd", "binutils-riscv64-linux-gnu:riscv64-linux-gnu-ld"],
             ["qemu-efi-riscv64:/usr/share/qemu-efi-riscv64/RISCV_VIRT_CODE.fd"]),
            ("trixie", ["qemu-efi-riscv64:/usr/share/qemu-efi-riscv64/RISCV_VIRT_CODE.fd",
                        "ovmf-ia32:/usr/share/OVMF/OVMF32_CODE_4M.fd"],
             ["ovmf-ia32:/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"]),
            ("sid", ["qemu-system-misc:qemu-system-riscv64", "binutils-arm-none-eabi:arm-none-eabi-ld"],
             ["qemu-efi-arm:/usr/share/AAVMF/AAVMF32_CODE.fd"]),
        ]:
            with self.subTest(codename):
                os_release.write_text('VERSION_CODENAME=%s\n' % codename)
                done = run_writer("--os-release", str(os_release), "requirements", directory=self.directory)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual([line for line in present if line not in lines], [])
                self.assertEqual([line for line in absent if line in lines], [])

    def test_a_refused_description_keeps_the_last_file_and_says_why(self) -> None:
        out = self.scratch / "machines.sh"
        self.assertEqual(run_writer("shell", str(out), directory=self.directory).returncode, 0)
        good = out.read_text()
        self.plant("arm.mk", append("arm.colour := blue"))
        for arguments in (("shell", str(out)), ("requirements",)):
            with self.subTest(arguments[0]):
                done = run_writer(*arguments, directory=self.directory)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn("arm.mk:%d: unknown field arm.colour" % next_line("arm.mk"), done.stderr)
        self.assertEqual(out.read_text(), good)
        self.assertEqual(sorted(p.name for p in out.parent.iterdir() if p.name.startswith("machines.sh")),
                         ["machines.sh"])


class Import(unittest.TestCase):
    def test_importing_the_driver_and_the_tools_reads_no_entry(self) -> None:
        with tempfile.TemporaryDirectory(prefix="bootreport-description-") as scratch:
            root = Path(scratch)
            shutil.copytree(ROOT / "tools", root / "tools", ignore=shutil.ignore_patterns("__pycache__"))
            shutil.copytree(ROOT / "machines", root / "machines")
            with open(root / "machines" / "arm.mk", "a") as entry:
                entry.write("arm.colour := blue\n")
            program = ("import qemurun.cli, qemurun.boot, qemurun.edk2, qemurun.qemu, qemurun.result, "
                       "qemurun.load_proof, qemurun.firmware_files, qemu_run, fetch_firmware, bench, "
                       "secure_boot_vars, machine_description\n"
                       "print('imported')\n"
                       "from qemurun.machines import MACHINES\n"
                       "MACHINES['x64']\n")
            done = subprocess.run([sys.executable, "-B", "-c", program], cwd=root / "tools", capture_output=True,
                                  text=True, env={**os.environ, "PYTHONPATH": str(root / "tools")})
        self.assertEqual(done.stdout, "imported\n", done.stderr)
        self.assertIn("arm.mk:%d: unknown field arm.colour" % next_line("arm.mk"), done.stderr)


GROUPS: Dict[str, type] = {"refusals": Refusals, "defaults": Defaults, "forms": Forms, "import": Import}

if __name__ == "__main__":
    project.run_groups(GROUPS)
