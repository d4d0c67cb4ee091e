"""The NX image's hold as a boot through the driver must show it: where the
boot manager started the NX image, its hold line right after the report's
last line, the driver's key, and the firmware going on after it; everywhere
else (the classic image, a shell's run) no hold at all."""
from typing import Any, Dict, Optional

from qemurun import edk2


def hold_problem(run: Dict[str, Any], console: str, holds: bool) -> Optional[str]:
    """What is wrong with a run's hold (its JSON run and the boot's cleaned
    console), or None; holds: whether the image must hold there."""
    if not holds:
        if run["held"] or edk2.HOLD_LINE in console:
            return "the image held its report (\"%s\") where it must not" % edk2.HOLD_LINE
        return None
    if not run["held"]:
        return "the NX image did not hold its report: no \"%s\" after it" % edk2.HOLD_LINE
    if run["seconds_to_key"] is None:
        return "the driver sent no key for the hold"
    lines = console.split("\n")
    last = max(at for at, line in enumerate(lines) if line == run["report"][-1])
    if lines[last + 1:last + 2] != [edk2.HOLD_LINE]:
        return "the line after the report's last is %r, not the hold line" % (lines[last + 1:last + 2] or ["nothing"])
    if not console[console.index(edk2.HOLD_LINE) + len(edk2.HOLD_LINE):].strip():
        return "the firmware wrote nothing after the hold: it did not go on after the key"
    return None
