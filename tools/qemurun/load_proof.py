"""Where the image ran, from QEMU's translation log (-d in_asm -D FILE).

TCG translates a block before it runs it and logs it as it translates, so
the image's entry block is in the log before the image has run a single
instruction: the proof reads a record that cannot be overwritten or missed,
whatever the guest does after Exit. The firmware's own copies of the file
are data and never translated. Only ARM logs carry the instruction words
("0x13c743200:  a9be7bfd  stp ..."), so only they can be matched this way.
"""
import re
import struct

BLOCK = re.compile(r"^IN: *\n((?:0x[0-9a-fA-F]+: +[0-9a-fA-F]{8}\b.*\n)+)", re.M)
INSTRUCTION = re.compile(r"^0x([0-9a-fA-F]+): +([0-9a-fA-F]{8})\b", re.M)
# Enough of the entry routine that no firmware block can look the same.
MATCH_WORDS = 4


def translated_blocks(log):
    """Each logged block: (address of its first instruction, its words)."""
    for block in BLOCK.finditer(log):
        lines = INSTRUCTION.findall(block.group(1))
        yield int(lines[0][0], 16), [int(word, 16) for _, word in lines]


def entry_point(image):
    """AddressOfEntryPoint, at the same offset in PE32 and PE32+."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    return struct.unpack_from("<I", image, pe + 24 + 16)[0]


def load_addresses(log, image):
    """The load addresses at which the image's entry block was translated."""
    entry_rva = entry_point(image)
    wanted = list(struct.unpack_from("<%dI" % MATCH_WORDS, image, entry_rva))
    found = []
    for address, words in translated_blocks(log):
        if words[:MATCH_WORDS] == wanted and address - entry_rva not in found:
            found.append(address - entry_rva)
    return found
