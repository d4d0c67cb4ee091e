#!/usr/bin/python3
"""tools/fetch_firmware.py and tools/qemurun/firmware_files.py without a
network: apt-get is a stand-in (stand_in_apt_get.py) that logs its calls and
builds small packages; apt-config, dpkg-deb and dpkg are the system's.

  mirrors         the mirrors read from sample one-line and deb822 sources
  private_apt     a fetch from an empty cache, on a Debian 12 and a Debian 13
                  host: apt's effective configuration is the private one, the
                  sources name the other suite, the tree and versions land
  cache_hit       a complete cache calls no apt; --refresh and a cache that
                  lacks a package do; a failed refresh keeps the cache
  offline         no network and no cache: a failure that names the fetcher,
                  and the driver's module refuses the generation the same way
  firmware_files  the cache's place, the host's generation at "/", files
                  and links out of the fetched tree
  damaged         a table of damaged caches: what the fetcher says, whether
                  it repairs from the kept packages or fetches again, what
                  the driver's module says before
  interrupted     a fetch killed (a stand-in sync) between the tree and its
                  mark: no mark, and the next run fetches again
  unwritable      read-only and full caches on a small tmpfs in a mount
                  namespace of the test's own: their own messages
  make_retry      the Makefile's fetch rule with a failing fetch: no stamp,
                  every make tries again
  make_run        what make, make test, make disk SHIM=1 and make run would fetch (make -n):
                  make run only a generation that is not the host's own;
                  then a fresh make run that calls no apt at all
  shim            --shim on a Debian 12 and a Debian 13 host: each machine's
                  Debian architecture its own private apt (APT::Architecture
                  and APT::Architectures), bookworm on both, the same cache
                  checks and repair; offline, one line per architecture
usage: test_fetch_firmware.py CASE
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import fetch_firmware
import stand_in_apt_get
from qemurun import firmware_files
from support import project

HERE = Path(__file__).resolve().parent
ROOT = project.SOURCE_DIR
FETCH = project.TOOLS_DIR / "fetch_firmware.py"

ARCHIVE = "http://archive.invalid/debian"
SECURITY = "http://security.invalid/debian-security"
SUITES = {"2022.11": "bookworm", "2025.02": "trixie"}

ONE_LINE = {"sources.list": """\
# deb http://decoy.invalid/commented bookworm main
deb-src http://decoy.invalid/source bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://archive.invalid/debian/ bookworm main contrib # mirror
deb http://archive.invalid/debian bookworm-updates main
deb http://security.invalid/debian-security bookworm-security main
""",
            # Read after sources.list, as apt reads them.
            "sources.list.d/later.list": "deb http://decoy.invalid/later bookworm main\n",
            "sources.list.d/cloud.list": "deb https://decoy.invalid/cloud cloud-sdk-bookworm main\n"}

DEB822 = {"sources.list.d/debian.sources": """\
Types: deb
# http://decoy.invalid/snapshot/20250520T000000Z
URIs: http://archive.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
""",
          "sources.list.d/0-disabled.sources": """\
Enabled: no
Types: deb
URIs: http://decoy.invalid/disabled
Suites: bookworm bookworm-security
Components: main
""",
          "sources.list.d/node.sources": """\
Types: deb
URIs: https://decoy.invalid/node
Suites: nodistro
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGNzdGVyAQgA
 -----END PGP PUBLIC KEY BLOCK-----
""",
          # apt reads only .list and .sources files.
          "sources.list.d/old.sources.save": """\
Types: deb
URIs: http://decoy.invalid/saved
Suites: bookworm bookworm-security
Components: main
"""}

TRIXIE = {"sources.list.d/debian.sources": """\
Types: deb-src deb
URIs: http://decoy.invalid/backports
Suites: trixie-backports
Components: main

Types: deb deb-src
URIs: http://archive.invalid/debian
Suites: trixie trixie-updates
Components: main

