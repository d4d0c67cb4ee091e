"""tools/check-link.sh --nx must refuse what the NX link may not hold: a
loadable section outside its layout (a writable one named as code among
them), a dynamic relocation in the shipped link, a section both writable
and executable, and in the relocation probe a
relocation whose target is not writable (a store into a page the firmware
made read-only). Each case links the real NX objects plus one small
offending object, with the NX link's own flags and layout. --wrapped lets
the write probe's two wrap names through, and no other helper's."""
import subprocess
import tempfile
import unittest
from pathlib import Path

import image_files as image
from image_link import CXXFLAGS, NX_LDFLAGS, NX_OBJECTS, NX_PROBE_OBJECTS, NX_WRITE_PROBE_OBJECTS
from support import project

CHECK_LINK = image.SOURCE_DIR / "tools" / "check-link.sh"
ARCH = image.ARCH
WRITE_PROBE_ELF = project.write_probe_file(ARCH, ".elf")
ADDRESS_WORD = ".quad" if ARCH.word_bytes == 8 else ".long"

# (case, source of the extra object, the objects it joins, what check-link --nx must say)
REFUSED = [
    ("initialised pointer, an absolute address",
     'extern "C" { int Target = 1; int *Pointer = &Target; }',
     NX_OBJECTS, [], "dynamic relocations"),
    ("a loadable section outside the layout",
     'extern "C" __attribute__((section(".extra"), used)) const int Extra = 7;',
     NX_OBJECTS, [], "unexpected loadable section .extra"),
    # GNU ld would put it in .text and leave .text read-only; the layout
    # takes no writable input into the code page, so it lands on its own.
    ("a global written, named as code",
     'extern "C" __attribute__((section(".text.counter"), used)) int Counter = 1;',
     NX_OBJECTS, [], "unexpected loadable section .text.counter"),
    ("code in the data section",
     'extern "C" __attribute__((section(".data.code"), used)) int Twice(int x) { return 2 * x; }',
     NX_OBJECTS, [], "section .data is both writable and executable"),
    # A pointer among the read-only data, in a section the assembler leaves
    # read-only (the compiler makes any section with a relocation writable):
    # its word is relocated at load time, in .text.
    ("a relocation target in the code section",
     'extern "C" int Target = 1;\n'
     f'asm(".section .rodata.table, \\"a\\"\\n{ADDRESS_WORD} Target\\n.previous");',
     NX_PROBE_OBJECTS, ["--allow-relative"], "targets .text, which is not writable"),
    # Only __wrap_AppMain and __real_AppMain are the wrap's: any other __ name is a helper.
    ("a helper's branch in the write probe",
     'extern "C" __attribute__((noinline, used)) int __not_a_wrap(int x) { return x + 3; }\n'
     'extern "C" __attribute__((used)) int Caller(int x) { return __not_a_wrap(x) + 1; }',
     NX_WRITE_PROBE_OBJECTS, ["--wrapped", "AppMain"], "call or jump to a compiler helper routine"),
]


def check_link(*arguments):
    description = ["--description", str(image.BUILD_DIR / "machines.sh")]
    return subprocess.run([str(CHECK_LINK), *description, *map(str, arguments)], capture_output=True, text=True)


class NxCheckLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="bootreport-nx-check-link-")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def link_with(self, label, source, objects):
        directory = Path(self.scratch.name)
        stem = label.replace(" ", "-").replace(",", "").replace("'", "")
        source_path = directory / f"{stem}.cpp"
        source_path.write_text(source + "\n")
        object_path = directory / f"{stem}.o"
        elf_path = directory / f"{stem}.elf"
        subprocess.run(["clang++", *CXXFLAGS, "-c", str(source_path), "-o", str(object_path)],
                       cwd=image.SOURCE_DIR, check=True)
        wrap = ["--wrap=AppMain"] if objects is NX_WRITE_PROBE_OBJECTS else []
        subprocess.run([f"{ARCH.cross}ld", *NX_LDFLAGS, *wrap, "-o", str(elf_path), *objects, str(object_path)],
                       cwd=image.SOURCE_DIR, check=True, capture_output=True)
        return elf_path

    def test_accepts_the_shipped_links(self):
        # Without these, a refusal below could come from something else.
        for label, arguments in [("image", [image.ELF_PATH]),
                                 ("relocation probe", ["--allow-relative", image.PROBE_ELF_PATH]),
                                 ("write probe", ["--wrapped", "AppMain", WRITE_PROBE_ELF])]:
            with self.subTest(link=label):
                result = check_link("--nx", *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_refuses_each_forbidden_thing(self):
        for label, source, objects, options, message in REFUSED:
            with self.subTest(case=label):
                result = check_link("--nx", *options, self.link_with(label, source, objects))
                self.assertNotEqual(result.returncode, 0, f"check-link accepted {label}")
                self.assertIn(message, result.stderr)

    def test_the_nx_link_needs_its_own_sections_allowed(self):
        result = check_link(image.ELF_PATH)
        self.assertNotEqual(result.returncode, 0, "the classic check accepted the NX link's header section")
        self.assertIn("unexpected loadable section .header", result.stderr)

    def test_the_write_probe_needs_its_wrap_names_allowed(self):
        result = check_link("--nx", WRITE_PROBE_ELF)
        self.assertNotEqual(result.returncode, 0, "check-link took __wrap_AppMain for the image's own")
        self.assertIn("call or jump to a compiler helper routine", result.stderr)
        self.assertIn("__wrap_AppMain", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
