"""Screen dumps while QEMU runs: QMP's screendump every few milliseconds on
a monitor of their own (the stall guard's and the key's are not held up),
each frame kept once in a folder, and the times of every dump for
frames.check_hold to read. PPM, QEMU's own format: a dump takes 4-7 ms
(median) under TCG, where PNG takes 27 ms and slows the boot."""
import hashlib
import os
import statistics
import threading
import time
from typing import Dict, List, Optional, Tuple

from . import qemu
from .frames import Dump

FRAME_NAME = "frame-%04d.ppm"
# Where QEMU writes each dump before the driver keeps it under its frame's name or drops it.
SCRATCH_NAME = ".dump.ppm"
DUMP_TIMEOUT = 5.0


def stale_frames(folder: str) -> List[str]:
    """An earlier run's frames in the folder, which a new run replaces."""
    return sorted(name for name in os.listdir(folder) if name.startswith("frame-") and name.endswith(".ppm"))


class FrameNames:
    """One name per different frame, in the order they first showed; the
    dump just before is compared whole first, since most dumps repeat it."""

    def __init__(self) -> None:
        self.by_digest: Dict[str, str] = {}
        self.last = b""
        self.last_name = ""

    def name(self, data: bytes) -> Tuple[str, bool]:
        """The frame's name, and whether it is the first dump showing it."""
        if data == self.last:
            return self.last_name, False
        digest = hashlib.sha256(data).hexdigest()
        name = self.by_digest.get(digest)
        new = name is None
        if name is None:
            name = self.by_digest[digest] = FRAME_NAME % len(self.by_digest)
        self.last, self.last_name = data, name
        return name, new


class ScreenDumps:
    """A thread that dumps the screen through its own monitor every `every`
    seconds until stopped; dumps holds them in order, each naming its frame
    (the same picture, the same name), and failed counts those that failed
    once dumping had begun."""

    def __init__(self, monitor_path: str, folder: str, every: float, started: float) -> None:
        self.monitor = qemu.Monitor(monitor_path)
        self.folder = folder
        self.every = every
        self.started = started
        self.dumps: List[Dump] = []
        self.names = FrameNames()
        self.failed = 0
        self.first_error: Optional[str] = None
        self._stop = threading.Event()
        for name in stale_frames(folder):
            os.unlink(os.path.join(folder, name))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        scratch = os.path.join(self.folder, SCRATCH_NAME)
        while not self._stop.is_set():
            begun = time.monotonic()
            try:
                self.monitor.command("screendump", {"filename": scratch}, timeout=DUMP_TIMEOUT)
                ended = time.monotonic()
                with open(scratch, "rb") as f:
                    data = f.read()
            except (qemu.MonitorError, OSError) as e:
                # Until QEMU listens there is nothing to dump; a failure after
                # the first dump is counted (QEMU ended, or its display went away).
                if self.dumps:
                    self.failed += 1
                    self.first_error = self.first_error or str(e)
                self.monitor.close()
                self._stop.wait(self.every)
                continue
            name, new = self.names.name(data)
            if new:
                os.replace(scratch, os.path.join(self.folder, name))
            self.dumps.append(Dump(round(begun - self.started, 4), round(ended - self.started, 4), name))
            self._stop.wait(max(0.0, self.every - (time.monotonic() - begun)))
        self.monitor.close()
        try:
            os.unlink(scratch)
        except OSError:
            pass

    def stop(self) -> None:
        self._stop.set()
        self.thread.join(DUMP_TIMEOUT + 1)

    def summary(self) -> Dict[str, object]:
        """The JSON's screen_dumps: the folder, the interval, each dump as
        [begun, ended, frame], and what the dumps cost."""
        took = [dump.ended - dump.begun for dump in self.dumps]
        return {
            "folder": os.path.abspath(self.folder), "every": self.every, "frames": len(self.names.by_digest),
            "failed": self.failed, "first_error": self.first_error,
            "dump_seconds": {"median": round(statistics.median(took), 4), "max": round(max(took), 4)} if took else None,
            "dumps": [[dump.begun, dump.ended, dump.frame] for dump in self.dumps],
        }


def dumps_from_json(summary: Dict[str, object]) -> List[Dump]:
    """The dumps of a result's screen_dumps, as ScreenDumps took them."""
    rows = summary.get("dumps")
    if not isinstance(rows, list):
        raise ValueError("screen_dumps holds no dumps")
    return [Dump(float(begun), float(ended), str(frame)) for begun, ended, frame in rows]


def describe(summary: Dict[str, object]) -> str:
    """The driver's line about a run's dumps."""
    dumps, took = summary.get("dumps"), summary.get("dump_seconds")
    cost = ""
    if isinstance(took, dict):
        cost = " (%.1f ms median, %.0f ms at most)" % (took["median"] * 1000, took["max"] * 1000)
    refused = ""
    if summary.get("failed"):
        refused = "; %s failed, the first: %s" % (summary["failed"], summary.get("first_error"))
    return "%d screen dumps%s, %s different frames in %s%s" % (
        len(dumps) if isinstance(dumps, list) else 0, cost, summary.get("frames"), summary.get("folder"), refused)
