#!/usr/bin/python3
"""make run hands the driver exactly what the user typed: ARGS with every
character the shell or make would read (a $ included), repeated spaces,
quotes, an apostrophe, tabs and text beyond ASCII kept, from the command line
or, with blanks before its first word, the environment; and only the options
the run uses; SHOW_ADDRESS=1 adds the trace over the run's RAM, under TCG,
and nothing without it; EDITION=nx boots the NX image, or with MODE=disk the
NX disk (build/nx/bootreport.img, which it writes); MODE=disk SHIM=1 the
disk of make disk SHIM=1 through shim, on Microsoft's keys and MokList
written for the run (with ENROLL=1 without MokList, MokManager walked);
WAIT=1 leaves the NX image's key to a person (--wait), and nothing else
does; what make run refuses (a bad EDITION, ARCH or WAIT, WAIT=1 where no
image holds, SHOW_ADDRESS=1 on a disk) stops it before the driver starts.
The driver is replaced by one that prints its arguments, so no QEMU runs.
usage: test_make_run.py
"""

import json
import os
import subprocess
import sys
import tempfile

from qemurun import firmware_files
from support import keys, project
from support.project import Machine

PRINT_ARGV = "/usr/bin/python3 -c 'import json, sys; print(\"ARGV \" + json.dumps(sys.argv[1:]))'"
AA64 = project.machine("aa64")
RV64 = project.machine("rv64")
X64 = project.machine("x64")


def whole_ram(machine: Machine, mib: int) -> str:
    return "0x%x..0x%x" % (machine.ram_base, machine.ram_base + (mib << 20) - 1)


ARM_SHELL = ["--arch", "arm", "--accel", "auto", "--mode", "shell", "--image", "{build}/%s.efi" % project.machine("arm").image]
# Every character a shell or make reads, as the driver must get it.
HARD_ARGS = "a|b>c<d;e&f#g%h%^i$j $(k) ${l} $$ \"m\" 'n' o\tp \\ `q` * ? ~ héllo wörld ü € " + "x" * 300
# make variables (and the environment): the driver's arguments that must follow from them
CASES = [
    ({"ARGS": 'a  b "c  d" it\'s'}, ARM_SHELL + ["--args", 'a  b "c  d" it\'s']),
    ({"ARGS": HARD_ARGS}, ARM_SHELL + ["--args", HARD_ARGS]),
    # make drops blanks before the first word of a command-line variable: the environment keeps them.
    ({}, ARM_SHELL + ["--args", " \t lead $x"], {"ARGS": " \t lead $x"}),
    ({"ARCH": "x64", "MODE": "removable", "ACCEL": "tcg", "MEM": "2048"},
     ["--arch", "x64", "--accel", "tcg", "--mode", "removable", "--image", "{build}/%s.efi" % project.machine("x64").image,
      "--memory", "2048"]),
    ({"ARCH": "aa64", "FIRMWARE": next(iter(AA64.generations)), "CPU": AA64.cpus[-1]},
     ["--arch", "aa64", "--firmware", next(iter(AA64.generations)), "--accel", "auto", "--mode", "shell",
      "--image", "{build}/%s.efi" % AA64.image, "--cpu", AA64.cpus[-1]]),
    ({"ARCH": "aa64", "MEM": "4096", "SHOW_ADDRESS": "1"},
     ["--arch", "aa64", "--accel", "tcg", "--mode", "shell", "--image", "{build}/%s.efi" % AA64.image,
      "--memory", "4096", "--trace-entry", whole_ram(AA64, 4096)]),
    # The driver's own memory size when MEM says none.
    ({"ARCH": "rv64", "MODE": "removable", "SHOW_ADDRESS": "1"},
     ["--arch", "rv64", "--accel", "tcg", "--mode", "removable", "--image", "{build}/%s.efi" % RV64.image,
      "--trace-entry", whole_ram(RV64, RV64.memory_mib[0])]),
    ({"ARCH": "x64", "MODE": "removable", "EDITION": "nx"},
     ["--arch", "x64", "--accel", "auto", "--mode", "removable", "--image", "{build}/nx/%s.efi" % X64.image]),
    ({"ARCH": "aa64", "MEM": "4096", "EDITION": "nx", "SHOW_ADDRESS": "1"},
     ["--arch", "aa64", "--accel", "tcg", "--mode", "shell", "--image", "{build}/nx/%s.efi" % AA64.image,
      "--memory", "4096", "--trace-entry", whole_ram(AA64, 4096)]),
    ({"EDITION": "nx", "MODE": "disk"}, ["--arch", "arm", "--accel", "auto", "--mode", "disk",
                                         "--disk", "{build}/nx/bootreport.img"]),
    ({"EDITION": "classic"}, ARM_SHELL),
    # The NX image's hold: the driver's key unless WAIT=1 leaves it to a person.
    ({"ARCH": "x64", "MODE": "removable", "EDITION": "nx", "WAIT": "1"},
     ["--arch", "x64", "--accel", "auto", "--mode", "removable", "--image", "{build}/nx/%s.efi" % X64.image, "--wait"]),
    ({"ARCH": "x64", "MODE": "removable", "EDITION": "nx", "WAIT": "0"},
     ["--arch", "x64", "--accel", "auto", "--mode", "removable", "--image", "{build}/nx/%s.efi" % X64.image]),
]