Types: deb
URIs: http://security.invalid/debian-security
Suites: trixie-security
Components: main
"""}

NO_SECURITY = {"sources.list": "# deb http://security.invalid/debian-security bookworm-security main\n",
               "sources.list.d/debian.sources": "Types: deb\nURIs: http://archive.invalid/debian\n"
                                                "Suites: bookworm\nComponents: main\n"}

# sources, host codename: the (archive, security) mirrors, or a refusal's words.
MIRROR_CASES = [
    ("one-line", ONE_LINE, "bookworm", (ARCHIVE, SECURITY)),
    ("deb822", DEB822, "bookworm", (ARCHIVE, SECURITY)),
    ("deb822 on Debian 13", TRIXIE, "trixie", (ARCHIVE, SECURITY)),
    ("no security mirror", NO_SECURITY, "bookworm", (ARCHIVE, None)),
    ("no mirror for the release", TRIXIE, "bookworm", "no Debian mirror for its own release 'bookworm'"),
]


def write_tree(directory, files):
    for name, text in files.items():
        path = Path(directory) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class Host:
    """A sample host: its apt sources, os-release, cache and a PATH whose
    apt-get is the stand-in."""

    def __init__(self, work, codename, sources):
        self.work = Path(work)
        self.etc_apt = self.work / "etc-apt"
        write_tree(self.etc_apt, sources)
        self.os_release = self.work / "os-release"
        self.os_release.write_text("ID=debian\nVERSION_CODENAME=%s\n" % codename)
        self.cache = self.work / "cache"
        self.log = self.work / "apt.log"
        bin_dir = self.work / "bin"
        bin_dir.mkdir()
        (bin_dir / "apt-get").symlink_to(HERE / "stand_in_apt_get.py")
        self.environ = dict(os.environ, BOOTREPORT_CACHE=str(self.cache), FAKE_APT_LOG=str(self.log),
                            PATH="%s:%s" % (bin_dir, os.environ["PATH"]))

    def stand_in(self, command, script):
        """Puts a stand-in for command first on PATH (script None: takes it away)."""
        link = self.work / "bin" / command
        link.unlink(missing_ok=True)
        if script:
            link.symlink_to(HERE / script)

    def fetch_command(self, *options):
        return ["/usr/bin/python3", str(FETCH), "--etc-apt", str(self.etc_apt),
                "--os-release", str(self.os_release)] + list(options)

    def fetch(self, *options, mode="ok", command=None, environ=None):
        self.log.write_text("")
        run = subprocess.run(command or self.fetch_command(*options),
                             env=dict(environ or self.environ, FAKE_APT_MODE=mode), capture_output=True, text=True,
                             timeout=120)
        calls = [json.loads(line) for line in self.log.read_text().splitlines()]
        return run, calls


def case_mirrors(work):
    problems = []
    for number, (name, sources, codename, expected) in enumerate(MIRROR_CASES):
        etc_apt = Path(work) / str(number)
        write_tree(etc_apt, sources)
        try:
            got = fetch_firmware.system_mirrors(etc_apt, codename)
        except fetch_firmware.FetchError as e:
            got = str(e)
            if isinstance(expected, str) and expected in got:
                continue
        if got != expected:
            problems.append("%s: %r, expected %r" % (name, got, expected))
    return problems


def apt_config(conf):
    """apt's effective configuration under the private file, as apt reads it."""
    dump = subprocess.run(["apt-config", "-c", str(conf), "dump"], check=True, capture_output=True,
                          text=True).stdout
    values = {}
    for line in dump.splitlines():
        name, _, value = line.partition(" ")
        values[name] = value.rstrip(";").strip('"')
    return values


def check_fetched(host, generation, packages, run, calls):
    """Everything a fetch of one generation must leave and must have asked of apt."""
    if run.returncode != 0:
        return ["exit %d: %s" % (run.returncode, run.stderr)]
    problems = check_cache(host.cache / ("edk2-" + generation), SUITES[generation], packages, calls)
    for package in packages:
        code = firmware_files.firmware_file(generation, "/usr/share/%s/LINK.fd" % package, host.environ,
                                            SUITES, "bookworm" if SUITES[generation] == "trixie" else "trixie")
        problems += flash_problems(package, code)
    return problems


def check_cache(directory, suite, packages, calls):
    """What one cache's fetch must leave, and must have asked of apt (calls: its own apt-get calls)."""
    problems = []
    conf = directory / "apt" / "apt.conf"
    commands = [[a for a in c["args"] if not a.startswith("-")][1:] for c in calls]
    if commands != [["update"], ["download"] + list(packages)]:
        problems.append("apt-get asked for %r" % commands)
    if any(c["args"][:2] != ["-c", str(conf)] for c in calls):
        problems.append("apt-get not run with -c %s: %r" % (conf, [c["args"] for c in calls]))
    if calls and calls[-1]["cwd"] != str(directory / "debs"):
        problems.append("download ran in %s" % calls[-1]["cwd"])
    config = apt_config(conf)
    inside = {"Dir::Etc::sourcelist": "apt/sources.list", "Dir::Etc::sourceparts": "apt/sources.list.d",
              "Dir::Etc::preferences": "apt/preferences", "Dir::Etc::preferencesparts": "apt/preferences.d",
              "Dir::Etc::trustedparts": "apt/trusted.gpg.d", "Dir::State::lists": "apt/lists",
              "Dir::State::status": "apt/status", "Dir::Cache::archives": "apt/archives",
              "APT::Get::AllowUnauthenticated": None}
    for name, under in inside.items():
        want = str(directory / under) if under else "false"
        if config.get(name) != want:
            problems.append("apt's %s is %r, expected %r" % (name, config.get(name), want))
    for empty_dir in ("sources.list.d", "preferences.d", "trusted.gpg.d"):
        if list((directory / "apt" / empty_dir).iterdir()):
            problems.append("apt/%s is not empty" % empty_dir)
    if (directory / "apt" / "status").read_text():
        problems.append("the private dpkg status is not empty")
    keyring = fetch_firmware.debian_keyring()
    sources = (directory / "apt" / "sources.list").read_text()
    expected = "".join("deb [signed-by=%s target=Packages] %s %s main\n" % (keyring, uri, name) for uri, name in (
        (ARCHIVE, suite), (ARCHIVE, suite + "-updates"), (SECURITY, suite + "-security")))
    if sources != expected:
        problems.append("private sources.list:\n%s\nexpected:\n%s" % (sources, expected))
    versions = (directory / "versions").read_text()
    if versions != "".join("%s %s\n" % (p, stand_in_apt_get.VERSION) for p in packages):
        problems.append("versions file: %r" % versions)
    manifest = firmware_files.read_manifest(directory) or {}
    for package in packages:
        share = "usr/share/%s/" % package
        code = manifest.get(share + "CODE.fd", {})
        if (code.get("size") != stand_in_apt_get.FLASH_BYTES or code.get("md5") != flash_md5(package)
                or code.get("mtime_ns") != os.stat(directory / "root" / share / "CODE.fd").st_mtime_ns
                or manifest.get(share + "LINK.fd") != {"link": "CODE.fd"} or "md5" not in manifest.get(share + "README", {})):
            problems.append("%s: manifest entries %r" % (package, {k: v for k, v in manifest.items() if package in k}))
    return problems


