#!/usr/bin/python3
"""The screen frames without QEMU: PPM and PNG read and written, frames
compared, text rows found, the driver's frame names, and the hold check on
stored frames with dump timelines laid out as real boots showed them.

frames/ holds real screen dumps of x64 on OVMF 2025.02 (tools/qemu_run.py
--mode removable --screen-dumps), cut to x 232-1047, y 100-359 of the
1280 x 800 screen (the text area's upper part) and written by frames.png:
  before.png  the screen before the greeting (its text area still empty)
  held.png    the NX image's report and its "Press any key to continue.",
              under the boot manager's two lines
  after.png   the boot manager's front page, after the key
  flash.png   the classic image's report, with the boot manager's next
              lines under it: it stayed 0.16 s, then the screen was cleared
usage: test_frames.py --list   (the groups' names, one a line)
       test_frames.py GROUP
"""
import os
import struct
import unittest
import zlib
from typing import Dict, List, Optional, Tuple

from qemurun import frames, screen_dumps
from qemurun.frames import Dump, Frame
from support import project

HERE = os.path.dirname(os.path.abspath(__file__))
STORED = ("before", "held", "after", "flash")
# The report's lines on x64 with the hold line: 7 and "Press any key to continue.".
HELD_LINES = 8
# As x64 on OVMF 2025.02 showed them: the greeting and the hold line on
# serial, the key 1.5 s after the line (seconds from QEMU's start).
GREETING, LAST_LINE, KEY = 2.051, 2.054, 3.554
NO_KEY_UNTIL = LAST_LINE + 29.9


def stored(name: str) -> Frame:
    with open(os.path.join(HERE, "frames", name + ".png"), "rb") as f:
        return frames.read_png(f.read())


def shown(*spans: Tuple[str, float, float], every: float = 0.025, took: float = 0.006) -> List[Dump]:
    """Dumps every `every` seconds, each taking `took`: (frame, from, to) one after another."""
    dumps = []
    for name, first, last in spans:
        at = first
        while at < last - 1e-9:
            dumps.append(Dump(round(at, 4), round(at + took, 4), name))
            at += every
    return dumps


def changed(frame: Frame, x: int, y: int, value: bytes = b"\xff\xff\xff") -> Frame:
    pixels = bytearray(frame.pixels)
    at = (y * frame.width + x) * 3
    pixels[at:at + 3] = value
    return Frame(frame.width, frame.height, bytes(pixels))


def rows_moved(frame: Frame, top: int, bottom: int, by: int) -> Frame:
    """The rows top..bottom moved down by `by`, the background left behind."""
    shade = frames.background(frame)
    rows = [frame.row(y) for y in range(frame.height)]
    moved = list(rows)
    for y in range(top, bottom + 1):
        moved[y] = shade * frame.width
    for y in range(top, bottom + 1):
        moved[y + by] = rows[y]
    return Frame(frame.width, frame.height, b"".join(moved))


