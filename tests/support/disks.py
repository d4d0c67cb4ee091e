"""The disk of make disk (tools/make-disk.sh: GPT, one EFI system partition
holding each image as \\EFI\\BOOT\\<removable>, or at a path of its own),
written and read back."""
import os
import subprocess
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from support import project

# mtools refuses a FAT whose geometry it would not have chosen itself.
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def disk_files(build: Optional[Path] = None, edition: str = "classic") -> List[Tuple[str, str]]:
    """Every machine's removable-media name and built image of that edition:
    the one disk from which each firmware must pick its own."""
    return [(m.removable, str(project.image_file(m, build=build, edition=edition))) for m in project.machines().values()]


def make_disk(out: str, files: List[Tuple[str, str]]) -> bytes:
    """Writes the disk with each (name, image) in \\EFI\\BOOT, or at the
    path a name with a leading / gives; its bytes."""
    os.makedirs(os.path.dirname(out), exist_ok=True)
    command = [str(project.MAKE_DISK), out] + ["%s=%s" % item for item in files]
    print("$ " + " ".join(command))
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def partition(disk: str, number: int = 1) -> Dict[str, str]:
    """sgdisk's fields of one partition ("First sector", "Partition unique GUID", ...);
    none for a partition the disk does not have."""
    info = subprocess.run(["sgdisk", "-i", str(number), disk], stdout=subprocess.PIPE, text=True, check=True).stdout
    return dict((name, value.strip()) for name, value in
                (line.split(": ", 1) for line in info.splitlines() if ": " in line))


def file_system(disk: str) -> str:
    """The first partition's FAT as mtools names it: the disk at the partition's offset."""
    return "%s@@%d" % (disk, int(partition(disk)["First sector"].split()[0]) * 512)


def esp_file(disk: str, path: str) -> bytes:
    """The file at path (/EFI/BOOT/BOOTX64.EFI) as the disk's partition holds it."""
    return subprocess.run(["mcopy", "-n", "-i", file_system(disk), "::" + path, "-"],
                          stdout=subprocess.PIPE, check=True, env=MTOOLS_ENV).stdout


def boot_file(disk: str, name: str) -> bytes:
    """\\EFI\\BOOT\\<name> as the disk holds it."""
    return esp_file(disk, "/EFI/BOOT/" + name)


def listing(disk: str) -> List[str]:
    """Every folder and file on the disk's partition, each as a path from its root."""
    out = subprocess.run(["mdir", "-/", "-b", "-i", file_system(disk), "::/"], stdout=subprocess.PIPE, text=True,
                         check=True, env=MTOOLS_ENV).stdout
    return sorted(line[len("::"):] for line in out.splitlines() if line.startswith("::/"))
