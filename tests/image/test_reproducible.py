"""Two builds from clean copies of the tracked sources, in two different
directories, give the same image byte for byte (the architecture's own, in
the edition under check, built alone), and the same as the build under test:
nothing of the build's place or time reaches the image."""
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import image_files as image
from support import elf_reader, project

IMAGE = str(project.image_file(image.ARCH, ".efi", Path("build"), image.EDITION))
ELF = str(project.image_file(image.ARCH, ".elf", Path("build"), image.EDITION))


def tracked_files():
    listing = subprocess.run(["git", "-C", str(image.SOURCE_DIR), "ls-files", "-z"],
                             capture_output=True, check=True).stdout
    return [Path(name) for name in listing.decode().split("\0") if name]


def copy_tracked(destination):
    # The working tree's content of each tracked file, which is what the build under test used.
    for relative in tracked_files():
        source = image.SOURCE_DIR / relative
        if source.is_file():
            target = destination / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)


def build(directory):
    result = subprocess.run(["make", "-C", str(directory), "-j4", IMAGE],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"build in {directory} failed:\n{result.stdout}\n{result.stderr}")
    return (directory / IMAGE).read_bytes()


def describe_difference(first, second):
    if len(first) != len(second):
        return f"lengths {len(first)} and {len(second)}"
    offsets = [i for i in range(len(first)) if first[i] != second[i]]
    return f"{len(offsets)} bytes differ, first at {offsets[0]:#x}"


class ReproducibleBytes(unittest.TestCase):
    def test_two_clean_builds_match_each_other_and_the_build_under_test(self):
        with tempfile.TemporaryDirectory(prefix="bootreport-repro-") as scratch:
            # Different lengths too, so that a path that leaks in would move bytes.
            first_dir = Path(scratch) / "a"
            second_dir = Path(scratch) / "second" / "nested" / "bootreport-copy"
            for directory in (first_dir, second_dir):
                copy_tracked(directory)
            first, second = build(first_dir), build(second_dir)
            elves = [elf_reader.Elf((d / ELF).read_bytes()) for d in (first_dir, second_dir)]
        if first != second:
            self.fail(f"the two clean builds differ: {describe_difference(first, second)}")
        shipped = image.read_efi()
        if first != shipped:
            self.fail(f"a clean build differs from {image.EFI_PATH}: {describe_difference(first, shipped)}")

        # The ELFs carry the build directory in their debug information; only
        # the loadable sections, which make the image, must match.
        self.assertEqual([s.name for s in elves[0].sections], [s.name for s in elves[1].sections])
        pairs = list(zip(elves[0].sections, elves[1].sections))
        self.assertEqual([a.name for a, b in pairs if a.loadable and a.data != b.data], [])
        differing = [a.name for a, b in pairs if a.data != b.data]
        print(f"{len(first)}-byte images identical; ELF sections that differ: {differing or 'none'}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
