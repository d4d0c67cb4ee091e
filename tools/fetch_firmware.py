#!/usr/bin/python3
"""Fetches the firmware packages of every EDK2 generation that is not the
host's own into the cache that tools/qemurun/firmware_files.py reads
($BOOTREPORT_CACHE, by default ${XDG_CACHE_HOME:-$HOME/.cache}/bootreport).

machines/edk2.mk maps each generation to its Debian suite; the host's own
generation is the one whose suite is the host's release, and its packages
are the system's. For every other one, a private apt configuration in the
cache (its own sources list, sources parts, preferences, trusted keys,
lists, archives and dpkg status) names the suite, its -updates and its
-security from the mirrors the system's own sources name, verified with the
system's Debian archive keyring; apt-get download fetches the current
version of each package and dpkg-deb -x extracts it. Nothing of the system's
apt or dpkg state is read for packages or changed.

Each extracted file is checked against its package's own md5sums and the
sizes dpkg-deb -c lists, and a manifest records them with each file's mtime.
A cached generation costs a stat of each file (no apt at all) while it is
whole; it is not when its versions file (written last) is missing or short
of a package, or its manifest is missing, or a file is missing, of another
size, or changed since it was hashed (a file whose mtime moved is hashed
again; --verify hashes every file). A damaged tree is extracted again from
the packages kept beside it when they are whole, else fetched again, as it
is when --refresh asks for the current versions.

With --shim it fetches, the same way and into the same kind of cache,
Debian 12's Microsoft-signed shim and its MokManager (shim-signed and
shim-helpers-<architecture>-signed) for each machine whose entry names a
signed shim, from bookworm whatever the host runs: each with an apt
configuration of its own whose architecture is the machine's Debian
architecture (APT::Architecture as well as APT::Architectures: apt picks a
package's candidate by the first). They are never installed: shim-signed
pulls in GRUB.

Exit status: 0 when every generation (and shim) asked for is in the cache,
1 when one could not be fetched, 2 on bad usage.
"""
import argparse
import errno
import fcntl
import hashlib
import json
import os
import pwd
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Sequence, Tuple, Union

from qemurun import firmware_files
from qemurun.firmware_files import Manifest
from qemurun.machines import MACHINES, Machine


def generation_packages(machines: Mapping[str, Machine] = MACHINES) -> Dict[str, Tuple[str, ...]]:
    """The packages each generation's cache holds: the firmware package that
    every machine with that generation names in its entry. Asked for when
    needed, so that an import reads no entry."""
    packages: Dict[str, Tuple[str, ...]] = {}
    for machine in machines.values():
        for name, generation in machine.generations.items():
            if generation.package not in packages.setdefault(name, ()):
                packages[name] += (generation.package,)
    return packages


def shim_architectures(machines: Mapping[str, Machine] = MACHINES) -> List[str]:
    """The Debian architectures whose signed shim a machine's entry names, in the keys' order."""
    found: List[str] = []
    for machine in machines.values():
        if machine.shim and machine.debian_architecture not in found:
            found.append(machine.debian_architecture)
    return found


@dataclass(frozen=True)
class Target:
    """One cache the fetcher keeps whole: an EDK2 generation's firmware, or
    one Debian architecture's signed shim."""
    label: str                 # "EDK2 2025.02", "Debian 12's signed shim for amd64"
    contents: str              # what a failure says could not be fetched
    suite: str
    directory: Path
    packages: Tuple[str, ...]
    # The Debian architecture whose packages to fetch; None: the host's own
    # (the firmware packages are architecture-independent).
    architecture: Optional[str]
    command: str               # how to fetch it by hand


def generation_target(generation: str, suite: str, environ: Mapping[str, str] = os.environ) -> Target:
    all_packages = generation_packages()
    if generation not in all_packages:
        raise FetchError("tools/fetch_firmware.py lists no packages for generation %s" % generation)
    return Target("EDK2 %s" % generation, "EDK2 %s (Debian %s's firmware packages)" % (generation, suite), suite,
                  firmware_files.generation_dir(generation, environ), all_packages[generation], None,
                  firmware_files.FETCH_COMMAND)


def shim_target(architecture: str, environ: Mapping[str, str] = os.environ) -> Target:
    packages = firmware_files.shim_packages(architecture)
    label = firmware_files.shim_what(architecture)
    return Target(label, "%s (Debian %s's %s)" % (label, firmware_files.SHIM_SUITE, " and ".join(packages)),
                  firmware_files.SHIM_SUITE, firmware_files.shim_dir(architecture, environ), packages, architecture,
                  firmware_files.SHIM_FETCH_COMMAND)