# What make run refuses before the driver starts, each with its own line.
REFUSED = [
    ({"EDITION": "foo"}, "EDITION=foo: one of classic nx"),
    ({"ARCH": "sparc"}, "ARCH=sparc: one of"),
    ({"MODE": "disk", "SHOW_ADDRESS": "1"}, "SHOW_ADDRESS=1 traces the .efi file's entry"),
    ({"EDITION": "nx", "MODE": "removable", "WAIT": "yes"}, "WAIT=yes: 1 leaves the NX image's key to you"),
    ({"MODE": "removable", "WAIT": "1"}, "WAIT=1: only the NX edition holds its report"),
    ({"EDITION": "nx", "WAIT": "1"}, "WAIT=1: started by the UEFI shell the NX image holds nothing"),
]


def refusal(build: str, variables: dict) -> subprocess.CompletedProcess:
    command = ["make", "-s", "-C", str(project.SOURCE_DIR), "run", "BUILD=" + build, "QEMU_RUN=" + PRINT_ARGV]
    command += ["%s=%s" % item for item in variables.items()]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL)


def driver_arguments(build: str, variables: dict, environment: dict) -> list:
    command = ["make", "-s", "-C", str(project.SOURCE_DIR), "run", "BUILD=" + build, "QEMU_RUN=" + PRINT_ARGV]
    command += ["%s=%s" % item for item in variables.items()]
    # An ARGS of the caller's own must not reach a case that sets none.
    env = dict({k: v for k, v in os.environ.items() if k != "ARGS"}, **environment)
    out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         stdin=subprocess.DEVNULL, env=env).stdout
    lines = [line[len("ARGV "):] for line in out.splitlines() if line.startswith("ARGV ")]
    if len(lines) != 1:
        print(out)
        sys.exit("FAIL: make run printed no driver command line")
    return json.loads(lines[0])


def main() -> None:
    if sys.argv[1:]:
        sys.exit(__doc__.split("usage: ", 1)[1])
    build = str(project.build_dir())
    failed = False
    for variables, expected, *environment in CASES:
        environment = environment[0] if environment else {}
        expected = [word.replace("{build}", build) for word in expected]
        got = driver_arguments(build, variables, environment)
        print("%s %s -> %s" % (variables, environment, got))
        if got != expected:
            print("FAIL: expected %s" % expected)
            failed = True
    for variables, words in REFUSED:
        done = refusal(build, variables)
        print("%s -> exit %d: %s" % (variables, done.returncode, done.stdout.strip()))
        if done.returncode == 0 or words not in done.stdout or "ARGV " in done.stdout:
            print("FAIL: expected a refusal saying %r, and no driver started" % words)
            failed = True
    # Through shim: the disk and the vars written where SHIM_DIR says, a key made for the run.
    generation = firmware_files.host_generation() or next(iter(X64.generations))
    with tempfile.TemporaryDirectory(prefix="bootreport-make-run-") as work:
        key, cert = keys.new_key(work, "mok")
        shim_dir = os.path.join(work, "shim")
        for enroll, vars_name, more in (("", "vars-x64-%s.fd" % generation, []),
                                        ("1", "vars-x64-%s-microsoft.fd" % generation, ["--enroll-mok"])):
            variables = {"ARCH": "x64", "MODE": "disk", "SHIM": "1", "KEY": key, "CERT": cert, "SHIM_DIR": shim_dir,
                         "ENROLL": enroll}
            expected = ["--arch", "x64", "--accel", "auto", "--mode", "disk", "--disk",
                        os.path.join(shim_dir, "bootreport.img"), "--shim", "--secure-boot",
                        os.path.join(shim_dir, vars_name)] + more
            got = driver_arguments(build, variables, {})
            print("%s -> %s" % (variables, got))
            if got != expected or not all(os.path.exists(path) for path in (expected[7], expected[10])):
                print("FAIL: expected %s, the disk and the vars written" % expected)
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
