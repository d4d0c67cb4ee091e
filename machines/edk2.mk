# The EDK2 generations the machines boot, as Debian packages them. A
# generation is fetched privately from its suite when it is not the host's
# own (see tools/fetch_firmware.py); each machine names the ones it has.
edk2.generations := 2022.11 2025.02
# The Debian suite that ships each generation's firmware packages.
edk2.2022.11.suite := bookworm
edk2.2025.02.suite := trixie
