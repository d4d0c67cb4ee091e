"""The person at the terminal, for --wait: the report shown as soon as the
image holds it, and the keys typed here passed on to the serial console,
one at a time (no Enter needed) and not echoed, so that one ends the hold."""
import os
import select
import sys
import termios
import tty
from types import TracebackType
from typing import Any, List, Optional, Type


class Keys:
    """Keys from standard input while the run lasts, when it is a terminal;
    nothing otherwise. The terminal is given back as it was on leaving."""

    def __init__(self, wanted: bool) -> None:
        self.fd = sys.stdin.fileno() if wanted and sys.stdin.isatty() else None
        self.saved: Optional[List[Any]] = None  # termios' attribute list

    def __enter__(self) -> "Keys":
        if self.fd is not None:
            self.saved = termios.tcgetattr(self.fd)
            # Ctrl-C still interrupts the driver.
            tty.setcbreak(self.fd)
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        if self.fd is not None and self.saved is not None:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)

    @property
    def live(self) -> bool:
        return self.fd is not None

    def drop_typed(self) -> None:
        """Forget what was typed before now: as the image drops keys typed
        before its line, so that an early key does not end the hold."""
        if self.fd is not None:
            termios.tcflush(self.fd, termios.TCIFLUSH)

    def typed(self) -> bytes:
        """What was typed since the last call, without waiting."""
        if self.fd is None:
            return b""
        ready, _, _ = select.select([self.fd], [], [], 0)
        return os.read(self.fd, 64) if ready else b""