# The firmware packages are all in main.
COMPONENT = "main"
# Newer Debian ships the keyring as .pgp, older as .gpg.
KEYRINGS = ("/usr/share/keyrings/debian-archive-keyring.pgp",
            "/usr/share/keyrings/debian-archive-keyring.gpg")


# What a fetch needs free in the cache while it runs: 2025.02's qemu-efi-aarch64
# extracts to 406 MB before its holes are dug, besides the apt lists (21 MB), the
# packages (17 MB) and the sparse tree (54 MB) that stay.
FREE_MIB_NEEDED = 512
UNWRITABLE = (errno.EROFS, errno.EACCES, errno.EPERM)
FULL = (errno.ENOSPC, errno.EDQUOT)


# One entry of apt's sources: its types, URIs and suites.
SourceEntry = Tuple[Tuple[str, ...], Tuple[str, ...], Tuple[str, ...]]


class FetchError(Exception):
    pass


class CacheUnwritable(FetchError):
    """The cache's folder cannot take the fetch: read-only, not this user's, or full."""

    def __init__(self, code: int, directory: Path, detail: str = "") -> None:
        super().__init__(os.strerror(code))
        self.code, self.directory, self.detail = code, directory, detail

    def advice(self) -> str:
        other = ("pick another folder for the cache with %s, e.g. %s=/var/tmp/bootreport make "
                 "(tools/qemu_run.py reads it too)" % (firmware_files.CACHE_VARIABLE, firmware_files.CACHE_VARIABLE))
        if self.code in FULL and self.detail:
            return ("the disk that holds its cache %s has too little room: %s\nfetch_firmware: free space there, "
                    "or %s" % (self.directory, self.detail, other))
        if self.code in FULL:
            return ("the disk that holds its cache %s is full (%s)\nfetch_firmware: free space there, or %s"
                    % (self.directory, os.strerror(self.code), other))
        return "its cache %s cannot be written (%s)\nfetch_firmware: %s" % (self.directory, os.strerror(self.code), other)


def one_line_entries(text: str) -> List[SourceEntry]:
    """(types, uris, suites) of each entry in the one-line sources.list form."""
    entries: List[SourceEntry] = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        kind, _, rest = line.partition(" ")
        rest = rest.strip()
        if rest.startswith("["):
            closing = rest.find("]")
            if closing < 0:
                continue
            rest = rest[closing + 1:]
        words = rest.split()
        if len(words) >= 2:
            entries.append(((kind,), (words[0],), (words[1],)))
    return entries


def deb822_entries(text: str) -> List[SourceEntry]:
    """(types, uris, suites) of each enabled stanza of a .sources file."""
    stanzas: List[Dict[str, str]] = []
    fields: Dict[str, str] = {}
    last: Optional[str] = None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, last = {}, None
        elif line[0] in " \t":
            if last:
                fields[last] += "\n" + line.strip()
        else:
            name, _, value = line.partition(":")
            last = name.strip().lower()
            fields[last] = value.strip()
    entries = []
    for fields in stanzas:
        if fields.get("enabled", "yes").lower() == "no":
            continue
        entries.append((tuple(fields.get("types", "").split()), tuple(fields.get("uris", "").split()),
                        tuple(fields.get("suites", "").split())))
    return entries


def system_entries(etc_apt: Union[str, Path]) -> List[SourceEntry]:
    """Every entry of the system's sources, in apt's order of the files."""
    etc_apt = Path(etc_apt)
    entries: List[SourceEntry] = []
    main_list = etc_apt / "sources.list"
    if main_list.is_file():
        entries += one_line_entries(main_list.read_text())
    parts = etc_apt / "sources.list.d"
    for path in sorted(parts.iterdir()) if parts.is_dir() else []:
        if path.suffix == ".list":
            entries += one_line_entries(path.read_text())
        elif path.suffix == ".sources":
            entries += deb822_entries(path.read_text())
    return entries


def system_mirrors(etc_apt: Union[str, Path], codename: str) -> Tuple[str, Optional[str]]:
    """The URIs the system's sources use for its release and for its
    security updates (None when they name none)."""
    def first(suite: str) -> Optional[str]:
        for types, uris, suites in system_entries(etc_apt):
            if "deb" in types and suite in suites and uris:
                return uris[0].rstrip("/")
        return None
    archive = first(codename)
    if not archive:
        raise FetchError("the system's apt sources (%s) name no Debian mirror for its own release %r"
                         % (etc_apt, codename))
    return archive, first(codename + "-security")