def flash_problems(package, code):
    """The stand-in package's flash image, found through its link, as the package holds it."""
    data = code.read_bytes()
    mark = stand_in_apt_get.MARK_AT
    if (len(data) != stand_in_apt_get.FLASH_BYTES or data[mark:mark + len(package)] != package.encode()
            or data.count(0) != len(data) - len(package)):
        return ["%s: the extracted flash file's bytes changed" % package]
    return []


def flash_md5(package):
    """The MD5 of the stand-in package's flash image, as its md5sums has it."""
    data = bytearray(stand_in_apt_get.FLASH_BYTES)
    data[stand_in_apt_get.MARK_AT:stand_in_apt_get.MARK_AT + len(package)] = package.encode()
    return hashlib.md5(data).hexdigest()


def case_private_apt(work):
    problems = []
    # The host's own generation is the system's; the other one is fetched, either way round.
    for codename, sources, generation in (("bookworm", DEB822, "2025.02"), ("trixie", TRIXIE, "2022.11")):
        host = Host(Path(work) / codename, codename, sources)
        run, calls = host.fetch()
        problems += ["%s host: %s" % (codename, p) for p in
                     check_fetched(host, generation, fetch_firmware.generation_packages()[generation], run, calls)]
        if sorted(p.name for p in host.cache.iterdir()) != ["edk2-" + generation]:
            problems.append("%s host: the cache holds %s" % (codename, sorted(os.listdir(host.cache))))
    return problems


def case_cache_hit(work):
    problems = []
    host = Host(work, "bookworm", ONE_LINE)
    packages = fetch_firmware.generation_packages()["2025.02"]
    run, calls = host.fetch()
    problems += check_fetched(host, "2025.02", packages, run, calls)
    versions = host.cache / "edk2-2025.02" / "versions"
    # Each step: what to do first, the fetcher's options, apt's mode, whether apt runs, the exit.
    steps = [
        ("cached", None, (), "offline", False, 0),
        ("--refresh", None, ("--refresh",), "ok", True, 0),
        ("a package more than cached", "drop last line", (), "ok", True, 0),
        ("a refresh without network", None, ("--refresh",), "offline", True, 1),
        ("cached after the failed refresh", None, (), "offline", False, 0),
    ]
    for name, before, options, mode, apt_runs, code in steps:
        if before:
            versions.write_text("".join(versions.read_text().splitlines(True)[:-1]))
        run, calls = host.fetch(*options, mode=mode)
        if bool(calls) != apt_runs or run.returncode != code:
            problems.append("%s: exit %d, %d apt-get calls: %s" % (name, run.returncode, len(calls), run.stderr))
        if name == "a package more than cached":
            problems += ["%s: %s" % (name, p) for p in check_fetched(host, "2025.02", packages, run, calls)]
    if set(firmware_files.fetched_versions("2025.02", host.environ)) != set(packages):
        problems.append("the failed refresh left versions %r" % versions.read_text())
    return problems


def case_offline(work):
    problems = []
    host = Host(work, "bookworm", DEB822)
    run, calls = host.fetch(mode="offline")
    for words in ("EDK2 2025.02 (Debian trixie's firmware packages) could not be fetched",
                  "W: Failed to fetch", "fetch it while Debian's package mirror is reachable: tools/fetch_firmware.py"):
        if words not in run.stderr:
            problems.append("no %r in: %s" % (words, run.stderr))
    if run.returncode != 1 or len(calls) != 1:
        problems.append("exit %d after %d apt-get calls, expected 1 after update alone" % (run.returncode, len(calls)))
    if (host.cache / "edk2-2025.02" / "versions").exists():
        problems.append("a versions file after a failed fetch")
    try:
        firmware_files.firmware_file("2025.02", "/usr/share/OVMF/OVMF_CODE_4M.fd", host.environ, SUITES, "bookworm")
        problems.append("firmware_file found 2025.02 in an empty cache")
    except firmware_files.FirmwareMissing as e:
        if "could not be found" not in str(e) or "tools/fetch_firmware.py" not in str(e):
            problems.append("firmware_file's refusal names no fetch: %s" % e)
    return problems


