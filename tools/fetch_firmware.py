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

A generation whose versions file lists every package is not fetched again
(no apt at all) unless --refresh asks for the current versions.

Exit status: 0 when every generation is in the cache, 1 when one could not
be fetched, 64 on bad usage.
"""
import argparse
import fcntl
import os
import pwd
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from qemurun import firmware_files  # noqa: E402
from qemurun.machines import MACHINES  # noqa: E402


def generation_packages(machines=MACHINES):
    """The packages each generation's cache holds: the firmware package that
    every machine with that generation names in its entry."""
    packages = {}
    for machine in machines.values():
        for name, generation in machine.generations.items():
            if generation.package not in packages.setdefault(name, ()):
                packages[name] += (generation.package,)
    return packages


PACKAGES = generation_packages()
# The firmware packages are all in main.
COMPONENT = "main"
# Newer Debian ships the keyring as .pgp, older as .gpg.
KEYRINGS = ("/usr/share/keyrings/debian-archive-keyring.pgp",
            "/usr/share/keyrings/debian-archive-keyring.gpg")


class FetchError(Exception):
    pass


def one_line_entries(text):
    """(types, uris, suites) of each entry in the one-line sources.list form."""
    entries = []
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


def deb822_entries(text):
    """(types, uris, suites) of each enabled stanza of a .sources file."""
    stanzas, fields, last = [], {}, None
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


def system_entries(etc_apt):
    """Every entry of the system's sources, in apt's order of the files."""
    etc_apt = Path(etc_apt)
    entries = []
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


def system_mirrors(etc_apt, codename):
    """The URIs the system's sources use for its release and for its
    security updates (None when they name none)."""
    def first(suite):
        for types, uris, suites in system_entries(etc_apt):
            if "deb" in types and suite in suites and uris:
                return uris[0].rstrip("/")
        return None
    archive = first(codename)
    if not archive:
        raise FetchError("the system's apt sources (%s) name no Debian mirror for its own release %r"
                         % (etc_apt, codename))
    return archive, first(codename + "-security")


def debian_keyring():
    for path in KEYRINGS:
        if os.path.isfile(path):
            return path
    raise FetchError("no Debian archive keyring (%s): install debian-archive-keyring" % " or ".join(KEYRINGS))


def private_sources(suite, archive, security, keyring):
    # The Packages indices are all apt-get download needs.
    lines = ["deb [signed-by=%s target=Packages] %s %s %s" % (keyring, archive, name, COMPONENT)
             for name in (suite, suite + "-updates")]
    if security:
        lines.append("deb [signed-by=%s target=Packages] %s %s-security %s" % (keyring, security, suite, COMPONENT))
    return "\n".join(lines) + "\n"


def private_config(apt_dir, user):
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
    # The firmware is architecture-independent: the native index lists it,
    # and foreign ones would only cost time.
    lines += ["#clear APT::Architectures;", "APT::Architectures { \"%s\"; };" % native_architecture()]
    return "\n".join(lines) + "\n"


def native_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def write_private_apt(apt_dir, suite, archive, security, keyring, user):
    apt_dir = Path(apt_dir)
    for sub in ("sources.list.d", "preferences.d", "trusted.gpg.d", "state", "lists/partial",
                "cache", "archives/partial", "log"):
        (apt_dir / sub).mkdir(parents=True, exist_ok=True)
    (apt_dir / "sources.list").write_text(private_sources(suite, archive, security, keyring))
    (apt_dir / "status").write_text("")
    conf = apt_dir / "apt.conf"
    conf.write_text(private_config(apt_dir, user))
    return conf


def apt_get(conf, arguments, cwd=None):
    command = ["apt-get", "-c", str(conf), "-q"] + arguments
    run = subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C", DEBIAN_FRONTEND="noninteractive"))
    said = [line for line in (run.stdout + run.stderr).splitlines() if line[:2] in ("E:", "W:")]
    # apt-get update reports an unreachable mirror as a warning and may still exit 0.
    failed = run.returncode != 0 or any(line.startswith(("W: Failed to fetch", "W: Some index"))
                                        for line in said)
    if failed:
        raise FetchError("apt-get %s failed%s" % (arguments[0], "".join("\n  " + line for line in said[-6:])))


def package_fields(deb):
    text = subprocess.run(["dpkg-deb", "--show", "--showformat=${Package} ${Version}\\n", str(deb)],
                          check=True, capture_output=True, text=True).stdout
    package, version = text.split()
    return package, version


def make_sparse(root):
    """The flash images are mostly zeros (eight of 64 MiB on AArch64):
    holes make a generation take some 50 MiB of disk instead of 600."""
    for path in sorted(Path(root).rglob("*.fd")):
        if path.is_file() and not path.is_symlink() and path.stat().st_size > 1 << 20:
            # A file system without holes keeps the bytes, which is as good.
            subprocess.run(["fallocate", "--dig-holes", str(path)], capture_output=True)


def fetch_generation(generation, suite, packages, etc_apt, codename, environ=os.environ):
    """Fills the generation's cache; returns {package: version}."""
    directory = firmware_files.generation_dir(generation, environ)
    archive, security = system_mirrors(etc_apt, codename)
    user = pwd.getpwuid(os.getuid()).pw_name
    conf = write_private_apt(directory / "apt", suite, archive, security, debian_keyring(), user)
    if not security:
        print("fetch_firmware: the system's sources name no %s-security mirror: %s-security is left out"
              % (codename, suite), file=sys.stderr)
    apt_get(conf, ["update"])
    debs = directory / "debs"
    shutil.rmtree(debs, ignore_errors=True)
    debs.mkdir()
    apt_get(conf, ["download"] + list(packages), cwd=debs)
    new_root = directory / "root.new"
    shutil.rmtree(new_root, ignore_errors=True)
    versions = {}
    for deb in sorted(debs.glob("*.deb")):
        package, version = package_fields(deb)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(new_root)], check=True)
        versions[package] = version
    missing = [p for p in packages if p not in versions]
    if missing:
        raise FetchError("apt-get download brought no %s" % ", ".join(missing))
    make_sparse(new_root)
    # The versions file marks a complete cache: removed before the tree is
    # replaced, written after, so an interrupted fetch is fetched again.
    (directory / "versions").unlink(missing_ok=True)
    shutil.rmtree(directory / "root", ignore_errors=True)
    new_root.rename(directory / "root")
    text = "".join("%s %s\n" % (p, versions[p]) for p in packages)
    (directory / "versions.new").write_text(text)
    (directory / "versions.new").rename(directory / "versions")
    return versions