def debian_keyring() -> str:
    for path in KEYRINGS:
        if os.path.isfile(path):
            return path
    raise FetchError("no Debian archive keyring (%s): install debian-archive-keyring" % " or ".join(KEYRINGS))


def private_sources(suite: str, archive: str, security: Optional[str], keyring: str) -> str:
    # The Packages indices are all apt-get download needs.
    lines = ["deb [signed-by=%s target=Packages] %s %s %s" % (keyring, archive, name, COMPONENT)
             for name in (suite, suite + "-updates")]
    if security:
        lines.append("deb [signed-by=%s target=Packages] %s %s-security %s" % (keyring, security, suite, COMPONENT))
    return "\n".join(lines) + "\n"


def private_config(apt_dir: Union[str, Path], user: str, architecture: Optional[str] = None) -> str:
    """apt.conf for apt-get -c: read after the system's, so these win."""
    d = str(apt_dir)
    settings = [
        ("Dir::Etc::sourcelist", d + "/sources.list"),
        ("Dir::Etc::sourceparts", d + "/sources.list.d"),
        ("Dir::Etc::preferences", d + "/preferences"),
        ("Dir::Etc::preferencesparts", d + "/preferences.d"),
        ("Dir::Etc::trusted", d + "/trusted.gpg"),
        ("Dir::Etc::trustedparts", d + "/trusted.gpg.d"),
        ("Dir::State", d + "/state"),
        ("Dir::State::lists", d + "/lists"),
        ("Dir::State::status", d + "/status"),
        ("Dir::Cache", d + "/cache"),
        ("Dir::Cache::archives", d + "/archives"),
        ("Dir::Log", d + "/log"),
        ("Acquire::Languages", "none"),
        ("Acquire::AllowInsecureRepositories", "false"),
        ("APT::Get::AllowUnauthenticated", "false"),
        # As root apt downloads as _apt, which cannot reach a cache under /root.
        ("APT::Sandbox::User", user),
    ]
    lines = ["%s \"%s\";" % pair for pair in settings]
    # The system's hooks are about the system's own package lists.
    lines += ["#clear APT::Update::Pre-Invoke;", "#clear APT::Update::Post-Invoke;",
              "#clear APT::Update::Post-Invoke-Success;"]
    # One architecture's index only: the firmware is architecture-independent
    # and the native index lists it; a signed shim is the machine's own
    # architecture's, whose candidate apt picks by APT::Architecture (with
    # APT::Architectures alone, download brought the host's).
    architecture = architecture or native_architecture()
    lines += ["APT::Architecture \"%s\";" % architecture,
              "#clear APT::Architectures;", "APT::Architectures { \"%s\"; };" % architecture]
    return "\n".join(lines) + "\n"


def native_architecture() -> str:
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def write_private_apt(apt_dir: Union[str, Path], suite: str, archive: str, security: Optional[str], keyring: str,
                      user: str, architecture: Optional[str] = None) -> Path:
    apt_dir = Path(apt_dir)
    for sub in ("sources.list.d", "preferences.d", "trusted.gpg.d", "state", "lists/partial",
                "cache", "archives/partial", "log"):
        (apt_dir / sub).mkdir(parents=True, exist_ok=True)
    (apt_dir / "sources.list").write_text(private_sources(suite, archive, security, keyring))
    (apt_dir / "status").write_text("")
    conf = apt_dir / "apt.conf"
    conf.write_text(private_config(apt_dir, user, architecture))
    return conf


def apt_get(conf: Path, arguments: List[str], cwd: Optional[Path] = None) -> None:
    command = ["apt-get", "-c", str(conf), "-q"] + arguments
    run = subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C", DEBIAN_FRONTEND="noninteractive"))
    said = [line for line in (run.stdout + run.stderr).splitlines() if line[:2] in ("E:", "W:")]
    # apt-get update reports an unreachable mirror as a warning and may still exit 0.
    failed = run.returncode != 0 or any(line.startswith(("W: Failed to fetch", "W: Some index"))
                                        for line in said)
    if failed:
        raise FetchError("apt-get %s failed%s" % (arguments[0], "".join("\n  " + line for line in said[-6:])))


def package_fields(deb: Path) -> Tuple[str, str]:
    text = subprocess.run(["dpkg-deb", "--show", "--showformat=${Package} ${Version}\\n", str(deb)],
                          check=True, capture_output=True, text=True).stdout
    package, version = text.split()
    return package, version