def case_firmware_files(work):
    problems = []
    home = {"HOME": "/home/u"}
    for environ, expected in (
            (home, "/home/u/.cache/bootreport"),
            (dict(home, XDG_CACHE_HOME="/xdg"), "/xdg/bootreport"),
            (dict(home, XDG_CACHE_HOME="/xdg", BOOTREPORT_CACHE="/shared/c"), "/shared/c"),
            (dict(home, XDG_CACHE_HOME="", BOOTREPORT_CACHE=""), "/home/u/.cache/bootreport")):
        if str(firmware_files.cache_root(environ)) != expected:
            problems.append("cache under %r: %s, expected %s" % (environ, firmware_files.cache_root(environ), expected))
    for text, expected in (('VERSION_CODENAME=bookworm\n', "bookworm"), ('VERSION_CODENAME="trixie"\n', "trixie"),
                           ('PRETTY_NAME="Debian GNU/Linux trixie/sid"\n', "")):
        os_release = Path(work) / "os-release"
        os_release.write_text('NAME="Debian GNU/Linux"\n' + text)
        if firmware_files.host_codename(os_release) != expected:
            problems.append("codename of %r: %r" % (text, firmware_files.host_codename(os_release)))

    environ = {"BOOTREPORT_CACHE": str(Path(work) / "cache")}
    fetched = Path(work) / "cache" / "edk2-2022.11"
    (fetched / "root" / "usr" / "share" / "OVMF").mkdir(parents=True)
    (fetched / "root" / "usr" / "share" / "OVMF" / "OVMF_CODE_4M.fd").write_bytes(b"code")
    (fetched / "root" / "usr" / "share" / "OVMF" / "OVMF_VARS_4M.fd").symlink_to("/etc/os-release")
    (fetched / "versions").write_text("ovmf 2022.11-6\n")
    (fetched / "manifest").write_text(json.dumps({
        "usr/share/OVMF/OVMF_CODE_4M.fd": {"size": 4, "md5": hashlib.md5(b"code").hexdigest()},
        "usr/share/OVMF/OVMF_VARS_4M.fd": {"link": "/etc/os-release"}}))
    # host codename, generation, path: the file, or a refusal's words.
    for codename, generation, path, expected in (
            ("trixie", "2025.02", "/etc/os-release", "/etc/os-release"),
            ("trixie", "2022.11", "/usr/share/OVMF/OVMF_CODE_4M.fd", str(fetched / "root/usr/share/OVMF/OVMF_CODE_4M.fd")),
            ("trixie", "2022.11", "/usr/share/OVMF/OVMF_VARS_4M.fd", "links out of the fetched tree"),
            ("trixie", "2022.11", "/usr/share/OVMF/OVMF32_CODE_4M.fd", "no /usr/share/OVMF/OVMF32_CODE_4M.fd in the fetched"),
            ("trixie", "2025.02", "/usr/share/no-such.fd", "is not installed (tools/setup-deps.sh"),
            ("bookworm", "2025.02", "/etc/os-release", "Fetch it with tools/fetch_firmware.py"),
            ("bookworm", "2019.03", "/etc/os-release", "not a generation in machines/edk2.mk")):
        try:
            got = str(firmware_files.firmware_file(generation, path, environ, SUITES, codename))
            ok = got == expected
        except firmware_files.FirmwareMissing as e:
            got = str(e)
            ok = expected in got and not expected.startswith("/")
        if not ok:
            problems.append("%s host, %s %s: %s, expected %s" % (codename, generation, path, got, expected))
    return problems

GENERATION = "2025.02"
PACKAGE = fetch_firmware.generation_packages()[GENERATION][0]
SHARE = "root/usr/share/%s/" % PACKAGE
CODE, LINK = SHARE + "CODE.fd", SHARE + "LINK.fd"


def write_byte(path, keep_mtime):
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(b"\xff")
    if keep_mtime:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def touch(path):
    os.utime(path, ns=(os.stat(path).st_atime_ns, os.stat(path).st_mtime_ns + 10 ** 9))


def break_deb(directory):
    deb = sorted((directory / "debs").glob(PACKAGE + "_*.deb"))[0]
    os.truncate(deb, 600)


