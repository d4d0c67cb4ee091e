#!/usr/bin/python3
"""bootreport through Debian 12's Microsoft-signed shim, on every machine
Debian signs a shim for (the description's shim: x64, aa64, ia32), on each
generation's Secure Boot code and its strict-NX build, with Microsoft's keys
as a stock PC holds them (the generation's microsoft_vars; IA32's copied
from x64's), through tools/qemu_run.py --shim. Each case makes a Machine
Owner Key at test time (openssl, in a temporary directory) and enrolls it
offline as MokList (tools/secure_boot_vars.py's writer), but where it says;
the refusals run on each Secure Boot code, not again on its strict-NX
build: shim refuses before it loads anything, where the two builds differ.
  nx_mok_disk             the disk tools/shim_disk.py writes (make disk SHIM=1): shim as
                          \\EFI\\BOOT\\BOOT<ARCH>.EFI, MokManager, the NX image signed with
                          the MOK as grub<arch>.efi: the whole report, exact, its file
                          path \\EFI\\BOOT\\grub<arch>.efi
  classic_removable       the classic image signed with the MOK: shim's section check
                          refuses it before any signature (its empty .reloc header lies
                          inside the headers): "Section 0 is inside image headers",
                          "Malformed section header", "Verification failed: (0x3) Unsupported"
  nx_no_mok_removable     the NX image signed with the MOK, no MokList
  nx_other_key_removable  signed with another key than the enrolled MOK
  nx_flipped_removable    signed with the MOK, then the byte at its entry flipped
                          (each of these three: "Verification failed: (0x1A) Security
                          Violation", MokManager, Continue boot, the same dialog again)
  nx_enroll_mok_disk      once (aa64 2025.02; x64's walk is replayed from its console by
                          driver.shim_consoles): no MokList; MokManager's "Enroll key from
                          disk" walked over the serial console to the disk's \\mok.der,
                          then the firmware's one reset and the whole report of the next boot
In removable mode the driver's drive holds shim, MokManager and the image
under the names shim uses (no fallback). Every refusal must show shim's
own lines exactly and the firmware's "failed to start ...: <status>" for
our drive, with every dialog answered by one key (Enter, or Down and Enter
in a menu) and the driver's exit status 3. No two cases boot the same QEMU
command line, so each boots alone.

usage: test_shim.py --list
       test_shim.py NAME
"""

import os
import subprocess
import tempfile
from dataclasses import dataclass, replace
from typing import Any, Dict, Iterator, List, Optional, Tuple

import boot_cases
import secure_boot_vars
from qemurun import shim
from support import driver_runs, keys, project, reports
from support.project import Machine

SHIM_DISK = project.TOOLS_DIR / "shim_disk.py"
# The one configuration that walks MokManager's enrolment for real: AAVMF
# 2025.02, whose boot takes a third of OVMF 2022.11's; the walk on OVMF's
# screens is replayed from a captured x64 console (tests/driver).
ENROLL_ON = ("aa64", "2025.02")


@dataclass(frozen=True)
class Kind:
    mode: str
    image: str               # nx, classic
    signed_by: str           # mok, other
    mok_list: bool           # MokList enrolled offline
    flipped: bool = False
    refusal: Optional[Tuple[int, str]] = None   # (status code, shim's words for it), or None: accepted
    enroll: bool = False


# shim's status words: its own for Security Violation, EDK2's for the boot manager.
UNSUPPORTED = (0x3, "Unsupported")
SECURITY = (0x1A, "Security Violation")
CASES = {
    "nx_mok_disk": Kind("disk", "nx", "mok", True),
    "classic_removable": Kind("removable", "classic", "mok", True, refusal=UNSUPPORTED),
    "nx_no_mok_removable": Kind("removable", "nx", "mok", False, refusal=SECURITY),
    "nx_other_key_removable": Kind("removable", "nx", "other", True, refusal=SECURITY),
    "nx_flipped_removable": Kind("removable", "nx", "mok", True, flipped=True, refusal=SECURITY),
    "nx_enroll_mok_disk": Kind("disk", "nx", "mok", False, enroll=True),
}
REFUSED_EXIT = 3


@dataclass(frozen=True)
class Configuration:
    machine: Machine
    generation: str
    strict_nx: bool

    def test_name(self, case: str) -> str:
        return "firmware.%s.%s.%sshim.%s" % (self.machine.key, self.generation, "strict_nx." if self.strict_nx else "",
                                              case)