def package_files(deb: Path) -> Manifest:
    """What the package installs, by path under the root: each regular
    file's size (dpkg-deb -c) and MD5 (the package's md5sums), each link's
    target."""
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True, text=True).stdout
    sums = subprocess.run(["dpkg-deb", "-I", str(deb), "md5sums"], capture_output=True, text=True)
    md5: Dict[str, str] = {}
    for line in sums.stdout.splitlines() if sums.returncode == 0 else []:
        digest, _, path = line.partition(" ")
        md5[path.strip()] = digest
    files: Manifest = {}
    for line in listing.splitlines():
        mode, _, size, _, _, name = line.split(None, 5)
        name = name[2:] if name.startswith("./") else name.lstrip("/")
        if mode.startswith("l"):
            name, _, target = name.partition(" -> ")
            files[name] = {"link": target}
        elif mode.startswith("-"):
            if name not in md5:
                raise FetchError("%s's md5sums lists no %s: the cache could not be checked" % (deb.name, name))
            files[name] = {"size": int(size), "md5": md5[name]}
    return files


def md5_of(path: Path) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "md5").hexdigest()


def tree_damage(root: Path, manifest: Manifest, rehash: bool) -> Tuple[List[str], int]:
    """What is wrong with the tree, file by file ([] when it is whole), and
    how many files were hashed. A file of the recorded size and mtime is not
    hashed again unless rehash: every write to it moves its mtime. A file
    hashed and found whole gets its mtime recorded in the manifest."""
    problems: List[str] = []
    hashed = 0
    for path, entry in sorted(manifest.items()):
        damage = firmware_files.entry_damage(root, path, entry)
        if damage or "link" in entry:
            problems += [damage] if damage else []
            continue
        mtime = os.stat(root / path).st_mtime_ns
        if rehash or mtime != entry.get("mtime_ns"):
            digest = md5_of(root / path)
            hashed += 1
            if digest != entry["md5"]:
                problems.append("%s has MD5 %s, its package's md5sums say %s" % (path, digest, entry["md5"]))
                continue
            entry["mtime_ns"] = mtime
    return problems, hashed


def write_manifest(directory: Path, manifest: Manifest) -> None:
    new = directory / ("%s.new.%d" % (firmware_files.MANIFEST, os.getpid()))
    new.write_text(json.dumps(manifest, indent=1, sort_keys=True) + "\n")
    new.replace(directory / firmware_files.MANIFEST)


def make_sparse(root: Path, files: Manifest) -> None:
    """The flash images are mostly zeros (eight of 64 MiB on AArch64):
    holes make a generation take some 50 MiB of disk instead of 600."""
    for path, entry in files.items():
        if path.endswith(".fd") and entry.get("size", 0) > 1 << 20:
            # A file system without holes keeps the bytes, which is as good.
            subprocess.run(["fallocate", "--dig-holes", str(root / path)], capture_output=True)


def extract(deb: Path, root: Path) -> None:
    run = subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], capture_output=True, text=True)
    if run.returncode == 0:
        return
    for code in FULL + UNWRITABLE:
        if os.strerror(code) in run.stderr:
            raise OSError(code, os.strerror(code), str(root))
    raise FetchError("dpkg-deb -x %s failed: %s" % (deb.name, run.stderr.strip()))


def check_free_space(directory: Path) -> None:
    # apt-get update waits for ever once the disk fills, so it is not started on one too full.
    disk = os.statvfs(directory)
    free_mib = disk.f_bavail * disk.f_frsize >> 20
    if free_mib < FREE_MIB_NEEDED:
        raise CacheUnwritable(errno.ENOSPC, directory, "%d MiB free; a fetch needs about %d MiB there while it "
                                                      "runs, about 100 MiB of it for good" % (free_mib, FREE_MIB_NEEDED))


def fetch_packages(target: Target, etc_apt: Union[str, Path], codename: str) -> Dict[str, str]:
    """Fills the target's cache from the network; returns {package: version}."""
    directory = target.directory
    archive, security = system_mirrors(etc_apt, codename)
    user = pwd.getpwuid(os.getuid()).pw_name
    check_free_space(directory)
    conf = write_private_apt(directory / "apt", target.suite, archive, security, debian_keyring(), user,
                             target.architecture)
    if not security:
        print("fetch_firmware: the system's sources name no %s-security mirror: %s-security is left out"
              % (codename, target.suite), file=sys.stderr)
    apt_get(conf, ["update"])
    debs = directory / "debs"
    shutil.rmtree(debs, ignore_errors=True)
    debs.mkdir()
    apt_get(conf, ["download"] + list(target.packages), cwd=debs)
    return install_tree(directory, sorted(debs.glob("*.deb")), target.packages)