# name, what is done to the generation's directory, the fetcher's options,
# words the fetcher says, whether apt runs (a fetch over the network), whether
# the cache ends whole, and words the driver's module says first (None: it
# finds the file; it hashes nothing).
DAMAGED_CASES = [
    ("a file deleted", lambda d: (d / CODE).unlink(), (),
     [PACKAGE + "/CODE.fd is missing: extracting the packages kept in debs/ again", "repaired in"], False, True,
     "is damaged: usr/share/%s/CODE.fd is missing. Fetch it again with tools/fetch_firmware.py" % PACKAGE),
    ("a link deleted", lambda d: (d / LINK).unlink(), (),
     [PACKAGE + "/LINK.fd is missing: extracting"], False, True, "is damaged: usr/share/%s/LINK.fd is missing" % PACKAGE),
    ("a file truncated", lambda d: os.truncate(d / CODE, 1000), (),
     ["is damaged: usr/share/%s/CODE.fd is 1000 bytes, its package's is %d: extracting"
      % (PACKAGE, stand_in_apt_get.FLASH_BYTES)], False, True, "CODE.fd is 1000 bytes, its package's is"),
    ("one byte changed", lambda d: write_byte(d / CODE, False), (),
     ["CODE.fd has MD5 ", "its package's md5sums say %s: extracting" % flash_md5(PACKAGE)], False, True, None),
    # The cheap check trusts a file whose size and mtime are those it hashed; --verify hashes every file.
    ("one byte changed, its mtime put back", lambda d: write_byte(d / CODE, True), (), [], False, False, None),
    ("one byte changed, its mtime put back, --verify", lambda d: write_byte(d / CODE, True), ("--verify",),
     ["CODE.fd has MD5 "], False, True, None),
    ("its mtime moved, its bytes kept", lambda d: touch(d / CODE), (), [], False, True, None),
    ("the manifest deleted", lambda d: (d / "manifest").unlink(), (),
     ["had no manifest: its files are those of the packages kept in debs/"], False, True,
     "is incomplete: it has no manifest"),
    ("the manifest garbled", lambda d: (d / "manifest").write_text("{\"usr/share"), (),
     ["had no manifest"], False, True, "is incomplete: it has no manifest"),
    ("the manifest deleted, a file truncated", lambda d: ((d / "manifest").unlink(), os.truncate(d / CODE, 1000)), (),
     ["CODE.fd is 1000 bytes", "extracting the packages kept in debs/ again"], False, True,
     "is incomplete: it has no manifest"),
    ("the manifest and the packages deleted", lambda d: ((d / "manifest").unlink(), shutil.rmtree(d / "debs")), (),
     ["is incomplete: it has no manifest: fetching it again", "fetched in"], True, True, "has no manifest"),
    ("the versions file deleted", lambda d: (d / "versions").unlink(), (),
     ["is incomplete: it has no versions file (a fetch stopped before it ended): fetching it again"], True, True,
     "is incomplete (a fetch stopped before it ended)"),
    ("a file truncated, the packages deleted", lambda d: (os.truncate(d / CODE, 1000), shutil.rmtree(d / "debs")), (),
     ["CODE.fd is 1000 bytes, its package's is %d: fetching it again" % stand_in_apt_get.FLASH_BYTES], True, True,
     "CODE.fd is 1000 bytes"),
    ("a file truncated, a kept package broken", lambda d: (os.truncate(d / CODE, 1000), break_deb(d)), (),
     ["extracting the packages kept in debs/ again", "the kept packages do not repair it", "fetching it again"],
     True, True, "CODE.fd is 1000 bytes"),
]


def driver_says(host):
    """What the driver's module says of the package's flash image: None when it finds it."""
    try:
        firmware_files.firmware_file(GENERATION, "/usr/share/%s/LINK.fd" % PACKAGE, host.environ, SUITES, "bookworm")
        return None
    except firmware_files.FirmwareMissing as e:
        return str(e)


def whole(host):
    """Problems a hashing check of the cache finds: [] when it is whole."""
    run, calls = host.fetch("--verify", mode="offline")
    if run.returncode != 0 or calls or run.stderr:
        return ["a check with --verify: exit %d, %d apt-get calls: %s" % (run.returncode, len(calls), run.stderr)]
    return [] if driver_says(host) is None else ["the driver's module: %s" % driver_says(host)]


def case_damaged(work):
    problems = []
    host = Host(Path(work) / "host", "bookworm", ONE_LINE)
    run, calls = host.fetch()
    problems += check_fetched(host, GENERATION, fetch_firmware.generation_packages()[GENERATION], run, calls)
    directory = host.cache / ("edk2-" + GENERATION)
    pristine = Path(work) / "pristine"
    shutil.copytree(directory, pristine, symlinks=True)
    for name, damage, options, words, apt_runs, ends_whole, driver_words in DAMAGED_CASES:
        shutil.rmtree(directory)
        shutil.copytree(pristine, directory, symlinks=True)
        damage(directory)
        said = driver_says(host)
        if (said is None) != (driver_words is None) or (driver_words and driver_words not in said):
            problems.append("%s: the driver's module says %r, expected %r" % (name, said, driver_words))
        run, calls = host.fetch(*options)
        missing = [w for w in words if w not in run.stderr]
        if run.returncode != 0 or bool(calls) != apt_runs or missing or (not words and run.stderr):
            problems.append("%s: exit %d, %d apt-get calls, no %r in: %s"
                            % (name, run.returncode, len(calls), missing, run.stderr))
        if ends_whole:
            problems += ["%s, then: %s" % (name, p) for p in whole(host)]
        if name == "its mtime moved, its bytes kept":
            recorded = (firmware_files.read_manifest(directory) or {}).get(CODE[len("root/"):], {}).get("mtime_ns")
            if recorded != os.stat(directory / CODE).st_mtime_ns:
                problems.append("%s: the manifest keeps mtime %s, the file's is %s"
                                % (name, recorded, os.stat(directory / CODE).st_mtime_ns))
        if name == "one byte changed, its mtime put back" and (directory / CODE).read_bytes()[:1] != b"\xff":
            problems.append("%s: the cheap check rewrote a file it should not have hashed" % name)
    return problems


def case_interrupted(work):
    problems = []
    packages = fetch_firmware.generation_packages()[GENERATION]
    # name, fetcher options for the killed fetch, whether the cache is whole before it.
    for name, options, whole_before in (("a first fetch", (), False), ("a refresh", ("--refresh",), True)):
        host = Host(Path(work) / name.replace(" ", "-"), "bookworm", ONE_LINE)
        directory = host.cache / ("edk2-" + GENERATION)
        if whole_before:
            host.fetch()
        host.stand_in("sync", "stand_in_sync.py")
        run, _ = host.fetch(*options)
        host.stand_in("sync", None)
        left = sorted(os.listdir(directory)) if directory.is_dir() else []
        if run.returncode != -signal.SIGKILL or "versions" in left or not {"root", "manifest"} <= set(left):
            problems.append("%s, killed at sync: exit %d, the cache holds %s: %s" % (name, run.returncode, left, run.stderr))
        said = driver_says(host)
        if not said or "is incomplete (a fetch stopped before it ended)" not in said:
            problems.append("%s, killed: the driver's module says %r" % (name, said))
        run, calls = host.fetch()
        if "is incomplete: it has no versions file (a fetch stopped before it ended): fetching it again" not in run.stderr:
            problems.append("%s, the next run says: %s" % (name, run.stderr))
        problems += ["%s, the next run: %s" % (name, p) for p in check_fetched(host, GENERATION, packages, run, calls)]
        problems += ["%s, then: %s" % (name, p) for p in whole(host)]
    return problems