def configurations() -> Iterator[Configuration]:
    """Each machine with a signed shim, on each generation that enforces
    Secure Boot with Microsoft's keys, and on that generation's strict-NX build."""
    for key, machine in sorted(project.machines().items()):
        if not machine.shim:
            continue
        for name, generation in machine.generations.items():
            if generation.secure_boot_code and (generation.microsoft_vars or generation.microsoft_keys_from):
                yield Configuration(machine, name, False)
                if generation.strict_nx_code:
                    yield Configuration(machine, name, True)


def all_cases() -> Iterator[Tuple[str, Configuration, str]]:
    for configuration in configurations():
        for case, kind in CASES.items():
            if configuration.strict_nx and (kind.refusal or kind.enroll):
                continue
            if kind.enroll and (configuration.machine.key, configuration.generation) != ENROLL_ON:
                continue
            yield configuration.test_name(case), configuration, case


def shim_words(machine: Machine, refusal: Tuple[int, str]) -> str:
    """shim's dialog words for a status: its code as shim prints it (measured:
    bare on the 64-bit shims, with the error bit on IA32's), then its name."""
    code, name = refusal
    return "Verification failed: (0x%X) %s" % (code | (0x80000000 if machine.uintn_bits == 32 else 0), name)


def expected_messages(machine: Machine, kind: Kind) -> List[str]:
    """Every line shim prints for a refused case, in order, up to the boot manager's."""
    assert kind.refusal is not None
    words = shim_words(machine, kind.refusal)
    if kind.refusal == UNSUPPORTED:
        return ["Section 0 is inside image headers", "Malformed section header", words,
                "Failed to load image: Unsupported", "start_image() returned Unsupported"]
    # After Security Violation shim runs MokManager, then tries the image again.
    return [words, "Failed to load image: Security Policy Violation", words,
            "Failed to load image: Security Policy Violation", "start_image() returned Security Policy Violation"]


def expected_answers(kind: Kind) -> List[Tuple[str, str, Optional[str]]]:
    """(screen, key, choice) of every key the driver must send, in order."""
    if kind.refusal == UNSUPPORTED:
        return [("error dialog", "Enter", None)]
    if kind.refusal:
        return [("error dialog", "Enter", None), ("countdown", "Enter", None), ("menu", "Enter", "Continue boot"),
                ("error dialog", "Enter", None)]
    return []


def vars_for(configuration: Configuration, mok_cert: Optional[str], out: str) -> str:
    """A copy of the generation's vars with Microsoft's keys, and MokList holding mok_cert when given."""
    moks = [secure_boot_vars.read_certificate(mok_cert)] if mok_cert else []
    image = secure_boot_vars.microsoft_store(configuration.machine.key,
                                             configuration.machine.generations[configuration.generation], moks)
    with open(out, "wb") as f:
        f.write(image)
    return out


def shim_disk(key: str, cert: str, work: str) -> str:
    """The disk make disk SHIM=1 writes, from the built NX images signed with key."""
    out = os.path.join(work, "shim", "bootreport.img")
    command = [project.PYTHON, str(SHIM_DISK), "--build", str(project.build_dir()), "--out", out, key, cert]
    print("$ " + " ".join(command))
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL)
    return out


def boot_case(name: str, configuration: Configuration, kind: Kind, work: str
              ) -> Tuple[driver_runs.DriverRun, Optional[str]]:
    machine = configuration.machine
    image = str(project.image_file(machine, edition=kind.image))
    project.require_built([image] + [str(project.image_file(m, edition="nx")) for m in project.machines().values()])
    key, cert = keys.new_key(work, "mok")
    signer = keys.new_key(work, "other") if kind.signed_by == "other" else (key, cert)
    arguments = ["--shim", "--secure-boot", vars_for(configuration, cert if kind.mok_list else None,
                                                     os.path.join(work, "vars.fd"))]
    if configuration.strict_nx:
        arguments.append("--strict-nx")
    disk_text = None
    if kind.mode == "disk":
        disk = shim_disk(key, cert, work)
        arguments += ["--disk", disk] + (["--enroll-mok"] if kind.enroll else [])
        disk_text = reports.disk_boot_device(machine, configuration.generation, disk)
    else:
        booted = keys.sign(signer[0], signer[1], image, os.path.join(work, "signed.efi"))
        if kind.flipped:
            booted = keys.flip_entry_byte(booted, os.path.join(work, "flipped.efi"))
        arguments += ["--image", booted]
    return driver_runs.run_driver(name, machine.key, configuration.generation, kind.mode, arguments, work), disk_text