def install_tree(directory: Path, debs: Sequence[Path], packages: Sequence[str]) -> Dict[str, str]:
    """Extracts the packages into the cache's tree, checks it against their
    md5sums and sizes and marks it whole; returns {package: version}."""
    check_free_space(directory)
    new_root = directory / "root.new"
    shutil.rmtree(new_root, ignore_errors=True)
    versions: Dict[str, str] = {}
    manifest: Manifest = {}
    try:
        for deb in debs:
            package, version = package_fields(deb)
            files = package_files(deb)
            extract(deb, new_root)
            # Package by package, so that the disk holds one package without its holes at a time.
            make_sparse(new_root, files)
            versions[package] = version
            manifest.update(files)
        missing = [p for p in packages if p not in versions]
        if missing:
            raise FetchError("apt-get download brought no %s" % ", ".join(missing))
        problems, _ = tree_damage(new_root, manifest, rehash=True)
        if problems:
            raise FetchError("the extracted files are not their packages': %s" % "; ".join(problems))
    except BaseException:
        # Nothing half extracted stays behind to fill the disk.
        shutil.rmtree(new_root, ignore_errors=True)
        raise
    # The versions file marks a complete cache: removed before the tree is
    # replaced, written last, once the tree and its manifest are on the disk.
    (directory / "versions").unlink(missing_ok=True)
    shutil.rmtree(directory / "root", ignore_errors=True)
    new_root.rename(directory / "root")
    write_manifest(directory, manifest)
    subprocess.run(["sync", "--file-system", str(directory / firmware_files.MANIFEST)], check=True)
    text = "".join("%s %s\n" % (p, versions[p]) for p in packages)
    (directory / "versions.new").write_text(text)
    (directory / "versions.new").rename(directory / "versions")
    return versions


def kept_packages(directory: Path, versions: Mapping[str, str]) -> Optional[List[Path]]:
    """The packages kept in debs/ when they are the versions the cache
    lists; None when one is not there."""
    kept: Dict[str, Path] = {}
    for deb in sorted((directory / "debs").glob("*.deb")):
        try:
            package, version = package_fields(deb)
        except (subprocess.CalledProcessError, ValueError):
            continue
        if versions.get(package) == version:
            kept[package] = deb
    return list(kept.values()) if versions and set(kept) == set(versions) else None


def kept_manifest(directory: Path, versions: Mapping[str, str]) -> Optional[Manifest]:
    """The manifest that the kept packages give; None without them."""
    manifest: Manifest = {}
    try:
        for deb in kept_packages(directory, versions) or []:
            manifest.update(package_files(deb))
    except (subprocess.CalledProcessError, FetchError, ValueError):
        return None
    return manifest or None


def cache_damage(target: Target, verify: bool = False) -> Optional[str]:
    """None when the target's cache is whole; otherwise what is wrong
    with it, in words ("" when it was never fetched)."""
    directory, packages = target.directory, target.packages
    versions = firmware_files.read_versions(directory / "versions")
    if not versions:
        if any((directory / name).exists() for name in ("root", "root.new", firmware_files.MANIFEST)):
            return "is incomplete: it has no versions file (a fetch stopped before it ended)"
        return ""
    short = [p for p in packages if p not in versions]
    if short:
        return "holds no %s" % ", ".join(short)
    manifest = firmware_files.read_manifest(directory)
    adopted = manifest is None
    if manifest is None:
        # A manifest lost, or a cache from before manifests: the packages kept beside the tree can vouch for it.
        manifest = kept_manifest(directory, versions)
        if manifest is None:
            return "is incomplete: it has no manifest"
    problems, hashed = tree_damage(directory / "root", manifest, rehash=verify or adopted)
    if problems:
        more = " and %d more" % (len(problems) - 3) if len(problems) > 3 else ""
        return "is damaged: %s%s" % ("; ".join(problems[:3]), more)
    if hashed:
        try:
            write_manifest(directory, manifest)
        except OSError:
            return None  # a read-only cache: its files are hashed again next time
        if adopted:
            print("fetch_firmware: %s's cache in %s had no manifest: its files are those of the packages "
                  "kept in debs/, which it now records" % (target.label, directory), file=sys.stderr)
    return None


