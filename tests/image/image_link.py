"""The image's compile and link inputs, asked of the Makefile itself, so
that a check's own links use exactly the shipping flags and objects."""
import subprocess
import tempfile
import unittest
from pathlib import Path
from typing import List, Tuple

import image_files as image


def make_variable(name: str, *assignments: str) -> List[str]:
    """The words of a make variable as the Makefile sets it."""
    result = subprocess.run(
        ["make", "-s", "--no-print-directory", "-C", str(image.SOURCE_DIR), *assignments,
         "--eval", "bootreport-print-%: ; @echo $($*)", f"bootreport-print-{name}"],
        capture_output=True, text=True, check=True)
    return result.stdout.split()


KEY = image.ARCH.key
CXXFLAGS = make_variable(f"{KEY}_CXXFLAGS")
LDFLAGS = make_variable(f"{KEY}_LDFLAGS")
IMAGE_OBJECTS = [str(image.BUILD_DIR / "obj" / KEY / f"{source}.o") for source in make_variable(f"{KEY}_SOURCES")]
PROBE_OBJECTS = make_variable(f"{KEY}_PROBE_OBJECTS", f"BUILD={image.BUILD_DIR}")
# The NX edition's: its own flags and layout, the objects it shares with the
# classic image and those assembled for it.
NX_LDFLAGS = make_variable(f"{KEY}_NX_LDFLAGS")
NX_OBJECTS = make_variable(f"{KEY}_NX_OBJECTS", f"BUILD={image.BUILD_DIR}")
NX_PROBE_OBJECTS = make_variable(f"{KEY}_NX_PROBE_OBJECTS", f"BUILD={image.BUILD_DIR}")
NX_WRITE_PROBE_OBJECTS = make_variable(f"{KEY}_NX_WRITE_PROBE_OBJECTS", f"BUILD={image.BUILD_DIR}")


def sbat_text() -> bytes:
    """The NX edition's SBAT text as the build writes it: shim's own line, then
    ours with the Makefile's generation and URL and the version in VERSION."""
    version = (image.SOURCE_DIR / "VERSION").read_text().strip()
    generation = " ".join(make_variable("SBAT_GENERATION"))
    url = " ".join(make_variable("BOOTREPORT_URL"))
    return ("sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
            f"bootreport,{generation},bootreport,bootreport,{version},{url}\n").encode("ascii")


def make_flat_file(efi_path: Path, build_dir: Path) -> subprocess.CompletedProcess:
    """The Makefile's own rule for this architecture's flat file (image or
    probe, either edition) in a scratch build directory, whose ELF is taken
    as it is (-o: never remade from objects)."""
    elf_path = efi_path.with_suffix(".elf")
    return subprocess.run(["make", "-s", "--no-print-directory", "-C", str(image.SOURCE_DIR),
                           f"BUILD={build_dir}", "-o", str(elf_path), str(efi_path)],
                          capture_output=True, text=True)


class ScratchLinks(unittest.TestCase):
    """Links of the image's objects and padding in a scratch folder of the
    class's own, with the edition's flags (LINK_FLAGS) where the build puts
    that edition's files (EDITION_FOLDER under a build directory)."""
    directory: Path
    LINK_FLAGS: List[str] = LDFLAGS
    EDITION_FOLDER = ""

    @classmethod
    def setUpClass(cls) -> None:
        cls.scratch = tempfile.TemporaryDirectory(prefix="bootreport-%s-" % cls.__name__)
        cls.directory = Path(cls.scratch.name)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.scratch.cleanup()

    def link(self, label: str, objects: List[str], probe: bool = False) -> Tuple[Path, Path]:
        """The ELF linked where the scratch build directory label puts the
        image (or the probe); returns its flat file's path and that directory."""
        build_dir = self.directory / label
        folder = build_dir / self.EDITION_FOLDER
        elf_path = folder / "probe" / f"{image.ARCH.probe}.elf" if probe else folder / f"{image.ARCH.image}.elf"
        elf_path.parent.mkdir(parents=True)
        subprocess.run([f"{image.ARCH.cross}ld", *self.LINK_FLAGS, "-o", str(elf_path), *objects],
                       cwd=image.SOURCE_DIR, check=True)
        return elf_path.with_suffix(".efi"), build_dir

    def check_probe_limit(self, objects: List[str], limit: int) -> None:
        """The probe linked as built passes, 512 bytes more pass, and one
        0x200 step over its own limit is refused by that much and removed."""
        plain_size = len(image.PROBE_EFI_PATH.read_bytes())
        over_own_limit = limit - plain_size + 512
        for padding, refused in [(0, False), (512, False), (over_own_limit, True)]:
            with self.subTest(padding=padding):
                linked = [*objects, str(self.padding(padding))] if padding else objects
                probe, build_dir = self.link(f"probe-{padding}", linked, probe=True)
                result = make_flat_file(probe, build_dir)
                if refused:
                    self.assertNotEqual(result.returncode, 0, f"the build accepted a probe of {plain_size + padding} bytes")
                    self.assertIn(f"image is {limit + 512} bytes, over the limit of {limit} bytes by 512",
                                  result.stderr)
                    self.assertFalse(probe.exists(), "a refused probe was left where the build puts the probe")
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(len(probe.read_bytes()), plain_size + padding)
                    if not padding:
                        self.assertEqual(probe.read_bytes(), image.PROBE_EFI_PATH.read_bytes())

    def padding(self, size: int, const: str = "") -> Path:
        """An object of size bytes of initialised data (const "const": read-only)."""
        source = self.directory / f"padding-{const}{size}.cpp"
        source.write_text(f'extern "C" __attribute__((used)) {const} unsigned char Padding[{size}] = {{1}};\n')
        padding = source.with_suffix(".o")
        subprocess.run(["clang++", *CXXFLAGS, "-c", str(source), "-o", str(padding)],
                       cwd=image.SOURCE_DIR, check=True)
        return padding