def check_case(name: str, configuration: Configuration, kind: Kind, code: int, result: Dict[str, Any],
               disk_text: Optional[str]) -> None:
    machine = configuration.machine

    def say(message: str) -> None:
        project.fail("%s: %s" % (name, message), result.get("console", ""))

    if not result.get("shim") or not result.get("secure_boot") or result.get("strict_nx") != configuration.strict_nx:
        say("the driver booted shim %r, secure_boot %r, strict_nx %r"
            % (result.get("shim"), result.get("secure_boot"), result.get("strict_nx")))
    runs = result.get("runs", [])
    if len(runs) != 1:
        say("the driver reported %d runs for one image" % len(runs))
    got = runs[0]
    ours = [line for line in result["boot_manager"] if machine.drive in line and "failed to" in line]
    print("shim printed: %s" % result["shim_messages"])
    print("keys sent: %s" % ", ".join("%s at %.1f s: %s%s" % (a["screen"], a["seconds"], a["key"],
                                                               " (%s)" % a["choice"] if a["choice"] else "")
                                       for a in result["shim_answers"]))
    answers = [(a["screen"], a["key"], a["choice"]) for a in result["shim_answers"]]
    if kind.refusal:
        words = shim_words(machine, kind.refusal)
        if (got["refused"], got["refused_by"], code) != (words, "shim", REFUSED_EXIT):
            say("expected shim's refusal %r and exit %d, got refused %r by %r, exit %d (%s)"
                % (words, REFUSED_EXIT, got["refused"], got["refused_by"], code, got["status_name"] or got["error"]))
        if got["report"]:
            say("a refused image wrote %r" % got["report"])
        if result["shim_messages"] != expected_messages(machine, kind):
            say("shim printed %r, expected %r" % (result["shim_messages"], expected_messages(machine, kind)))
        if answers != expected_answers(kind):
            say("the driver sent %r, expected %r" % (answers, expected_answers(kind)))
        firmware = ": " + kind.refusal[1]
        if len(ours) != 1 or not (ours[0].startswith("BdsDxe: failed to start ") and ours[0].endswith(firmware)):
            say("expected one \"failed to start ...%s\" line for our drive, got %s" % (firmware, ours))
        print("the firmware: %s" % ours[0])
        return
    if got["refused"] is not None or code != 0 or got["status"] != 0:
        say("expected EFI_SUCCESS and exit 0, got exit %d, refused %r, status %s"
            % (code, got["refused"], got["status_name"] or got["error"]))
    if ours:
        say("boot manager reported: " + ours[0])
    if kind.enroll:
        check_enrolment(answers, result, say)
    elif answers or result["shim_messages"]:
        say("shim showed something for an image it starts: %s, %s" % (result["shim_messages"], answers))
    row = replace(boot_cases.machine_cases(machine, configuration.generation)[0], mode=kind.mode, args="")
    file_path = "\\EFI\\BOOT\\" + machine.shim_loader
    expected = reports.expected_report(machine, configuration.generation, row.tables, disk_text or "",
                                       file_path=file_path)
    difference = reports.report_difference(expected, got["report"])
    if difference:
        say(difference)


def check_enrolment(answers: List[Tuple[str, str, Optional[str]]], result: Dict[str, Any], say: Any) -> None:
    """The walk: every screen answered once, the choices made by Down and
    Enter, the one reset after Reboot; the report is that boot's."""
    chosen = [(screen, choice) for screen, key, choice in answers if key == "Enter"]
    expected = [("error dialog", None), ("countdown", None), ("menu", "Enroll key from disk"), ("select key", None),
                ("select key", shim.MOK_CERTIFICATE), ("enroll", "Continue"), ("confirm", "Yes"), ("menu", "Reboot")]
    if chosen != expected:
        say("MokManager's walk chose %r, expected %r" % (chosen, expected))
    if result["resets"] != 1:
        say("expected the firmware to reset once, it reset %d times" % result["resets"])
    if result["shim_messages"] != ["Verification failed: (0x1A) Security Violation",
                                   "Failed to load image: Security Policy Violation"]:
        say("before the enrolment shim printed %r" % result["shim_messages"])


def main() -> None:
    name, (configuration, case) = project.chosen_case({name: rest for name, *rest in all_cases()})
    with tempfile.TemporaryDirectory(prefix="bootreport-shim-") as work:
        booted, disk_text = boot_case(name, configuration, CASES[case], work)
    check_case(name, configuration, CASES[case], booted.exit, booted.result, disk_text)
    print("PASS: " + name)


if __name__ == "__main__":
    main()
