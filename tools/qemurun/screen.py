"""The screen a serial terminal shows, from what EDK2's terminal writes: shim's
and MokManager's dialogs and menus are drawn with cursor positions
(ESC [ row ; col H), colours (ESC [ n m) and clears (ESC [ 2 J), not lines.
Only their words are read: each row's items (runs of words one space apart)
and whether an item is drawn highlighted (black, where the rest is blue).
The frame around them differs by firmware (CP437 bytes, UTF-8 or ASCII) and
is never read."""
import re
from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional, Tuple

# What the terminal writes: an escape sequence, a line end or a backspace, or a run of text.
TOKEN = re.compile(r"\x1b\[([0-9;=?]*)([ -/]*[@-~])|\x1b[@-_]?|\r|\n|\x08|[^\x1b\r\n\x08]+")
FOREGROUND, BACKGROUND = 37, 40
# MokManager draws the chosen item black on white's ground, the others on blue.
HIGHLIGHT_BACKGROUND = 40
# An item is words (each holding a letter or digit) one space apart; a frame
# character, two spaces or the row's end ends it.
WORD = re.compile(r"\S*[A-Za-z0-9]\S*")


# An escape sequence the console has only begun to write.
UNFINISHED_ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*[ -/]*)?$")


@dataclass(frozen=True)
class Item:
    text: str
    row: int
    column: int
    highlighted: bool
    written: int           # the mark in force when its first-written cell was written


class Screen:
    """The terminal's cells as the text fed so far left them, each with the
    mark (mark()) that was current when it was written."""

    def __init__(self) -> None:
        self.cells: Dict[Tuple[int, int], Tuple[str, int, int]] = {}
        self.row, self.column = 1, 1
        self.background = BACKGROUND
        self.stamp = 0
        # The start of an escape sequence whose rest has not come yet.
        self.pending = ""

    def mark(self) -> int:
        """A new mark: cells written from now on carry it."""
        self.stamp += 1
        return self.stamp

    def feed(self, text: str) -> None:
        text = self.pending + text
        unfinished = UNFINISHED_ESCAPE.search(text)
        self.pending = unfinished.group(0) if unfinished else ""
        if unfinished:
            text = text[:unfinished.start()]
        for found in TOKEN.finditer(text):
            token = found.group(0)
            if token.startswith("\x1b["):
                self._escape(found.group(1), found.group(2))
            elif token == "\r":
                self.column = 1
            elif token == "\n":
                self.row += 1
            elif token == "\x08":
                self.column = max(1, self.column - 1)
            elif not token.startswith("\x1b"):
                for char in token:
                    self.cells[(self.row, self.column)] = (char, self.background, self.stamp)
                    self.column += 1

    def _escape(self, parameters: str, final: str) -> None:
        if final in ("H", "f"):
            numbers = [int(part) if part.isdigit() else 1 for part in (parameters or "1;1").split(";")]
            self.row, self.column = numbers[0], numbers[1] if len(numbers) > 1 else 1
        elif final == "J":
            self.cells.clear()
        elif final == "m":
            for part in (parameters or "0").split(";"):
                number = int(part) if part.isdigit() else 0
                if number == 0:
                    self.background = BACKGROUND
                elif 40 <= number <= 47:
                    self.background = number

    def row_text(self, row: int) -> str:
        columns = [column for r, column in self.cells if r == row]
        if not columns:
            return ""
        return "".join(self.cells.get((row, column), (" ", 0, 0))[0] for column in range(1, max(columns) + 1))

    def rows(self) -> List[int]:
        return sorted({row for row, _ in self.cells})

    def items(self) -> Iterator[Item]:
        """Every item on the screen, row by row."""
        for row in self.rows():
            text = self.row_text(row)
            for start, end in item_spans(text):
                cells = [self.cells.get((row, column + 1)) for column in range(start, end)]
                highlighted = all(cell is not None and cell[1] == HIGHLIGHT_BACKGROUND for cell in cells)
                yield Item(text[start:end], row, start + 1, highlighted, min(cell[2] if cell else 0 for cell in cells))

    def item(self, text: str) -> Optional[Item]:
        """The item that reads text exactly, the lowest on the screen if it shows twice."""
        found = [item for item in self.items() if item.text == text]
        return found[-1] if found else None

    def highlighted_since(self, stamp: int) -> List[Item]:
        """The items drawn highlighted since that mark: a menu's choice as
        its last drawing shows it (the rest of the screen is blue)."""
        return [item for item in self.items() if item.highlighted and item.written >= stamp]

    def shows(self, words: str) -> bool:
        return any(words in self.row_text(row) for row in self.rows())


def item_spans(text: str) -> List[Tuple[int, int]]:
    """(start, end) of each run of words one space apart in a row's text."""
    spans: List[Tuple[int, int]] = []
    for word in WORD.finditer(text):
        if spans and word.start() == spans[-1][1] + 1 and text[spans[-1][1]] == " ":
            spans[-1] = (spans[-1][0], word.end())
        else:
            spans.append((word.start(), word.end()))
    return spans