def cached(generation, packages, environ):
    return set(packages) <= set(firmware_files.fetched_versions(generation, environ))


def ensure(generation, suite, refresh, etc_apt, codename, environ=os.environ):
    """Fetches the generation unless its cache is complete. Returns
    ("cached" or "fetched", {package: version})."""
    if generation not in PACKAGES:
        raise FetchError("tools/fetch_firmware.py lists no packages for generation %s" % generation)
    packages = PACKAGES[generation]
    if not refresh and cached(generation, packages, environ):
        return "cached", firmware_files.fetched_versions(generation, environ)
    directory = firmware_files.generation_dir(generation, environ)
    directory.mkdir(parents=True, exist_ok=True)
    # Parallel builds of several clones share the cache: one fetches, the others wait for it.
    with open(directory / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not refresh and cached(generation, packages, environ):
            return "cached", firmware_files.fetched_versions(generation, environ)
        return "fetched", fetch_generation(generation, suite, packages, etc_apt, codename, environ)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--generation", action="append",
                        help="fetch this generation (repeatable; default: every one but the host's own)")
    parser.add_argument("--refresh", action="store_true", help="fetch the current versions even when cached")
    parser.add_argument("--etc-apt", default="/etc/apt", help="where the system's apt sources are read")
    parser.add_argument("--os-release", default=str(firmware_files.OS_RELEASE),
                        help="the file naming the host's release")
    parser.add_argument("--verbose", action="store_true", help="say so when a generation is cached")
    opts = parser.parse_args(argv)

    suites = firmware_files.suites()
    codename = firmware_files.host_codename(opts.os_release)
    host = firmware_files.host_generation(suites, codename)
    generations = opts.generation or [g for g in suites if g != host]
    unknown = [g for g in generations if g not in suites]
    if unknown:
        parser.error("no generation %s in machines/edk2.mk (it has %s)" % (", ".join(unknown), ", ".join(suites)))
    status = 0
    for generation in generations:
        if generation == host:
            print("fetch_firmware: EDK2 %s is the host's own (Debian %s): nothing to fetch"
                  % (generation, codename), file=sys.stderr)
            continue
        suite = suites[generation]
        try:
            how, versions = ensure(generation, suite, opts.refresh, opts.etc_apt, codename)
        except (FetchError, OSError, subprocess.CalledProcessError) as e:
            print("fetch_firmware: EDK2 %s (Debian %s's firmware packages) could not be fetched: %s\n"
                  "fetch_firmware: fetch it while Debian's package mirror is reachable: %s"
                  % (generation, suite, e, firmware_files.FETCH_COMMAND), file=sys.stderr)
            status = 1
            continue
        if how == "fetched" or opts.verbose:
            where = firmware_files.generation_dir(generation)
            print("fetch_firmware: EDK2 %s (Debian %s) %s in %s: %s" % (
                generation, suite, how, where, ", ".join("%s %s" % (p, versions[p]) for p in PACKAGES[generation])),
                file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
