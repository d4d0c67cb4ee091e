"""The NX image's .sbat section, parsed as shim parses it: CSV lines of six
fields (component name, component generation, vendor name, vendor package
name, vendor version, vendor URL, as shim's own .sbat shows them), the
"sbat" line exactly as shim's, and ours naming bootreport, its generation
and the version kept in VERSION; no NUL, nothing past VirtualSize but the
file's zero padding."""
import unittest

import image_files as image
import nx_rules
from image_link import make_variable, sbat_text

EFI = image.read_efi()
HEADERS = nx_rules.read_headers(EFI)
SECTION = HEADERS.section(".sbat")
TEXT = nx_rules.sbat_text(EFI, HEADERS)
FIELDS = ("component name", "component generation", "vendor name", "vendor package name", "vendor version",
          "vendor URL")
SHIMS_SBAT_LINE = "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md"
VERSION = (image.SOURCE_DIR / "VERSION").read_text()


class SbatText(unittest.TestCase):
    def test_two_lines_of_six_fields_each_ended_by_a_newline(self):
        text = TEXT.decode("ascii")
        self.assertTrue(text.endswith("\n"))
        lines = nx_rules.sbat_lines(TEXT)
        self.assertEqual([len(fields) for fields in lines], [len(FIELDS)] * 2, text)
        self.assertEqual(text.count("\n"), 2, "an empty line, or a line end other than LF")

    def test_the_sbat_line_is_shims_own(self):
        self.assertEqual(",".join(nx_rules.sbat_lines(TEXT)[0]), SHIMS_SBAT_LINE)

    def test_our_line_names_bootreport_its_generation_and_the_version(self):
        ours = dict(zip(FIELDS, nx_rules.sbat_lines(TEXT)[1]))
        self.assertEqual(ours["component name"], "bootreport")
        self.assertEqual(ours["vendor name"], "bootreport")
        self.assertEqual(ours["vendor package name"], "bootreport")
        # A revocation raises the generation; it starts at 1.
        self.assertTrue(ours["component generation"].isdigit() and int(ours["component generation"]) >= 1, ours)
        self.assertEqual(ours["component generation"], " ".join(make_variable("SBAT_GENERATION")))
        self.assertEqual(ours["vendor version"], VERSION.strip())
        self.assertEqual(ours["vendor URL"], " ".join(make_variable("BOOTREPORT_URL")))

    def test_version_is_one_line_of_one_word(self):
        # VERSION is a field of the line: one line, no blank, no comma.
        self.assertRegex(VERSION, r"^[^\s,]+\n$")

    def test_virtual_size_is_the_text_alone_and_the_padding_zero(self):
        # shim reads VirtualSize bytes: the text with no NUL, then only the file's padding.
        self.assertEqual(TEXT, sbat_text())
        self.assertNotIn(b"\0", TEXT)
        self.assertEqual(SECTION.virtual_size, len(TEXT))
        padding = EFI[SECTION.raw_pointer + SECTION.virtual_size:SECTION.raw_pointer + SECTION.raw_size]
        self.assertEqual(padding, bytes(len(padding)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
