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
usage: test_fetch_firmware.py CASE
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
FETCH = ROOT / "tools" / "fetch_firmware.py"
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(HERE))
import fetch_firmware  # noqa: E402
import stand_in_apt_get  # noqa: E402
from qemurun import firmware_files  # noqa: E402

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

    def fetch(self, *options, mode="ok"):
        self.log.write_text("")
        run = subprocess.run(["/usr/bin/python3", str(FETCH), "--etc-apt", str(self.etc_apt),
                              "--os-release", str(self.os_release)] + list(options),
                             env=dict(self.environ, FAKE_APT_MODE=mode), capture_output=True, text=True,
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
    problems = []
    directory = host.cache / ("edk2-" + generation)
    conf = directory / "apt" / "apt.conf"
    if run.returncode != 0:
        return ["exit %d: %s" % (run.returncode, run.stderr)]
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
    suite = SUITES[generation]
    keyring = fetch_firmware.debian_keyring()
    sources = (directory / "apt" / "sources.list").read_text()
    expected = "".join("deb [signed-by=%s target=Packages] %s %s main\n" % (keyring, uri, name) for uri, name in (
        (ARCHIVE, suite), (ARCHIVE, suite + "-updates"), (SECURITY, suite + "-security")))
    if sources != expected:
        problems.append("private sources.list:\n%s\nexpected:\n%s" % (sources, expected))
    versions = (directory / "versions").read_text()
    if versions != "".join("%s %s\n" % (p, stand_in_apt_get.VERSION) for p in packages):
        problems.append("versions file: %r" % versions)
    for package in packages:
        code = firmware_files.firmware_file(generation, "/usr/share/%s/LINK.fd" % package, host.environ,
                                            SUITES, "bookworm" if suite == "trixie" else "trixie")
        data = code.read_bytes()
        mark = stand_in_apt_get.MARK_AT
        if (len(data) != stand_in_apt_get.FLASH_BYTES or data[mark:mark + len(package)] != package.encode()
                or data.count(0) != len(data) - len(package)):
            problems.append("%s: the extracted flash file's bytes changed" % package)
    return problems


def case_private_apt(work):
    problems = []
    # The host's own generation is the system's; the other one is fetched, either way round.
    for codename, sources, generation in (("bookworm", DEB822, "2025.02"), ("trixie", TRIXIE, "2022.11")):
        host = Host(Path(work) / codename, codename, sources)
        run, calls = host.fetch()
        problems += ["%s host: %s" % (codename, p) for p in
                     check_fetched(host, generation, fetch_firmware.PACKAGES[generation], run, calls)]
        if sorted(p.name for p in host.cache.iterdir()) != ["edk2-" + generation]:
            problems.append("%s host: the cache holds %s" % (codename, sorted(os.listdir(host.cache))))
    return problems


def case_cache_hit(work):
    problems = []
    host = Host(work, "bookworm", ONE_LINE)
    packages = fetch_firmware.PACKAGES["2025.02"]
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


CASES = {"mirrors": case_mirrors, "private_apt": case_private_apt, "cache_hit": case_cache_hit,
         "offline": case_offline, "firmware_files": case_firmware_files}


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
