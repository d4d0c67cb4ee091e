#!/usr/bin/python3
"""The comparison every boot's report goes through: the same report
passes; a line that differs, one missing and one too many are each named
by their line, the first difference first."""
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
