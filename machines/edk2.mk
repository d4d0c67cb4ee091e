# The EDK2 generations the machines boot, as Debian packages them. A
# generation is fetched privately from its suite when it is not the host's
# own (see tools/fetch_firmware.py); each machine names the ones it has.
edk2.generations := 2022.11 2025.02
# Each generation's Debian suite, then what its firmware is on every machine
# whose block of it does not say otherwise (the fields are described in
# arm.mk): attached as pflash drives, the UEFI revision its system table
# gives, and how its device path text shows a hard disk partition. 2025.02
# honours ConvertDevicePathToText's DisplayOnly, which the image passes: the
# partition's start and size are left out of its HD() text.
edk2.2022.11.suite := bookworm
edk2.2022.11.attach := pflash
edk2.2022.11.uefi_revision := 2.7
edk2.2022.11.partition_text := HD({partition},{scheme},{signature},{start},{size})
edk2.2025.02.suite := trixie
edk2.2025.02.attach := pflash
edk2.2025.02.uefi_revision := 2.7
edk2.2025.02.partition_text := HD({partition},{scheme},{signature})