class Formats(unittest.TestCase):
    """PPM as QEMU writes it, PNG as the driver writes it, and the comparisons."""

    def test_ppm(self) -> None:
        pixels = bytes(range(2 * 3 * 3))
        frame = frames.read_ppm(b"P6\n# QEMU writes none, others do\n3 2\n255\n" + pixels)
        self.assertEqual((frame.width, frame.height, frame.pixels), (3, 2, pixels))
        self.assertEqual(frame.pixel(1, 1), pixels[12:15])
        for bad, words in ((b"P5\n3 2\n255\n" + pixels, "not a binary PPM"),
                           (b"P6\n3 2\n255\n" + pixels[:-1], "cut short"), (b"P6\n3 2\n65535\n" + pixels, "levels")):
            with self.subTest(words), self.assertRaisesRegex(ValueError, words):
                frames.read_ppm(bad)

    def test_png_round_trip_and_its_checks(self) -> None:
        held = stored("held")
        written = frames.png(held)
        self.assertEqual(frames.read_frame(written), held)
        self.assertEqual(struct.unpack(">II", written[16:24]), (held.width, held.height))
        # A damaged byte in the pixel data breaks its chunk's CRC.
        damaged = bytearray(written)
        damaged[60] ^= 1
        with self.assertRaisesRegex(ValueError, "CRC"):
            frames.read_png(bytes(damaged))
        # A filtered row is not what png() writes: refused, never misread.
        filtered = zlib.compress(b"\x01" + b"\0" * 3)
        chunk = b"IDAT" + filtered
        odd = (frames.PNG_SIGNATURE + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
               + struct.pack(">I", zlib.crc32(b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)))
               + struct.pack(">I", len(filtered)) + chunk + struct.pack(">I", zlib.crc32(chunk)))
        with self.assertRaisesRegex(ValueError, "unfiltered"):
            frames.read_png(odd)

    def test_difference_and_bands(self) -> None:
        held = stored("held")
        self.assertEqual(frames.difference(held, held), frames.Difference(0))
        dot = frames.difference(held, changed(held, 700, 250))
        self.assertEqual((dot.pixels, dot.rows, dot.box), (1, (250,), (700, 250, 700, 250)))
        self.assertEqual(frames.difference(held, frames.crop(held, 0, 0, 99, 99)).pixels, None)
        self.assertTrue(frames.difference(held, frames.crop(held, 0, 0, 99, 99)).any)
        self.assertEqual(frames.bands([3, 4, 5, 9, 11, 12]), [(3, 5), (9, 9), (11, 12)])
        # The report's rows against the empty screen: ten rows (the boot
        # manager's two lines, then the report's eight) a cell apart, with
        # glyph pixels in rows 3 to 16 of each cell.
        rows = frames.text_rows(frames.changed_bands(held, frames.difference(held, stored("before")).rows))
        self.assertEqual([band.top for band in rows], [8 + 19 * k for k in range(10)])
        self.assertTrue(all(band.height <= 15 and band.foreground > 100 for band in rows), rows)

    def test_text_crop(self) -> None:
        cut = frames.text_crop(stored("held"), 8)
        # From the first line's left edge to the longest line's right one, margin around.
        self.assertEqual((cut.width, cut.height), (612, 202))
        self.assertEqual(frames.background(cut), b"\0\0\0")
        # The report's rows alone: from "Hello, world!" (y 46) to the hold line, the longest line's width.
        report = frames.text_crop(stored("held"), 8, 46, 193)
        self.assertEqual((report.width, report.height), (484, 164))
        # Its margin is blank, though the boot manager's line above reaches into it.
        self.assertEqual([report.row(y) for y in range(8)], [b"\0" * 3 * report.width] * 8)
        with self.assertRaisesRegex(ValueError, "no text row"):
            frames.text_crop(stored("before"), 8)


class FrameNames(unittest.TestCase):
    """The driver names each different frame once, in the order they first showed."""

    def test_names(self) -> None:
        names = screen_dumps.FrameNames()
        seen = [names.name(data) for data in (b"a", b"a", b"b", b"a", b"c", b"c")]
        self.assertEqual(seen, [("frame-0000.ppm", True), ("frame-0000.ppm", False), ("frame-0001.ppm", True),
                                ("frame-0000.ppm", False), ("frame-0002.ppm", True), ("frame-0002.ppm", False)])


