"""Debian's signed shim and its MokManager on the serial console, as
measured with shim 16.1 on OVMF and AAVMF (2022.11, 2025.02, strict NX):
what shim prints, its refusal, and the screens that wait for a key, each
told apart by its words and answered with one key.

A refusal (an image shim cannot verify) is an ERROR dialog, "Verification
failed: (0x1A) Security Violation" over an OK button, that waits for Enter
or ESC; after Security Violation (not after Unsupported) shim starts MokManager,
whose countdown ("Press any key to perform MOK management", "Booting in 10
seconds") any key stops, and whose menu ("Perform MOK management":
"Continue boot", "Enroll key from disk", "Enroll hash from disk") takes Down
and Enter; "Continue boot" tries the image again (the same dialog), and
then shim returns the failure to the firmware, whose boot manager says
"failed to start ...". Enrolling a key from the disk walks "Select Key" (a
volume, then a file on it), "[Enroll MOK]" ("View key 0", "Continue") and
"Enroll the key(s)?" ("No", "Yes"); the menu then starts with "Reboot",
and the firmware resets. Nothing here waits out a countdown.
"""
import os
import re
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

from .screen import Screen

# shim's refusal of an image, as its dialog words it: the status in hex, then by name.
REFUSAL = re.compile(r"Verification failed: \((0x[0-9A-Fa-f]+)\) ([A-Za-z]+(?: [A-Za-z]+)*)")
# What shim prints on the console besides its dialogs (measured): the
# section check the classic image fails, and the failure it hands on.
MESSAGES = re.compile(r"Section \d+ is inside image headers|Section \d+ has negative size|Malformed section header"
                      r"|Failed to load image: [A-Za-z]+(?: [A-Za-z]+)*"
                      r"|start_image\(\) returned [A-Za-z]+(?: [A-Za-z]+)*|" + REFUSAL.pattern)
ENTER, DOWN = "\r", "\x1b[B"
# The certificate MokManager enrolls from the disk, at its root: make disk SHIM=1 writes it there.
MOK_CERTIFICATE = "mok.der"
KEY_NAMES = {ENTER: "Enter", DOWN: "Down"}
# A screen is answered once the console has been quiet this long after it:
# each is drawn in one burst (and the countdown redraws once a second).
SETTLE_SECONDS = 0.25
# A menu whose choice is not drawn yet is waited for; quiet this long, it never will be.
PATIENCE_SECONDS = 3.0
# Down presses allowed on one screen before the walk gives up on its choice.
MOST_DOWNS = 12

# Each screen by the words that show it is the one drawn last.
SCREENS = (
    ("error dialog", "Verification failed: ("),
    ("countdown", "Press any key to perform MOK management"),
    ("menu", "Perform MOK management"),
    ("select key", "Select Key"),
    ("enroll", "[Enroll MOK]"),
    ("confirm", "Enroll the key(s)?"),
)


def mok_manager_name(package_file: str) -> str:
    """MokManager's name beside shim, where shim looks for it: its package's
    file name without ".signed" (mmx64.efi)."""
    name = os.path.basename(package_file)
    return name[:-len(".signed")] if name.endswith(".signed") else name


def refusal(text: str) -> Optional[str]:
    """shim's words when it refused the image ("Verification failed: (0x1A) Security Violation"), else None."""
    found = REFUSAL.search(text)
    return found.group(0) if found else None


def messages(text: str) -> List[str]:
    """What shim printed, in order: its refusals and the lines around them."""
    return [found.group(0) for found in MESSAGES.finditer(text)]


def latest_screen(text: str) -> Optional[Tuple[str, int]]:
    """The screen whose words come last in text, and where they start."""
    found = [(text.rfind(words), name) for name, words in SCREENS if words in text]
    if not found:
        return None
    at, name = max(found)
    return name, at


@dataclass
class Answer:
    """One key sent to a screen."""
    screen: str
    key: str               # "Enter" or "Down"
    choice: Optional[str]  # the item it chose or moves towards
    seconds: float         # into the boot
    at: int                # the console's length (characters) when it went


@dataclass
class Walk:
    """Answers shim's and MokManager's screens as they come: Continue boot,
    or (enroll, a file's name on the boot drive) Enroll key from disk,
    that file, Continue, Yes, Reboot. A menu's choice is read from what the
    console drew after the last key: the item drawn highlighted then."""
    enroll: Optional[str] = None
    answers: List[Answer] = field(default_factory=list)
    problem: Optional[str] = None
    # Where in the console the key that reboots was sent: the next boot's output follows.
    reboot_at: Optional[int] = None
    screen: Screen = field(default_factory=Screen)
    fed: int = 0
    key_at: int = 0            # the console's length when the last key went
    key_mark: int = 0          # the screen's mark from then on
    current: Optional[str] = None
    choice: Optional[str] = None  # the item the current key chooses or moves towards
    unanswered: bool = False   # the current screen still waits for its Enter
    downs: int = 0
    enrolled: bool = False
    volume_chosen: bool = False

    def next_key(self, raw: str, quiet: float, seconds: float) -> Optional[str]:
        """The key to send now, or None: raw is the whole console so far,
        quiet how long it has been silent."""
        self.screen.feed(raw[self.fed:])
        self.fed = len(raw)
        if self.problem or len(raw) == self.key_at or quiet < SETTLE_SECONDS:
            return None
        latest = latest_screen(raw[self.key_at:])
        if latest is not None and (latest[0] != self.current or not self.unanswered or self.answers[-1].key != "Down"):
            self.current, self.unanswered, self.downs = latest[0], True, 0
        if not self.unanswered or self.current is None:
            return None
        key = self._choose(self.current, quiet)
        if key is not None:
            self.unanswered = key == DOWN
            self.key_at = len(raw)
            self.key_mark = self.screen.mark()
            self.answers.append(Answer(self.current, KEY_NAMES[key], self.choice, round(seconds, 2), len(raw)))
        return key

    def _choose(self, screen: str, quiet: float) -> Optional[str]:
        """The key for the screen as drawn; None while its choice is not drawn yet."""
        self.choice = None
        if screen in ("error dialog", "countdown"):
            return ENTER
        target = self._target(screen)
        if target is None:
            self.volume_chosen = True
            return ENTER
        self.choice = target
        drawn = self.screen.highlighted_since(self.key_mark)
        if self.screen.item(target) is None or not drawn:
            if quiet >= PATIENCE_SECONDS:
                shown = ", ".join(i.text for i in self.screen.items() if i.row > 1)
                self.problem = "MokManager's %s shows no %r%s (it shows %s)" % (
                    screen, target, "" if self.screen.item(target) is None else " highlighted", shown)
            return None
        if target not in [item.text for item in drawn]:
            if self.downs >= MOST_DOWNS:
                self.problem = "MokManager's %s: %r not highlighted after %d Down keys" % (screen, target, self.downs)
                return None
            self.downs += 1
            return DOWN
        if screen == "confirm":
            self.enrolled = True
        if target == "Reboot":
            self.reboot_at = self.fed
        return ENTER

    def _target(self, screen: str) -> Optional[str]:
        """The item to choose on a screen; None: the highlighted one (the volume to look in)."""
        if screen == "menu":
            if self.enroll is None or self.reboot_at is not None:
                return "Continue boot"
            return "Reboot" if self.enrolled else "Enroll key from disk"
        if screen == "select key" and not self.volume_chosen:
            return None
        if screen == "select key":
            return self.enroll
        return {"enroll": "Continue", "confirm": "Yes"}.get(screen)
