"""Where each EDK2 generation's firmware files are on this host, and the
generation as a boot takes it: its files there, or its Secure Boot ones.

The host's own generation (the one whose Debian suite is the host's release)
is the system's installed packages, under "/". Every other generation is
fetched by tools/fetch_firmware.py into a cache outside the clone and
extracted there, so that every clone of the project shares it:

  $BOOTREPORT_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/bootreport)
    edk2-<generation>/root/      the packages' files, as dpkg-deb -x left them
    edk2-<generation>/debs/      the packages themselves, kept to check the tree against
    edk2-<generation>/manifest   each file's size and MD5 (from its package's md5sums and
                                 contents) and its mtime when it was last hashed; each
                                 link's target (JSON)
    edk2-<generation>/versions   "<package> <version>" per line, written last: the mark
                                 that the tree and its manifest are whole
"""
import dataclasses
import json
import os
import stat
from pathlib import Path
from typing import Dict, Mapping, Optional, TypedDict, Union

from qemurun import machines

CACHE_VARIABLE = "BOOTREPORT_CACHE"
FETCH_COMMAND = "tools/fetch_firmware.py"
OS_RELEASE = Path("/etc/os-release")
MANIFEST = "manifest"
REPAIR = "Fetch it again with %s: it checks the cache and repairs it." % FETCH_COMMAND


class FirmwareMissing(Exception):
    """A generation's firmware is neither installed nor fetched."""


class ManifestEntry(TypedDict, total=False):
    """One path of the tree: a file's size, MD5 and its mtime when it was
    last hashed, or a link's target."""
    size: int
    md5: str
    mtime_ns: int
    link: str


Manifest = Dict[str, ManifestEntry]


def cache_root(environ: Mapping[str, str] = os.environ) -> Path:
    if environ.get(CACHE_VARIABLE):
        return Path(environ[CACHE_VARIABLE])
    base = environ.get("XDG_CACHE_HOME") or str(Path(environ.get("HOME") or Path.home()) / ".cache")
    return Path(base) / "bootreport"


def generation_dir(generation: str, environ: Mapping[str, str] = os.environ) -> Path:
    return cache_root(environ) / ("edk2-" + generation)


def host_codename(os_release: Union[str, Path] = OS_RELEASE) -> str:
    """VERSION_CODENAME of the host's release; "" when it names none."""
    try:
        text = Path(os_release).read_text()
    except FileNotFoundError:
        return ""
    for line in text.splitlines():
        name, _, value = line.partition("=")
        if name.strip() == "VERSION_CODENAME":
            return value.strip().strip("\"'")
    return ""


def suites(directory: Path = machines.DESCRIPTION_DIR) -> Dict[str, str]:
    """Each generation's Debian suite, from machines/edk2.mk."""
    return machines.generation_suites(directory)


def host_generation(generation_suites: Optional[Mapping[str, str]] = None,
                    codename: Optional[str] = None) -> Optional[str]:
    """The generation the system's own packages provide, or None."""
    generation_suites = suites() if generation_suites is None else generation_suites
    codename = host_codename() if codename is None else codename
    for generation, suite in generation_suites.items():
        if suite == codename:
            return generation
    return None


def read_versions(path: Union[str, Path]) -> Dict[str, str]:
    """{package: version} from a versions file; {} when there is none."""
    try:
        text = Path(path).read_text()
    except FileNotFoundError:
        return {}
    versions = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2:
            versions[words[0]] = words[1]
    return versions


def fetched_versions(generation: str, environ: Mapping[str, str] = os.environ) -> Dict[str, str]:
    return read_versions(generation_dir(generation, environ) / "versions")


def read_manifest(directory: Path) -> Optional[Manifest]:
    """{path under root/: entry} from the cache's manifest; None when it has
    none, or one that is not a manifest."""
    try:
        manifest = json.loads((Path(directory) / MANIFEST).read_text())
    except (FileNotFoundError, ValueError):
        return None
    return manifest if isinstance(manifest, dict) else None


def entry_damage(root: Path, path: str, entry: ManifestEntry) -> Optional[str]:
    """What a stat shows wrong with one file or link of the tree, or None:
    missing, no longer a link to its target, or of another size."""
    try:
        found = os.lstat(Path(root) / path)
    except FileNotFoundError:
        return "%s is missing" % path
    if "link" in entry:
        if not stat.S_ISLNK(found.st_mode) or os.readlink(Path(root) / path) != entry["link"]:
            return "%s is no longer a link to %s" % (path, entry["link"])
        return None
    if not stat.S_ISREG(found.st_mode):
        return "%s is no longer a file" % path
    if found.st_size != entry["size"]:
        return "%s is %d bytes, its package's is %d" % (path, found.st_size, entry["size"])
    return None