def mount_namespace(work):
    """The command prefix that runs a command in a mount namespace of its
    own, where it may mount a tmpfs; None where this host allows none."""
    prefixes = [["unshare", "--mount"]] if os.geteuid() == 0 else []
    for prefix in prefixes + [["unshare", "--mount", "--map-root-user"]]:
        probe = subprocess.run(prefix + ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(work)],
                               capture_output=True)
        if probe.returncode == 0:
            return prefix
    return None


# Run in the namespace: the cache a tmpfs of $SIZE, filled from $SEED, then
# damaged by $DAMAGE and made read-only by $READ_ONLY, the fetcher run, and
# what the cache holds then written to $LISTING.
ON_TMPFS = """set -e
mount -t tmpfs -o size="$SIZE" tmpfs "$BOOTREPORT_CACHE"
[ -z "$SEED" ] || cp -a "$SEED/." "$BOOTREPORT_CACHE/"
sh -c "$DAMAGE"
[ -z "$READ_ONLY" ] || mount -o remount,ro "$BOOTREPORT_CACHE"
set +e
"$@"
status=$?
ls -A "$BOOTREPORT_CACHE/edk2-%s" > "$LISTING" 2>&1
exit $status
""" % GENERATION

# The fixed room the fetcher asks for is far above a small tmpfs: this runs
# it with none asked, to reach the disk filling while it extracts (the
# fetcher found on the path the test has).
NO_ROOM_ASKED = ("import sys; import fetch_firmware; fetch_firmware.FREE_MIB_NEEDED = 0; "
                 "sys.exit(fetch_firmware.main(sys.argv[1:]))")

PICK_ANOTHER = "pick another folder for the cache with BOOTREPORT_CACHE, e.g. BOOTREPORT_CACHE=/var/tmp/bootreport make"

# name, tmpfs size, seeded with a whole cache, damage (shell), read-only,
# room asked, words said, apt runs, exit status, what the cache may not hold after.
UNWRITABLE_CASES = [
    ("read-only, empty", "1m", False, "", True, True,
     ["could not be fetched: its cache %s cannot be written (Read-only file system)", PICK_ANOTHER], False, 1, ()),
    ("read-only, whole", "32m", True, "", True, True, [], False, 0, ()),
    ("read-only, a file truncated", "32m", True, "truncate -s 1000 \"$BOOTREPORT_CACHE/edk2-%s/%s\"" % (GENERATION, CODE), True, True,
     ["CODE.fd is 1000 bytes", "its cache %s cannot be written (Read-only file system)", PICK_ANOTHER], False, 1, ()),
    ("full, before the fetch", "4m", False, "", False, True,
     ["the disk that holds its cache %s has too little room: 4 MiB free; a fetch needs about 512 MiB",
      "free space there, or " + PICK_ANOTHER], False, 1, ()),
    ("full, while it extracts", "1m", False, "", False, False,
     ["the disk that holds its cache %s is full (No space left on device)", "free space there, or " + PICK_ANOTHER],
     True, 1, ("root.new", "versions")),
]


def case_unwritable(work):
    work = Path(work)
    probe = work / "probe"
    probe.mkdir()
    prefix = mount_namespace(probe)
    if prefix is None:
        print("SKIP: fetch, unwritable: no mount namespace with a tmpfs on this host (unshare --mount)")
        sys.exit(77)
    problems = []
    seeder = Host(work / "seed", "bookworm", ONE_LINE)
    seeder.fetch()
    for number, (name, size, seeded, damage, read_only, room, words, apt_runs, code, absent) in enumerate(UNWRITABLE_CASES):
        host = Host(work / str(number), "bookworm", ONE_LINE)
        host.cache.mkdir()
        listing = work / ("%d.listing" % number)
        command = host.fetch_command() if room else ["/usr/bin/python3", "-c", NO_ROOM_ASKED] + host.fetch_command()[2:]
        environ = dict(host.environ, SIZE=size, SEED=str(seeder.cache) if seeded else "", DAMAGE=damage,
                       READ_ONLY="1" if read_only else "", LISTING=str(listing))
        run, calls = host.fetch(command=prefix + ["sh", "-c", ON_TMPFS, "sh"] + command, environ=environ)
        directory = host.cache / ("edk2-" + GENERATION)
        words = [w.replace("%s", str(directory)) for w in words]
        missing = [w for w in words if w not in run.stderr]
        if (run.returncode != code or bool(calls) != apt_runs or missing or (not words and run.stderr)
                or "mirror is reachable" in run.stderr):
            problems.append("%s: exit %d, %d apt-get calls, no %r in: %s"
                            % (name, run.returncode, len(calls), missing, run.stderr))
        left = listing.read_text().split() if listing.exists() else []
        if set(absent) & set(left):
            problems.append("%s: the cache still holds %s" % (name, sorted(set(absent) & set(left))))
    return problems


