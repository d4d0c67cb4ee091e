"""Screen frames and what they prove: PPM frames as QEMU's screendump writes
them, PNG read and written, frames compared, the text rows of EDK2's
graphics console found, and the hold check over one boot's dumps. Nothing
here starts a process or talks to QEMU: it works on frames and times.

EDK2's graphics console draws 8 x 19 pixel cells; a glyph's pixels lie in
rows 3 to 16 of its cell, so two text rows never touch. The report's rows
are found as the bands of pixel rows where the held frame differs from the
frame before the greeting: the boot manager's lines and the logo are in both.
"""
import struct
import zlib
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

CELL_WIDTH = 8
CELL_HEIGHT = 19
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# A dump begun this soon after a line reached the serial console may have
# been read just before the line was drawn.
SETTLE = 0.03
# The longest stretch of a window the dumps may leave unseen: QMP dumps take
# 4-7 ms (median), up to 0.55 s now and then under load.
MAX_GAP = 1.0
# How far the serial reader may lag the screen: a whole report has come
# in one read 12 ms after a dump showed it (measured under load), and the
# greeting 10 ms after a dump that showed it. The frame before the greeting
# is taken this far before serial had it; aa64 on 2025.02 sets its display's
# mode only 0.40-0.43 s before the greeting (measured, 6 boots at once).
SERIAL_LAG = 0.1
# A held frame on the screen longer than this before the greeting reached
# serial was not drawn by the report.
DRAWN_BEFORE_SERIAL = 0.5
# A text row holds at least this many foreground pixels (a "." has 4).
LEAST_GLYPH_PIXELS = 4


@dataclass(frozen=True)
class Frame:
    width: int
    height: int
    pixels: bytes  # RGB, 3 bytes a pixel, rows top to bottom

    def row(self, y: int) -> bytes:
        return self.pixels[y * self.width * 3:(y + 1) * self.width * 3]

    def pixel(self, x: int, y: int) -> bytes:
        at = (y * self.width + x) * 3
        return self.pixels[at:at + 3]


def read_ppm(data: bytes) -> Frame:
    """A binary PPM (P6, 8 bits a channel), as QEMU's screendump writes it."""
    if data[:2] != b"P6":
        raise ValueError("not a binary PPM (P6)")
    numbers: List[int] = []
    at = 2
    while len(numbers) < 3:
        while at < len(data) and data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        start = at
        while at < len(data) and data[at:at + 1].isdigit():
            at += 1
        if start == at:
            raise ValueError("a PPM header field is not a number")
        numbers.append(int(data[start:at]))
    width, height, most = numbers
    if most != 255:
        raise ValueError("PPM with %d levels, not 255" % most)
    at += 1  # the one blank after the header
    pixels = data[at:at + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("PPM cut short: %d of %d pixel bytes" % (len(pixels), width * height * 3))
    return Frame(width, height, pixels)


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(frame: Frame) -> bytes:
    """The frame as a PNG file: 8-bit RGB, every row unfiltered, compressed whole
    (a text screen's rows repeat: zlib alone keeps it small)."""
    rows = b"".join(b"\0" + frame.row(y) for y in range(frame.height))
    header = struct.pack(">IIBBBBB", frame.width, frame.height, 8, 2, 0, 0, 0)
    return PNG_SIGNATURE + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(rows, 9)) + _chunk(b"IEND", b"")


def read_png(data: bytes) -> Frame:
    """A PNG as png() writes it: 8-bit RGB, not interlaced, every row unfiltered; each chunk's CRC checked."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG")
    at, packed, header = len(PNG_SIGNATURE), b"", b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if crc != zlib.crc32(kind + body) & 0xFFFFFFFF:
            raise ValueError("PNG chunk %s: its CRC does not match" % kind.decode("ascii", "replace"))
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            packed += body
        at += 12 + length
    if len(header) != 13 or header[8:] != bytes((8, 2, 0, 0, 0)):
        raise ValueError("not an 8-bit RGB PNG without interlace")
    width, height = struct.unpack(">II", header[:8])
    raw = zlib.decompress(packed)
    stride = width * 3 + 1
    if len(raw) != stride * height or any(raw[y * stride] for y in range(height)):
        raise ValueError("PNG rows are not %d unfiltered rows of %d pixels" % (height, width))
    return Frame(width, height, b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height)))


def read_frame(data: bytes) -> Frame:
    """A PPM or a PNG, by its first bytes."""
    return read_png(data) if data.startswith(PNG_SIGNATURE) else read_ppm(data)


def crop(frame: Frame, left: int, top: int, right: int, bottom: int) -> Frame:
    """The part from (left, top) to (right, bottom), both included."""
    rows = (frame.pixels[(y * frame.width + left) * 3:(y * frame.width + right + 1) * 3] for y in range(top, bottom + 1))
    return Frame(right - left + 1, bottom - top + 1, b"".join(rows))


def background(frame: Frame) -> bytes:
    """The screen's background: its most common pixel (every fourth one counted)."""
    counts: Dict[bytes, int] = {}
    for y in range(0, frame.height, 4):
        row = frame.row(y)
        for x in range(0, frame.width, 4):
            value = row[x * 3:x * 3 + 3]
            counts[value] = counts.get(value, 0) + 1
    return max(counts, key=lambda value: counts[value])


