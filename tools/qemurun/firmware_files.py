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
    shim-<architecture>/         the same for Debian 12's signed shim and MokManager of one
                                 Debian architecture (amd64, arm64, i386), fetched on any host
"""
import dataclasses
import json
import os
import stat
from pathlib import Path
from typing import Any, Dict, Mapping, Optional, Tuple, TypedDict, Union

from qemurun import machines

CACHE_VARIABLE = "BOOTREPORT_CACHE"
FETCH_COMMAND = "tools/fetch_firmware.py"
OS_RELEASE = Path("/etc/os-release")
MANIFEST = "manifest"
REPAIR = "Fetch it again with %s: it checks the cache and repairs it." % FETCH_COMMAND
# Debian 12's shim-signed 16.1, Microsoft-signed, is the shim measured with
# every generation here: it is fetched from bookworm whatever the host runs.
SHIM_SUITE = "bookworm"
SHIM_RELEASE = "Debian 12"
SHIM_FETCH_COMMAND = FETCH_COMMAND + " --shim"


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


def shim_dir(architecture: str, environ: Mapping[str, str] = os.environ) -> Path:
    """The cache of the signed shim packages of one Debian architecture."""
    return cache_root(environ) / ("shim-" + architecture)


def shim_packages(architecture: str) -> Tuple[str, ...]:
    """Debian's packages of the signed shim and of its MokManager (and fallback)."""
    return ("shim-signed", "shim-helpers-%s-signed" % architecture)


def shim_what(architecture: str) -> str:
    return "%s's signed shim for %s" % (SHIM_RELEASE, architecture)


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
    return fetched_root(generation_dir(generation, environ), "EDK2 %s" % generation,
                        "EDK2 %s (Debian %s's firmware packages)" % (generation, generation_suites[generation]),
                        FETCH_COMMAND, "make and make test run it too")


def fetched_root(directory: Path, what: str, packages: str, command: str, who_fetches: str) -> Path:
    """directory's extracted tree, once a fetch has marked it whole and left its manifest."""
    if not read_versions(directory / "versions") and (directory / "root").exists():
        raise FirmwareMissing("%s: its cache in %s is incomplete (a fetch stopped before it ended). %s"
                              % (what, directory, REPAIR.replace(FETCH_COMMAND, command)))
    if not read_versions(directory / "versions"):
        raise FirmwareMissing(
            "%s could not be found: it is not fetched into %s. "
            "Fetch it with %s (it needs Debian's package mirror once; %s)." % (packages, directory, command, who_fetches))
    if read_manifest(directory) is None:
        raise FirmwareMissing("%s: its cache in %s is incomplete: it has no manifest. %s"
                              % (what, directory, REPAIR.replace(FETCH_COMMAND, command)))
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
    return fetched_file(root, "EDK2 %s" % generation, path_in_package, FETCH_COMMAND)


def shim_file(architecture: str, path_in_package: str, environ: Mapping[str, str] = os.environ) -> Path:
    """A file of Debian 12's signed shim packages for that Debian architecture,
    from the cache: never from the system, where shim-signed would pull in GRUB."""
    what = shim_what(architecture)
    root = fetched_root(shim_dir(architecture, environ), what,
                        "%s (%s)" % (what, ", ".join(shim_packages(architecture))), SHIM_FETCH_COMMAND,
                        "make test and make disk SHIM=1 run it too")
    return fetched_file(root, what, path_in_package, SHIM_FETCH_COMMAND)


def fetched_file(root: Path, what: str, path_in_package: str, command: str) -> Path:
    """path_in_package in a fetched tree, checked against its manifest by a stat."""
    path = root / str(path_in_package).lstrip("/")
    directory = root.parent
    damage = file_damage(root, read_manifest(directory) or {}, str(path_in_package).lstrip("/"))
    if damage:
        raise FirmwareMissing("%s: its cache in %s is damaged: %s. %s"
                              % (what, directory, damage, REPAIR.replace(FETCH_COMMAND, command)))
    if not path.is_file():
        raise FirmwareMissing("%s: no %s in the fetched packages under %s" % (what, path_in_package, root))
    # A link out of the tree would boot the system's generation under this one's name.
    if root.resolve() not in path.resolve().parents:
        raise FirmwareMissing("%s: %s under %s links out of the fetched tree, to %s"
                              % (what, path_in_package, root, path.resolve()))
    return path


def installed(generation: machines.Generation) -> machines.Generation:
    """The generation with its firmware files where this host has them: the
    system's for its own generation, the fetched cache's for another."""
    # Any: a replace() by name takes no narrower mapping of its fields.
    files: Dict[str, Any] = {name: str(firmware_file(generation.name, getattr(generation, name)))
             for name in ("code", "vars", "secure_boot_code", "secure_boot_vars", "strict_nx_code", "microsoft_vars")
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