def case_make_retry(work):
    """make's fetch rule, its fetcher pointed at the sample host: every make
    runs it, a failure is reported and make goes on, no file stands for it."""
    problems = []
    host = Host(Path(work) / "host", "bookworm", DEB822)
    build = Path(work) / "build"
    build.mkdir()
    # The system's packages are there (the stamp); setup-deps is not what this is about.
    (build / ".deps-ok").touch()
    fetcher = "/usr/bin/python3 %s --etc-apt %s --os-release %s" % (FETCH, host.etc_apt, host.os_release)
    command = ["make", "--no-print-directory", "BUILD=" + str(build), "FETCH_FIRMWARE=" + fetcher, "fetch"]
    # apt's mode, apt-get calls, words said.
    steps = [("offline", 1, ["could not be fetched", "make: going on without it; the next make tries the fetch again"]),
             ("offline", 1, ["could not be fetched"]),
             ("ok", 2, ["EDK2 2025.02 (Debian trixie) fetched in"]),
             ("ok", 0, [])]
    for number, (mode, apt_calls, words) in enumerate(steps):
        host.log.write_text("")
        run = subprocess.run(command, cwd=ROOT, env=dict(host.environ, FAKE_APT_MODE=mode), capture_output=True,
                             text=True, timeout=120)
        calls = host.log.read_text().splitlines()
        missing = [w for w in words if w not in run.stderr]
        if run.returncode != 0 or len(calls) != apt_calls or missing or (not words and run.stderr):
            problems.append("make %d (%s): exit %d, %d apt-get calls, expected %d, no %r in: %s%s"
                            % (number + 1, mode, run.returncode, len(calls), apt_calls, missing, run.stdout, run.stderr))
        if sorted(os.listdir(build)) != [".deps-ok"]:
            problems.append("make %d (%s): the build folder holds %s" % (number + 1, mode, sorted(os.listdir(build))))
    return problems