@dataclass(frozen=True)
class Difference:
    """Where two frames differ: None when they have different sizes."""
    pixels: Optional[int]
    rows: Tuple[int, ...] = ()   # the pixel rows that differ, in order
    box: Optional[Tuple[int, int, int, int]] = None  # left, top, right, bottom

    @property
    def any(self) -> bool:
        return self.pixels is None or self.pixels > 0


def difference(a: Frame, b: Frame) -> Difference:
    if (a.width, a.height) != (b.width, b.height):
        return Difference(None)
    count, rows = 0, []
    left, right = a.width, -1
    for y in range(a.height):
        row_a, row_b = a.row(y), b.row(y)
        if row_a == row_b:
            continue
        rows.append(y)
        for x in range(a.width):
            if row_a[x * 3:x * 3 + 3] != row_b[x * 3:x * 3 + 3]:
                count += 1
                left, right = min(left, x), max(right, x)
    if not rows:
        return Difference(0)
    return Difference(count, tuple(rows), (left, rows[0], right, rows[-1]))


@dataclass(frozen=True)
class Band:
    """A run of pixel rows, and how many foreground pixels it holds."""
    top: int
    bottom: int
    foreground: int

    @property
    def height(self) -> int:
        return self.bottom - self.top + 1


def bands(rows: Sequence[int]) -> List[Tuple[int, int]]:
    """Runs of consecutive row numbers: (first, last) each."""
    runs: List[Tuple[int, int]] = []
    for y in rows:
        if runs and y == runs[-1][1] + 1:
            runs[-1] = (runs[-1][0], y)
        else:
            runs.append((y, y))
    return runs


def foreground(frame: Frame, top: int, bottom: int, shade: bytes) -> int:
    """Pixels between rows top and bottom (included) that are not the background shade."""
    count = 0
    for y in range(top, bottom + 1):
        row = frame.row(y)
        if row == shade * frame.width:
            continue
        count += sum(1 for x in range(frame.width) if row[x * 3:x * 3 + 3] != shade)
    return count


def changed_bands(held: Frame, rows: Sequence[int]) -> List[Band]:
    """The bands of the rows where held differs from another frame, each with held's foreground pixels there."""
    shade = background(held)
    return [Band(top, bottom, foreground(held, top, bottom, shade)) for top, bottom in bands(rows)]


def text_rows(found: Sequence[Band]) -> List[Band]:
    """The bands that are text rows: no taller than a cell, with a glyph's pixels in them."""
    return [band for band in found if band.height <= CELL_HEIGHT and band.foreground >= LEAST_GLYPH_PIXELS]


def text_crop(frame: Frame, margin: int, top: int = 0, bottom: Optional[int] = None) -> Frame:
    """The frame cut to its text rows between rows top and bottom (the
    whole frame by default) and the columns holding their pixels, with
    margin pixels around: a band taller than a cell (a logo) is left out."""
    shade = background(frame)
    last = frame.height - 1 if bottom is None else bottom
    lit = [y for y in range(top, last + 1) if frame.row(y) != shade * frame.width]
    rows = [band for band in (Band(first, end, 1) for first, end in bands(lit)) if band.height <= CELL_HEIGHT]
    if not rows:
        raise ValueError("the frame shows no text row there")
    first, end = rows[0].top, rows[-1].bottom
    columns = [x for x in range(frame.width) if any(frame.pixel(x, y) != shade for y in range(first, end + 1))]
    left, right = max(columns[0] - margin, 0), min(columns[-1] + margin, frame.width - 1)
    above, below = max(first - margin, 0), min(end + margin, frame.height - 1)
    cut = crop(frame, left, above, right, below)
    # The margin is the background's, whatever the rows around hold.
    blank = shade * cut.width
    kept = [blank if y < first or y > end else cut.row(y - above) for y in range(above, below + 1)]
    return Frame(cut.width, cut.height, b"".join(kept))


@dataclass(frozen=True)
class Dump:
    """One screen dump: when its request went out and its answer came (seconds
    from QEMU's start), and the frame it showed, by name (equal frames, one name)."""
    begun: float
    ended: float
    frame: str


@dataclass
class HoldCheck:
    """What one boot's dumps show about the report's frame; passed when failures is empty."""
    failures: List[str] = field(default_factory=list)
    held: Optional[str] = None          # the frame that showed the report
    before: Optional[str] = None        # the last frame before the greeting
    after: Optional[str] = None         # the last frame dumped, once the firmware went on
    window_dumps: int = 0               # dumps wholly between the last line and the key (or its stand-in)
    held_from: Optional[float] = None   # the first dump that showed the held frame began
    changed_at: Optional[float] = None  # the first dump after the last line that did not show it began
    pixels_from_before: Optional[int] = None  # None: another size
    pixels_from_after: Optional[int] = None
    text_rows: List[Band] = field(default_factory=list)

    @property
    def passed(self) -> bool:
        return not self.failures

    @property
    def held_seconds(self) -> Optional[float]:
        """How long the report's frame stayed: its first dump to the first one without it."""
        if self.held_from is None or self.changed_at is None:
            return None
        return round(self.changed_at - self.held_from, 3)


