#!/usr/bin/python3
"""A stand-in for apt-get, found first on PATH by the fetch tests: it logs
each call (arguments and working directory, one JSON line to
$FAKE_APT_LOG) and, with FAKE_APT_MODE=ok, "downloads" each package as a
small .deb built on the spot (its md5sums as Debian's packages carry them,
compressed, so that the packages are small and their extracted files large);
with FAKE_APT_MODE=offline, update says what apt says without a network
(warnings, exit 0) and download finds nothing.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

VERSION = "1.0-fixture"
# A flash image of zeros with one marked byte: holes must not change it.
FLASH_BYTES = 2 << 20
MARK_AT = 1 << 20


def build_deb(package, directory):
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write("Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: fixture <f@f>\n"
                    "Description: fixture\n" % (package, VERSION))
        share = os.path.join(tree, "usr", "share", package)
        os.makedirs(share)
        with open(os.path.join(share, "CODE.fd"), "wb") as f:
            f.truncate(FLASH_BYTES)
            f.seek(MARK_AT)
            f.write(package.encode())
        with open(os.path.join(share, "README"), "w") as f:
            f.write("%s, a fixture\n" % package)
        os.symlink("CODE.fd", os.path.join(share, "LINK.fd"))
        with open(os.path.join(tree, "DEBIAN", "md5sums"), "w") as f:
            for name in ("CODE.fd", "README"):
                with open(os.path.join(share, name), "rb") as data:
                    f.write("%s  usr/share/%s/%s\n" % (hashlib.md5(data.read()).hexdigest(), package, name))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree,
                        os.path.join(directory, "%s_%s_all.deb" % (package, VERSION))],
                       check=True, stdout=subprocess.DEVNULL)


def main():
    args = sys.argv[1:]
    with open(os.environ["FAKE_APT_LOG"], "a") as log:
        log.write(json.dumps({"args": args, "cwd": os.getcwd()}) + "\n")
    words = [a for i, a in enumerate(args) if not a.startswith("-") and (i == 0 or args[i - 1] != "-c")]
    command, packages = words[0], words[1:]
    offline = os.environ.get("FAKE_APT_MODE") == "offline"
    if command == "update":
        if offline:
            print("W: Failed to fetch http://127.0.0.1:9/debian/dists/x/InRelease  "
                  "Could not connect to 127.0.0.1:9 (127.0.0.1). - connect (111: Connection refused)")
            print("W: Some index files failed to download. They have been ignored, or old ones used instead.")
        return 0
    if command == "download":
        if offline:
            print("E: Unable to locate package %s" % packages[0])
            return 100
        for package in packages:
            build_deb(package, os.getcwd())
        return 0
    print("E: stand-in apt-get knows no %r" % command)
    return 100


if __name__ == "__main__":
    sys.exit(main())