def ensure(target: Target, refresh: bool, etc_apt: Union[str, Path], codename: str,
           verify: bool = False) -> Tuple[str, Dict[str, str]]:
    """Fetches the target unless its cache is whole; a damaged one is
    extracted again from the packages it kept, or fetched again. Returns
    ("cached", "repaired" or "fetched", {package: version})."""
    packages, directory = target.packages, target.directory
    damage = cache_damage(target, verify)
    if not refresh and damage is None:
        return "cached", firmware_files.read_versions(directory / "versions")
    said = False
    try:
        directory.mkdir(parents=True, exist_ok=True)
        # Parallel builds of several clones share the cache: one fetches, the others wait for it.
        with open(directory / "lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            damage = cache_damage(target, verify)
            if not refresh and damage is None:
                return "cached", firmware_files.read_versions(directory / "versions")
            versions = firmware_files.read_versions(directory / "versions")
            kept = None if refresh or set(packages) - set(versions) else kept_packages(directory, versions)
            if damage:
                print("fetch_firmware: %s's cache in %s %s: %s" % (
                    target.label, directory, damage,
                    "extracting the packages kept in debs/ again" if kept else "fetching it again"), file=sys.stderr)
                said = True
            if kept:
                try:
                    return "repaired", install_tree(directory, kept, packages)
                except CacheUnwritable:
                    raise
                except (FetchError, subprocess.CalledProcessError) as e:
                    print("fetch_firmware: the kept packages do not repair it (%s): fetching it again" % e,
                          file=sys.stderr)
            return "fetched", fetch_packages(target, etc_apt, codename)
    except OSError as e:
        if damage and not said:
            print("fetch_firmware: %s's cache in %s %s" % (target.label, directory, damage), file=sys.stderr)
        place = Path(e.filename or "/")
        if e.errno in UNWRITABLE + FULL and (directory.is_relative_to(place) or
                                             place.is_relative_to(firmware_files.cache_root())):
            raise CacheUnwritable(e.errno, directory) from e
        raise


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--generation", action="append",
                        help="fetch this generation (repeatable; default: every one but the host's own, "
                        "unless --shim alone is given)")
    parser.add_argument("--shim", action="store_true",
                        help="fetch Debian 12's signed shim and MokManager for every machine that has one")
    parser.add_argument("--refresh", action="store_true", help="fetch the current versions even when cached")
    parser.add_argument("--etc-apt", default="/etc/apt", help="where the system's apt sources are read")
    parser.add_argument("--os-release", default=str(firmware_files.OS_RELEASE),
                        help="the file naming the host's release")
    parser.add_argument("--verify", action="store_true",
                        help="hash every cached file, not only those whose mtime moved since they were hashed")
    parser.add_argument("--verbose", action="store_true", help="say so when a generation is cached")
    opts = parser.parse_args(argv)

    suites = firmware_files.suites()
    codename = firmware_files.host_codename(opts.os_release)
    host = firmware_files.host_generation(suites, codename)
    generations = opts.generation or ([] if opts.shim else [g for g in suites if g != host])
    unknown = [g for g in generations if g not in suites]
    if unknown:
        parser.error("no generation %s in machines/edk2.mk (it has %s)" % (", ".join(unknown), ", ".join(suites)))
    targets = []
    for generation in generations:
        if generation == host:
            print("fetch_firmware: EDK2 %s is the host's own (Debian %s): nothing to fetch"
                  % (generation, codename), file=sys.stderr)
            continue
        targets.append(generation_target(generation, suites[generation]))
    if opts.shim:
        targets += [shim_target(architecture) for architecture in shim_architectures()]
    status = 0
    for target in targets:
        try:
            how, versions = ensure(target, opts.refresh, opts.etc_apt, codename, verify=opts.verify)
        except CacheUnwritable as e:
            print("fetch_firmware: %s could not be fetched: %s" % (target.contents, e.advice()), file=sys.stderr)
            status = 1
            continue
        except (FetchError, OSError, subprocess.CalledProcessError) as e:
            print("fetch_firmware: %s could not be fetched: %s\n"
                  "fetch_firmware: fetch it while Debian's package mirror is reachable: %s"
                  % (target.contents, e, target.command), file=sys.stderr)
            status = 1
            continue
        if how != "cached" or opts.verbose:
            print("fetch_firmware: %s (Debian %s) %s in %s: %s" % (
                target.label, target.suite, how, target.directory,
                ", ".join("%s %s" % (p, versions[p]) for p in target.packages)), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
