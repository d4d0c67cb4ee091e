"""Where the image ran, from QEMU's translation log (-d in_asm -D FILE).

TCG translates a block before it runs it and logs it as it translates, so
the image's entry block is in the log before the image has run a single
instruction: the proof reads a record that cannot be overwritten or missed,
whatever the guest does after Exit. The firmware's own copies of the file
are data and never translated. Each logged instruction carries its bytes:
ARM's as one word ("0x13c743200:  a9be7bfd  stp ..."), RISC-V's as a word
or, compressed, a halfword ("0x...200:  1101  addi sp,sp,-32"), x86's as
bytes in memory order ("0x9d8d6200:  55  pushl %ebp", "0x9d8d6201:  89 e5 ...").
"""
import re
from typing import Iterator, List, Tuple

from . import pe_file

# RISC-V's blocks name their privilege level first ("Priv: 1; Virt: 0").
BLOCK = re.compile(r"^IN: *\n(?:Priv:.*\n)?((?:0x[0-9a-fA-F]+: .*\n)+)", re.M)
INSTRUCTION = re.compile(r"^0x([0-9a-fA-F]+): +((?:[0-9a-fA-F]{2} )+|[0-9a-fA-F]{8} |[0-9a-fA-F]{4} )", re.M)
# Enough of the entry routine that no firmware block can look the same; a
# shorter entry block (x86's ends at its first call) must match whole.
MATCH_BYTES = 16
LEAST_BYTES = 12
# EDK2 loads an image into whole pages it allocates for it: every load
# address traced here is a multiple of 4 KiB. That also tells apart two
# images of one boot whose entries start with the same bytes at other RVAs
# (IA32's classic entry at 0x200 and its NX one at 0x1000).
LOAD_ALIGNMENT = 0x1000


def instruction_bytes(field: str) -> bytes:
    words = field.split()
    if len(words) == 1 and len(words[0]) in (4, 8):
        return int(words[0], 16).to_bytes(len(words[0]) // 2, "little")
    return bytes(int(word, 16) for word in words)


def translated_blocks(log: str) -> Iterator[Tuple[int, bytes]]:
    """Each logged block: (address of its first instruction, its bytes)."""
    for block in BLOCK.finditer(log):
        lines = INSTRUCTION.findall(block.group(1))
        if lines:
            yield int(lines[0][0], 16), b"".join(instruction_bytes(field) for _, field in lines)


def load_addresses(log: str, image: bytes) -> List[int]:
    """The load addresses at which the image's entry block was translated."""
    headers = pe_file.read_headers(image)
    entry_rva = headers.entry_point
    at = headers.file_offset(entry_rva)
    wanted = image[at:at + MATCH_BYTES]
    found = []
    for address, code in translated_blocks(log):
        code = code[:MATCH_BYTES]
        load = address - entry_rva
        if len(code) >= LEAST_BYTES and wanted.startswith(code) and load % LOAD_ALIGNMENT == 0 and load not in found:
            found.append(load)
    return found