def file_damage(root: Path, manifest: Manifest, path: str) -> Optional[str]:
    """entry_damage of a path and of each link on the way to its file."""
    for _ in range(8):
        entry = manifest.get(path)
        if entry is None:
            return None
        damage = entry_damage(root, path, entry)
        if damage or "link" not in entry:
            return damage
        path = os.path.normpath(os.path.join(os.path.dirname(path), entry["link"]))
    return None


def generation_root(generation: str, environ: Mapping[str, str] = os.environ,
                    generation_suites: Optional[Mapping[str, str]] = None, codename: Optional[str] = None) -> Path:
    """The directory the generation's package paths are relative to."""
    generation_suites = suites() if generation_suites is None else generation_suites
    if generation not in generation_suites:
        raise FirmwareMissing("EDK2 %s is not a generation in machines/edk2.mk (it has %s)"
                              % (generation, ", ".join(generation_suites)))
    if generation == host_generation(generation_suites, codename):
        return Path("/")
    directory = generation_dir(generation, environ)
    if not fetched_versions(generation, environ) and (directory / "root").exists():
        raise FirmwareMissing("EDK2 %s: its cache in %s is incomplete (a fetch stopped before it ended). %s"
                              % (generation, directory, REPAIR))
    if not fetched_versions(generation, environ):
        raise FirmwareMissing(
            "EDK2 %s (Debian %s's firmware packages) could not be found: it is not fetched into %s. "
            "Fetch it with %s (it needs Debian's package mirror once; make and make test run it too)."
            % (generation, generation_suites[generation], directory, FETCH_COMMAND))
    if read_manifest(directory) is None:
        raise FirmwareMissing("EDK2 %s: its cache in %s is incomplete: it has no manifest. %s"
                              % (generation, directory, REPAIR))
    return directory / "root"


def firmware_file(generation: str, path_in_package: str, environ: Mapping[str, str] = os.environ,
                  generation_suites: Optional[Mapping[str, str]] = None, codename: Optional[str] = None) -> Path:
    """The file a package installs at path_in_package, for that generation."""
    root = generation_root(generation, environ, generation_suites, codename)
    path = root / str(path_in_package).lstrip("/")
    if root == Path("/"):
        if not path.is_file():
            raise FirmwareMissing("EDK2 %s: %s is not installed (tools/setup-deps.sh installs the "
                                  "system's firmware packages)" % (generation, path_in_package))
        return path
    directory = root.parent
    damage = file_damage(root, read_manifest(directory) or {}, str(path_in_package).lstrip("/"))
    if damage:
        raise FirmwareMissing("EDK2 %s: its cache in %s is damaged: %s. %s" % (generation, directory, damage, REPAIR))
    if not path.is_file():
        raise FirmwareMissing("EDK2 %s: no %s in the fetched packages under %s"
                              % (generation, path_in_package, root))
    # A link out of the tree would boot the system's generation under this one's name.
    if root.resolve() not in path.resolve().parents:
        raise FirmwareMissing("EDK2 %s: %s under %s links out of the fetched tree, to %s"
                              % (generation, path_in_package, root, path.resolve()))
    return path


def installed(generation: machines.Generation) -> machines.Generation:
    """The generation with its firmware files where this host has them: the
    system's for its own generation, the fetched cache's for another."""
    files = {name: str(firmware_file(generation.name, getattr(generation, name)))
             for name in ("code", "vars", "secure_boot_code", "secure_boot_vars", "strict_nx_code")
             if getattr(generation, name)}
    return dataclasses.replace(generation, **files)


def secure_boot(generation: machines.Generation, vars_file: Optional[str], strict_nx: bool) -> machines.Generation:
    """The generation as a Secure Boot build runs it: its Secure Boot code
    (or its strict-NX build of it) and their options, on the vars file with
    enrolled keys (or, none given, on the empty vars: Secure Boot off)."""
    return dataclasses.replace(generation, code=generation.strict_nx_code if strict_nx else generation.secure_boot_code,
                               vars=vars_file or generation.secure_boot_vars,
                               machine_options=generation.secure_boot_machine_options,
                               qemu_args=generation.secure_boot_qemu_args)
