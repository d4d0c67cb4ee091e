#!/usr/bin/python3
"""The comparison every boot's report goes through: the same report
passes; a line that differs, one missing and one too many are each named
by their line, the first difference first. And load options as the image
reads them and each serial terminal draws them, against what EDK2's
terminals sent for each form of efibootmgr's optional data."""
import unittest

from support import reports

REPORT = ["Hello, world!", "Running on UEFI 2.7", "Have device tree", "Load options: <none>",
          "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)",
          "File path: \\EFI\\BOOT\\BOOTARM.EFI"]


class ReportDifference(unittest.TestCase):
    CASES = [
        ("the same", REPORT, None),
        ("a line that differs", REPORT[:3] + ["Load options: x"] + REPORT[4:],
         "report line 4: expected 'Load options: <none>', got 'Load options: x'"),
        ("two that differ", ["Hello, world?"] + REPORT[1:3] + ["Load options: x"] + REPORT[4:],
         "report line 1: expected 'Hello, world!', got 'Hello, world?'"),
        ("the last line missing", REPORT[:-1],
         "report line 6: expected 'File path: \\\\EFI\\\\BOOT\\\\BOOTARM.EFI', got '(no line)'"),
        ("a table missing", REPORT[:2] + REPORT[3:],
         "report line 3: expected 'Have device tree', got 'Load options: <none>'"),
        ("a line too many", REPORT + ["Have SMBIOS table"], "report line 7: expected '(no line)', got 'Have SMBIOS table'"),
        ("no report", [], "report line 1: expected 'Hello, world!', got '(no line)'"),
    ]

    def test_each_difference_named_by_its_line(self) -> None:
        for name, got, said in self.CASES:
            with self.subTest(name):
                self.assertEqual(reports.report_difference(REPORT, got), said)


class DrawnLoadOptions(unittest.TestCase):
    # The optional data efibootmgr 17 wrote, and the bytes each serial
    # terminal sent after "Load options: " when the boot manager started the
    # entry (x64 2022.11 pcansi, aa64 vt100, x64 2025.02 vtutf8).
    MEASURED = [
        ("--unicode 'a b'", "610020006200", b"a b", b"a b", "a b".encode()),
        ("'a b'", "612062", b"a", b"a", "\u2061".encode()),
        ("'a bc'", "61206263", b"ab", b"ab", "\u2061\u6362".encode()),
        ("a b, two words", "6100620000", b"ab", b"ab", b"ab"),
        ("--unicode a b, two words", "61000062000000000000", b"a\0", b"a\0", "a\u6200".encode()),
        ("'from efibootmgr'", b"from efibootmgr".hex(), b"fo fbom", b"fo fbom", "牦浯攠楦潢瑯杭".encode()),
    ]

    def test_as_each_terminal_sent_them(self) -> None:
        for form, data, pcansi, vt100, vtutf8 in self.MEASURED:
            units = reports.load_option_units(bytes.fromhex(data))
            for terminal, sent in (("pcansi", pcansi), ("vt100", vt100), ("vtutf8", vtutf8)):
                with self.subTest(form, terminal=terminal):
                    self.assertEqual(reports.drawn(units, terminal).encode(), sent)

    def test_beyond_ascii_without_utf8(self) -> None:
        # The shell's arguments on pcansi, vt100 and ttyterm: a unit whose low byte is not ASCII is one "?".
        for terminal in ("pcansi", "vt100", "ttyterm"):
            with self.subTest(terminal):
                self.assertEqual(reports.drawn([ord(c) for c in "a\tb héllo €\u7266"], terminal), "a\tb h?llo ?f")


if __name__ == "__main__":
    unittest.main(verbosity=2)