def planned_fetches(build, arguments):
    """The fetcher's command lines make would run (make -n), by their options."""
    run = subprocess.run(["make", "-n", "--no-print-directory", "BUILD=" + str(build)] + arguments, cwd=ROOT,
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        return ["make -n failed: " + run.stderr]
    return [m.group(1).strip() for m in re.finditer(r"tools/fetch_firmware\.py([^|\n]*)", run.stdout)]


def case_make_run(work):
    host = firmware_files.host_generation()
    other = [g for g in firmware_files.suites() if g != host]
    # make's arguments, the fetcher's options make plans ([] when it plans no fetch).
    cases = [([], [""]), (["test"], ["", "--shim"]), (["disk", "SHIM=1", "KEY=k", "CERT=c"], ["--shim"]), (["disk"], []),
             (["run"], []), (["run", "FIRMWARE=%s" % host], []), (["run", "FIRMWARE=2030.01"], []),
             (["run", "ARCH=rv64", "FIRMWARE=2022.11"], [])] if host else []
    cases += [(["run", "FIRMWARE=" + g], ["--generation " + g]) for g in other]
    cases += [(["run", "MODE=removable", "ARCH=aa64", "FIRMWARE=" + g], ["--generation " + g]) for g in other]
    # RISC-V has 2025.02 alone: on a host whose own is another, its run needs that one fetched.
    cases.append((["run", "ARCH=rv64"], [] if host == "2025.02" else ["--generation 2025.02"]))
    problems = []
    for arguments, expected in cases:
        planned = planned_fetches(Path(work) / "build", arguments)
        if planned != expected:
            problems.append("make %s: plans %r, expected %r" % (" ".join(arguments), planned, expected))
    if not host:
        return problems
    # Then make run itself from a fresh build folder, QEMU's part left out: on
    # the host's own generation nothing calls apt, setup-deps included.
    codename = firmware_files.host_codename()
    sample = Host(Path(work) / "host", codename, {"sources.list": ONE_LINE["sources.list"].replace("bookworm", codename)})
    fetcher = "/usr/bin/python3 %s --etc-apt %s --os-release %s" % (FETCH, sample.etc_apt, sample.os_release)
    for arguments, apt_calls in [([], 0)] + [(["FIRMWARE=" + g], 2) for g in other]:
        sample.log.write_text("")
        run = subprocess.run(["make", "--no-print-directory", "BUILD=%s" % (Path(work) / "fresh"), "QEMU_RUN=true",
                              "FETCH_FIRMWARE=" + fetcher, "run"] + arguments, cwd=ROOT, env=dict(sample.environ, FAKE_APT_MODE="ok"),
                             capture_output=True, text=True, timeout=300)
        calls = sample.log.read_text().splitlines()
        if run.returncode != 0 or len(calls) != apt_calls:
            problems.append("make run %s: exit %d, %d apt-get calls, expected %d: %s"
                            % (" ".join(arguments), run.returncode, len(calls), apt_calls, run.stderr[-2000:]))
    return problems


def shim_calls(calls, architecture):
    """The apt-get calls made with that architecture's private configuration."""
    return [c for c in calls if "/shim-%s/apt/apt.conf" % architecture in c["args"][1]]


def case_shim(work):
    problems = []
    architectures = fetch_firmware.shim_architectures()
    if architectures != ["arm64", "i386", "amd64"]:
        problems.append("the machines' signed shims are for %s, expected arm64, i386, amd64" % architectures)
    # bookworm's shim whichever release the host runs, its own included.
    for codename, sources in (("bookworm", DEB822), ("trixie", TRIXIE)):
        host = Host(Path(work) / codename, codename, sources)
        run, calls = host.fetch("--shim")
        if run.returncode != 0 or len(calls) != 2 * len(architectures):
            problems.append("%s host: exit %d, %d apt-get calls: %s" % (codename, run.returncode, len(calls), run.stderr))
            continue
        for architecture in architectures:
            directory = host.cache / ("shim-" + architecture)
            packages = firmware_files.shim_packages(architecture)
            said = [p for p in check_cache(directory, "bookworm", packages, shim_calls(calls, architecture))]
            dump = subprocess.run(["apt-config", "-c", str(directory / "apt" / "apt.conf"), "dump"], check=True,
                                  capture_output=True, text=True).stdout.splitlines()
            chosen = [line for line in dump if line.startswith(("APT::Architecture ", "APT::Architectures"))]
            # apt takes a package's candidate from APT::Architecture: the plural alone brought the host's.
            if chosen != ['APT::Architecture "%s";' % architecture, 'APT::Architectures "";',
                          'APT::Architectures:: "%s";' % architecture]:
                said.append("apt's architectures: %r" % chosen)
            for package in packages:
                said += flash_problems(package, firmware_files.shim_file(
                    architecture, "/usr/share/%s/LINK.fd" % package, host.environ))
            problems += ["%s host, %s: %s" % (codename, architecture, p) for p in said]
            if "Debian 12's signed shim for %s (Debian bookworm) fetched in %s" % (architecture, directory) not in run.stderr:
                problems.append("%s host, %s: no fetched line in: %s" % (codename, architecture, run.stderr))
        if sorted(p.name for p in host.cache.iterdir()) != sorted("shim-" + a for a in architectures):
            problems.append("%s host: --shim alone left %s" % (codename, sorted(os.listdir(host.cache))))
    host = Host(Path(work) / "again", "bookworm", ONE_LINE)
    host.fetch("--shim")
    directory = host.cache / "shim-amd64"
    code = directory / "root" / "usr" / "share" / "shim-signed" / "CODE.fd"
    # The cache checks are the generations': cached without apt, repaired from the kept packages.
    for name, damage, words, apt_runs in (
            ("cached", lambda: None, [], False),
            ("a file truncated", lambda: os.truncate(code, 1000),
             ["Debian 12's signed shim for amd64's cache in %s is damaged: usr/share/shim-signed/CODE.fd is 1000 bytes"
              % directory, "extracting the packages kept in debs/ again", "repaired in"], False),
            ("the versions file deleted", lambda: (directory / "versions").unlink(),
             ["is incomplete: it has no versions file (a fetch stopped before it ended): fetching it again"], True)):
        damage()
        run, calls = host.fetch("--shim", mode="offline" if not apt_runs else "ok")
        missing = [w for w in words if w not in run.stderr]
        if run.returncode != 0 or bool(calls) != apt_runs or missing or (not words and run.stderr):
            problems.append("%s: exit %d, %d apt-get calls, no %r in: %s" % (name, run.returncode, len(calls), missing, run.stderr))
    if flash_problems("shim-signed", firmware_files.shim_file("amd64", "/usr/share/shim-signed/LINK.fd", host.environ)):
        problems.append("after the repairs the shim's files are not its package's")
    offline = Host(Path(work) / "offline", "trixie", TRIXIE)
    run, calls = offline.fetch("--shim", mode="offline")
    for architecture in architectures:
        line = ("fetch_firmware: Debian 12's signed shim for %s (Debian bookworm's shim-signed and "
                "shim-helpers-%s-signed) could not be fetched: apt-get update failed" % (architecture, architecture))
        if line not in run.stderr:
            problems.append("offline: no %r in: %s" % (line, run.stderr))
    if run.returncode != 1 or "fetch it while Debian's package mirror is reachable: tools/fetch_firmware.py --shim" not in run.stderr:
        problems.append("offline: exit %d: %s" % (run.returncode, run.stderr))
    try:
        firmware_files.shim_file("amd64", "/usr/lib/shim/shimx64.efi.signed", offline.environ)
        problems.append("shim_file found a shim in an empty cache")
    except firmware_files.FirmwareMissing as e:
        if "is not fetched into" not in str(e) or "tools/fetch_firmware.py --shim" not in str(e):
            problems.append("shim_file's refusal names no fetch: %s" % e)
    return problems


CASES = {"mirrors": case_mirrors, "private_apt": case_private_apt, "cache_hit": case_cache_hit,
         "offline": case_offline, "firmware_files": case_firmware_files, "damaged": case_damaged,
         "interrupted": case_interrupted, "unwritable": case_unwritable, "make_retry": case_make_retry,
         "make_run": case_make_run, "shim": case_shim}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bootreport-fetch-") as work:
        problems = CASES[opts.case](work)
    if problems:
        print("FAIL: fetch, %s:\n  %s" % (opts.case, "\n  ".join(problems)))
        sys.exit(1)
    print("PASS: fetch, " + opts.case)


if __name__ == "__main__":
    main()