class HoldCheck(unittest.TestCase):
    """The hold check: the stored frames on timelines as boots gave them,
    and each way one can fail it."""

    def setUp(self) -> None:
        held = stored("held")
        self.frames: Dict[str, Frame] = {name: stored(name) for name in STORED}
        self.frames.update({
            # One pixel of the hold line's row, lit.
            "held_dot": changed(held, 300, 191),
            # The report's last five lines gone: three of its eight rows left.
            "held_short": Frame(held.width, held.height,
                                held.pixels[:held.width * 3 * 103] + frames.background(held) * (held.width * 157)),
            # The hold line six pixels lower: no longer a cell under the line before.
            "held_moved": rows_moved(held, 179, 193, 6),
            "front_page_640": Frame(640, 480, b"\x80" * (640 * 480 * 3)),
        })

    def check(self, dumps: List[Dump], until: float = KEY, greeting: float = GREETING,
              lines: int = HELD_LINES, last_line: float = LAST_LINE,
              held_at_least: Optional[float] = None) -> frames.HoldCheck:
        return frames.check_hold(dumps, self.frames.__getitem__, greeting, last_line, until, lines, held_at_least)

    def assertFails(self, check: frames.HoldCheck, words: str) -> None:
        self.assertFalse(check.passed)
        self.assertTrue(any(words in failure for failure in check.failures), check.failures)

    def test_held_until_the_key(self) -> None:
        check = self.check(shown(("before", 0.0, 2.05), ("held", 2.05, 3.575), ("after", 3.575, 5.6)))
        self.assertEqual(check.failures, [])
        self.assertEqual((check.held, check.before, check.after), ("held", "before", "after"))
        self.assertEqual(check.window_dumps, 58)
        self.assertAlmostEqual(check.changed_at - KEY, 0.021, places=3)
        self.assertAlmostEqual(check.held_seconds, 1.525, places=3)
        self.assertEqual(len(check.text_rows), 10)
        self.assertTrue(check.pixels_from_before and check.pixels_from_after)

    def test_held_for_the_wait_without_a_key(self) -> None:
        # OVMF's 30 s stretches under dumps: no upper bound here.
        check = self.check(shown(("before", 0.0, 2.05), ("held", 2.05, 32.7), ("after", 32.7, 34.7)),
                           until=NO_KEY_UNTIL)
        self.assertEqual(check.failures, [])
        self.assertGreater(check.held_seconds, 29.9)

    def test_the_wait_without_a_key_counted_from_the_screen(self) -> None:
        # Serial had the hold line 0.5 s after a dump showed it (seen on
        # IA32): the image's 30 s ran from the drawing, so the frame's own
        # time counts, not serial's.
        spans = (("before", 0.0, 2.05), ("held", 2.05, 32.0), ("after", 32.0, 34.0))
        late = LAST_LINE + 0.5
        check = self.check(shown(*spans), until=late + 29.9, last_line=late, held_at_least=29.9)
        self.assertEqual(check.failures, [])
        self.assertFails(self.check(shown(*spans), until=late + 29.9, last_line=late), "the frame changed")
        short = (("before", 0.0, 2.05), ("held", 2.05, 31.9), ("after", 31.9, 34.0))
        self.assertFails(self.check(shown(*short), until=late + 29.9, last_line=late, held_at_least=29.9),
                         "the frame changed")

    def test_serial_lagging_the_screen(self) -> None:
        # The whole report reached serial in one read, 0.012 s after a dump
        # showed it; and a dump showed the greeting alone before serial had it.
        greeting_only = frames.Frame(self.frames["held"].width, self.frames["held"].height,
                                     self.frames["held"].pixels[:self.frames["held"].width * 3 * 60]
                                     + b"\0" * (self.frames["held"].width * 3 * 200))
        self.frames["greeting_only"] = greeting_only
        for spans in ((("before", 0.0, 2.039), ("held", 2.039, 3.575), ("after", 3.575, 5.6)),
                      (("before", 0.0, 2.025), ("greeting_only", 2.025, 2.05), ("held", 2.05, 3.575),
                       ("after", 3.575, 5.6))):
            with self.subTest(spans[1][0]):
                check = self.check(shown(*spans))
                self.assertEqual((check.failures, check.before), ([], "before"))

    FAILING = [
        # name, the frames on the screen, until, the failure's words
        ("a changed dump while held",
         (("before", 0.0, 2.05), ("held", 2.05, 2.6), ("held_dot", 2.6, 2.625), ("held", 2.625, 3.575),
          ("after", 3.575, 5.6)), KEY, "the frame changed 0.546 s after the report's last line"),
        ("the classic image's flash",
         (("before", 0.0, 2.05), ("flash", 2.05, 2.2), ("before", 2.2, 4.6)), LAST_LINE + 1.5,
         "the frame changed 0.146 s after the report's last line"),
        ("gone on before the wait was over",
         (("before", 0.0, 2.05), ("held", 2.05, 25.0), ("after", 25.0, 27.0)), NO_KEY_UNTIL,
         "the frame changed 22.946 s after"),
        ("still held after the key",
         (("before", 0.0, 2.05), ("held", 2.05, 5.6)), KEY, "the frame never changed"),
        ("the report not on the screen",
         (("held", 0.0, 5.6),), KEY, "the held frame was on the screen 2.051 s before the greeting"),
        ("no dump before the greeting",
         (("before", 1.96, 1.985), ("held", 2.05, 3.575), ("after", 3.575, 5.6)), KEY,
         "no dump 0.1 s before the greeting"),
        ("a stretch without dumps",
         (("before", 0.0, 2.05), ("held", 2.05, 2.3), ("held", 3.4, 3.575), ("after", 3.575, 5.6)), KEY,
         "the dumps leave 1.125 s of the window unseen"),
        ("no dump in the window",
         (("before", 0.0, 2.05), ("after", 3.6, 5.6)), KEY, "no dump lies wholly between"),
        ("rows missing",
         (("before", 0.0, 2.05), ("held_short", 2.05, 3.575), ("after", 3.575, 5.6)), KEY,
         "5 text rows with foreground where the held frame differs"),
        ("rows off the cells",
         (("before", 0.0, 2.05), ("held_moved", 2.05, 3.575), ("after", 3.575, 5.6)), KEY,
         "are not one cell (19 px) apart: their tops are 46, 65, 84, 103, 122, 141, 160, 185"),
        ("the frame before in another mode",
         (("front_page_640", 0.0, 2.05), ("held", 2.05, 3.575), ("after", 3.575, 5.6)), KEY,
         "the frame before the greeting has another size"),
    ]

    def test_failing(self) -> None:
        for name, spans, until, words in self.FAILING:
            with self.subTest(name):
                self.assertFails(self.check(shown(*spans), until=until), words)


GROUPS = {"screen_formats": Formats, "frame_names": FrameNames, "hold_check": HoldCheck}

if __name__ == "__main__":
    project.run_groups(GROUPS)
