"""The build refuses an image larger than its limit, and says by how much.
The padded link goes through the Makefile's own rule for the flat file, so
the check is proven where the build runs it, with the limit the build uses."""
import subprocess
import tempfile
import unittest
from pathlib import Path

import image_files as image
from test_check_link import CXXFLAGS, IMAGE_OBJECTS, LDFLAGS, make_variable

CHECK_SIZE = image.SOURCE_DIR / "tools" / "check-size.sh"
LIMIT = int(make_variable("IMAGE_BYTES_LIMIT")[0])
HARD_LIMIT = 3072

# 1 KiB of data more than the shipping image: the flat file grows to 4096 bytes.
PADDING_SOURCE = 'extern "C" __attribute__((used)) const unsigned char Padding[1024] = {1};'


def make_flat_file(efi_path):
    # The Makefile's own rule for this architecture's image, in a scratch build
    # directory whose ELF is taken as it is (-o: never remade from objects).
    elf_path = efi_path.with_suffix(".elf")
    return subprocess.run(["make", "-s", "--no-print-directory", "-C", str(image.SOURCE_DIR),
                           f"BUILD={efi_path.parent}", "-o", str(elf_path), str(efi_path)],
                          capture_output=True, text=True)


class SizeLimit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="bootreport-size-limit-")
        cls.directory = Path(cls.scratch.name)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def link(self, label, extra_objects):
        directory = self.directory / label
        directory.mkdir()
        elf_path = directory / f"{image.ARCH.image}.elf"
        subprocess.run([f"{image.ARCH.cross}ld", *LDFLAGS, "-o", str(elf_path), *IMAGE_OBJECTS, *extra_objects],
                       cwd=image.SOURCE_DIR, check=True)
        return elf_path.with_suffix(".efi")

    def test_the_shipping_link_passes_and_a_padded_link_is_refused_with_its_size(self):
        plain = self.link("plain", [])
        result = make_flat_file(plain)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(plain.read_bytes(), image.read_efi())

        source = self.directory / "padding.cpp"
        source.write_text(PADDING_SOURCE + "\n")
        padding = self.directory / "padding.o"
        subprocess.run(["clang++", *CXXFLAGS, "-c", str(source), "-o", str(padding)],
                       cwd=image.SOURCE_DIR, check=True)
        padded = self.link("padded", [padding])
        result = make_flat_file(padded)
        self.assertNotEqual(result.returncode, 0, "the build accepted a 4096-byte image")
        # The limit the build passes is the hard one, 3072, whatever LIMIT says.
        self.assertIn(f"image is 4096 bytes, over the limit of {HARD_LIMIT} bytes by 1024", result.stderr)
        self.assertFalse(padded.exists(), "a refused image was left where the build puts the image")

    def test_the_limit_itself_passes_one_byte_more_is_refused(self):
        for size, accepted in [(LIMIT - 1, True), (LIMIT, True), (LIMIT + 1, False)]:
            with self.subTest(size=size):
                path = self.directory / f"file-{size}"
                path.write_bytes(bytes(size))
                result = subprocess.run([str(CHECK_SIZE), str(path), str(LIMIT)], capture_output=True, text=True)
                self.assertEqual(result.returncode == 0, accepted, result.stderr)
                if not accepted:
                    self.assertIn(f"image is {size} bytes, over the limit of {LIMIT} bytes by 1", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