def check_hold(dumps: Sequence[Dump], frame: Callable[[str], Frame], greeting: float, last_line: float,
               until: float, lines: int, held_at_least: Optional[float] = None) -> HoldCheck:
    """Whether the frame showing the report stayed from its last line until
    `until` (the key), then changed; differs from the frame before the
    greeting and from the last one; and shows at least `lines` text rows
    where it differs from the frame before. Without a key, held_at_least:
    the frame stayed that long from when a dump first showed it, since the
    image's wait begins as it draws its line, which serial may have later.
    Times are seconds from QEMU's start: the greeting and the last line as
    they reached the serial console."""
    check = HoldCheck()
    fail = check.failures.append
    start = last_line + SETTLE
    if held_at_least is not None:
        first = next((dump for dump in dumps if dump.begun >= start), None)
        if first is not None:
            until = next(dump.begun for dump in dumps if dump.frame == first.frame) + held_at_least
    window = [dump for dump in dumps if dump.begun >= start and dump.ended <= until]
    check.window_dumps = len(window)
    if not window:
        fail("no dump lies wholly between the report's last line at %.3f s and %.3f s" % (last_line, until))
        return check
    held = window[0].frame
    check.held = held
    seen = [start] + [dump.begun for dump in window] + [until]
    gap = max(b - a for a, b in zip(seen, seen[1:]))
    if gap > MAX_GAP:
        fail("the dumps leave %.3f s of the window unseen (at most %.1f s)" % (gap, MAX_GAP))
    check.held_from = next(dump.begun for dump in dumps if dump.frame == held)
    gone = next((dump for dump in dumps if dump.begun >= start and dump.frame != held), None)
    if gone is None:
        fail("the frame never changed after the report's last line (the last dump began at %.3f s)"
             % dumps[-1].begun)
    else:
        check.changed_at = gone.begun
        if gone.begun <= until:
            fail("the frame changed %.3f s after the report's last line, %.3f s before %.3f s"
                 % (gone.begun - last_line, until - gone.begun, until))
    first_held = next(number for number, dump in enumerate(dumps) if dump.frame == held)
    if dumps[first_held].begun < greeting - DRAWN_BEFORE_SERIAL:
        fail("the held frame was on the screen %.3f s before the greeting reached the serial console: "
             "the report did not change the screen" % (greeting - dumps[first_held].begun))
        return check
    # Before the held frame first showed, and before the greeting by more
    # than the serial reader lags the screen: a dump just before the greeting
    # reached serial may show it already.
    earlier = [dump for dump in dumps[:first_held] if dump.ended < greeting - SERIAL_LAG]
    if not earlier:
        fail("no dump %.1f s before the greeting" % SERIAL_LAG)
        return check
    check.before = earlier[-1].frame
    check.after = dumps[-1].frame
    held_frame = frame(held)
    from_before = difference(held_frame, frame(check.before))
    check.pixels_from_before = from_before.pixels
    if check.after == held:
        fail("the last frame dumped, after %.3f s, is still the held one" % until)
    else:
        check.pixels_from_after = difference(held_frame, frame(check.after)).pixels
    if from_before.pixels is None:
        fail("the frame before the greeting has another size: its text rows cannot be compared")
        return check
    check.text_rows = text_rows(changed_bands(held_frame, from_before.rows))
    report = check.text_rows[-lines:]
    steps = [b.top - a.top for a, b in zip(report, report[1:])]
    if len(report) < lines:
        fail("%d text rows with foreground where the held frame differs from the one before the greeting; "
             "the report has %d lines" % (len(check.text_rows), lines))
    elif any(abs(step - CELL_HEIGHT) > 1 for step in steps):
        fail("the last %d text rows, for the report's %d lines, are not one cell (%d px) apart: their tops "
             "are %s" % (lines, lines, CELL_HEIGHT, ", ".join(str(band.top) for band in report)))
    return check
    check.before = earlier[-1].frame
    check.after = dumps[-1].frame
    held_frame = frame(held)
    from_before = difference(held_frame, frame(check.before))
    check.pixels_from_before = from_before.pixels
    if not from_before.any:
        fail("the held frame is the frame before the greeting")
    if check.after == held:
        fail("the last frame dumped, after %.3f s, is still the held one" % until)
    else:
        check.pixels_from_after = difference(held_frame, frame(check.after)).pixels
    if from_before.pixels is None:
        fail("the frame before the greeting has another size: its text rows cannot be compared")
        return check
    check.text_rows = text_rows(changed_bands(held_frame, from_before.rows))
    if len(check.text_rows) < lines:
        fail("%d text rows with foreground where the held frame differs from the one before the greeting; "
             "the report has %d lines" % (len(check.text_rows), lines))
    return check
