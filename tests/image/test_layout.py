"""What lies inside the image, checked in the built ELF and in the flat file:
the file is the ELF's loadable bytes, in the order code, literals, GUIDs,
dynamic section, GOT (none on x86-64), saved references, with no other ELF
structure."""
import struct
import unittest
import uuid
from collections import Counter

import image_files as image
from support import elf_reader

EFI = image.read_efi()
ELF = image.read_elf()
ARCH = image.ARCH
WORD = {4: "<I", 8: "<Q"}[ARCH.word_bytes]

# The dynamic tags a machine's link may write, by the names its entry uses.
DYNAMIC_TAGS = {"NULL": 0, "RELA": 7, "RELASZ": 8, "RELAENT": 9, "SYMBOLIC": 16}

# Every literal the report can write; "\r\n" must be the greeting's tail.
LITERALS = [
    "Hello, world!\r\n",
    "Running on UEFI ",
    "\r\n",
    "Have device tree\r\n",
    "Have ACPI 2.0 table\r\n",
    "Have SMBIOS table\r\n",
    "Cannot open loaded image protocol\r\n",
    "Load options: ",
    "<none>",
    "Cannot open device path to text protocol\r\n",
    "Missing device handle\r\n",
    "Missing device path for device handle\r\n",
    "Boot device: ",
    "File path: ",
    "<none>\r\n",
    "Cannot convert device path to text\r\n",
    "Cannot free pool memory\r\n",
]
SHARED_TAILS = {"\r\n": "Hello, world!\r\n"}

# In the order the link must keep them.
GUIDS = [
    ("EFI_DTB_TABLE_GUID", "b1b621d5-f19c-41a5-830b-d9152c69aae0"),
    ("EFI_ACPI_20_TABLE_GUID", "8868e871-e4f1-11d3-bc22-0080c73c8881"),
    ("SMBIOS_TABLE_GUID", "eb9d2d31-2d88-11d3-9a16-0090273fc14d"),
    ("EFI_LOADED_IMAGE_PROTOCOL_GUID", "5b1b31a1-9562-11d2-8e3f-00a0c969723b"),
    ("EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID", "8b843e20-8132-4852-90cc-551a4e4a7f1c"),
    ("EFI_DEVICE_PATH_PROTOCOL_GUID", "09576e91-6d3f-11d2-8e39-00a0c969723b"),
]

SAVED_REFERENCES = ["SavedConOut", "SavedBootServices", "SavedSystemTable"]


def ucs2(text):
    return text.encode("utf-16-le") + b"\0\0"


def word(offset):
    """One pointer-width word of the file."""
    return struct.unpack_from(WORD, EFI, offset)[0]


def assert_zero(test, start, end, what):
    nonzero = [hex(i) for i in range(start, end) if EFI[i]]
    test.assertEqual(nonzero, [], f"non-zero bytes {what}")


def literal_region():
    """Start and end of the run of UCS-2 literals: from the first literal
    found to the first GUID, which the link places right after them."""
    starts = []
    for text in LITERALS:
        if text in SHARED_TAILS:
            continue
        at = EFI.find(ucs2(text))
        if at < 0:
            raise AssertionError(f"literal {text!r} not in the image")
        starts.append(at)
    return min(starts), ELF.symbol(GUIDS[0][0]).value


def split_literals(start, end):
    units = struct.unpack_from(f"<{(end - start) // 2}H", EFI, start)
    texts, current = [], []
    for unit in units:
        if unit == 0:
            texts.append("".join(map(chr, current)))
            current = []
        else:
            current.append(unit)
    return texts, current


class FlatImageIsTheElf(unittest.TestCase):
    def test_linked_at_zero_with_the_header_first(self):
        self.assertEqual(ELF.symbol("ImageHeader").value, 0)
        self.assertEqual(min(s.addr for s in ELF.loadable_sections), 0)
        self.assertEqual(ELF.entry, 0x200)

    def test_no_loadable_section_is_left_out_of_the_file(self):
        # objcopy drops NOBITS bytes; zero globals must be real bytes.
        nobits = [s.name for s in ELF.loadable_sections if s.type == elf_reader.SHT_NOBITS or s.size and not s.data]
        self.assertEqual(nobits, [])

    def test_file_holds_each_loadable_section_at_its_address(self):
        for section in ELF.loadable_sections:
            with self.subTest(section=section.name):
                self.assertEqual(EFI[section.addr:section.end], section.data,
                                 f"{section.name} at {section.addr:#x} differs from the ELF")

    def test_bytes_outside_the_sections_are_zero_padding(self):
        covered = set()
        for section in ELF.loadable_sections:
            covered.update(range(section.addr, section.end))
        stray = [hex(i) for i in range(len(EFI)) if i not in covered and EFI[i]]
        self.assertEqual(stray, [])
        self.assertGreaterEqual(len(EFI), max(s.end for s in ELF.loadable_sections))


class NoElfStructureInTheFile(unittest.TestCase):
    def test_no_elf_file_header(self):
        self.assertNotIn(b"\x7fELF", EFI)

    def test_no_symbol_or_string_table(self):
        # A symbol or section name in the file means a string table came along.
        names = {s.name for s in ELF.symbols if len(s.name) >= 4 and not s.name.startswith("$")}
        names |= {s.name for s in ELF.sections if s.name and s.name != ".text"}  # ".text" is also the PE section's name
        names |= {".dynsym", ".dynstr", ".hash", ".gnu.hash", ".symtab", ".strtab"}
        self.assertGreater(len(names), 20, "the ELF should carry its symbols for this check")
        found = sorted(name for name in names if name.encode() in EFI)
        self.assertEqual(found, [])


class DynamicSectionAndGot(unittest.TestCase):
    def test_dynamic_symbol_names_the_dynamic_section(self):
        self.assertEqual(ELF.symbol("_DYNAMIC").value, ELF.section(".dynamic").addr)

    def test_dynamic_section_is_what_the_machine_names_then_zero(self):
        # DT_SYMBOLIC then DT_NULL; on RISC-V the empty RELA table's tags between.
        dynamic = ELF.section(".dynamic")
        size = 2 * ARCH.word_bytes
        entries = ELF.dynamic_entries(EFI, dynamic.addr)
        expected = [(DYNAMIC_TAGS[tag], value) for tag, value in ARCH.dynamic_tags]
        self.assertEqual(expected[0][0], DYNAMIC_TAGS["SYMBOLIC"])
        self.assertEqual(expected[-1], (DYNAMIC_TAGS["NULL"], 0))
        self.assertEqual(entries[:len(expected)], expected)
        assert_zero(self, dynamic.addr + len(expected) * size, dynamic.end, "after DT_NULL in the dynamic section")

    @unittest.skipIf(ARCH.got_bytes, "this link writes a GOT")
    def test_no_got_where_the_link_writes_none(self):
        # RIP-relative code needs no GOT: any GOT here means something reached a symbol through one.
        self.assertEqual([s.name for s in ELF.sections if s.name.startswith(".got")], [])
        self.assertNotIn("_GLOBAL_OFFSET_TABLE_", {s.name for s in ELF.symbols})

    @unittest.skipUnless(ARCH.got_bytes, "this link writes no GOT")
    def test_got_holds_only_the_dynamic_section_address(self):
        # Where GNU ld puts _GLOBAL_OFFSET_TABLE_ differs: the GOT's first
        # word on 32-bit ARM, its last on AArch64 (after the three .got.plt words).
        got = ELF.section(".got")
        self.assertEqual(got.size, ARCH.got_bytes)
        dynamic_word = got.addr + ARCH.got_dynamic_word
        self.assertEqual(ELF.symbol("_GLOBAL_OFFSET_TABLE_").value, dynamic_word)
        self.assertEqual(word(dynamic_word), ELF.section(".dynamic").addr)
        assert_zero(self, got.addr, dynamic_word, "in the GOT before the dynamic section address")
        assert_zero(self, dynamic_word + ARCH.word_bytes, got.end, "in the GOT after the dynamic section address")

    def test_saved_references_are_three_zero_words_in_order(self):
        first = ELF.symbol(SAVED_REFERENCES[0]).value
        for index, name in enumerate(SAVED_REFERENCES):
            with self.subTest(name=name):
                symbol = ELF.symbol(name)
                self.assertTrue(ELF.in_section(symbol, ".data"))
                self.assertEqual(symbol.size, ARCH.word_bytes)
                self.assertEqual(symbol.value, first + ARCH.word_bytes * index)
                self.assertEqual(word(symbol.value), 0, "stored as zero in the file")


class OrderInsideTheSection(unittest.TestCase):
    def test_image_entry_is_the_first_code(self):
        entry = ELF.symbol("ImageEntry")
        self.assertEqual(entry.value, 0x200)
        functions = [s for s in ELF.symbols if s.type == elf_reader.STT_FUNC]
        self.assertEqual(min(functions, key=lambda s: s.value).name, "ImageEntry")

    def test_all_code_lies_before_the_literals(self):
        start, _ = literal_region()
        late = [s.name for s in ELF.symbols if s.type == elf_reader.STT_FUNC and s.end > start]
        self.assertEqual(late, [])
        code_end = max(s.end for s in ELF.symbols if s.type == elf_reader.STT_FUNC)
        self.assertLess(start - code_end, 4, "a gap between the code and the literals")
        assert_zero(self, code_end, start, "between the code and the literals")

    def test_literals_are_packed_each_exactly_once(self):
        start, end = literal_region()
        self.assertEqual(start % 2, 0)
        texts, unterminated = split_literals(start, end)
        self.assertEqual(unterminated, [], "the last literal before the GUIDs lacks its NUL")
        # Trailing empty strings are the zero padding up to the GUIDs' alignment.
        while texts and texts[-1] == "":
            texts.pop()
        padding = end - start - sum(2 * (len(t) + 1) for t in texts)
        self.assertLess(padding, 4, "more zero padding than the GUIDs' alignment needs")
        expected = Counter(t for t in LITERALS if t not in SHARED_TAILS)
        self.assertEqual(Counter(texts), expected, "literals missing, repeated or unexpected")

    def test_a_literal_that_is_a_tail_of_another_shares_its_storage(self):
        start, end = literal_region()
        texts, _ = split_literals(start, end)
        for tail, whole in SHARED_TAILS.items():
            with self.subTest(tail=tail):
                self.assertNotIn(tail, texts, f"{tail!r} stored on its own")
                self.assertIn(whole, texts)
                self.assertTrue(whole.endswith(tail))

    def test_guids_in_order_four_byte_aligned_with_their_values(self):
        first = ELF.symbol(GUIDS[0][0]).value
        for index, (name, text) in enumerate(GUIDS):
            with self.subTest(guid=name):
                symbol = ELF.symbol(name)
                self.assertEqual(symbol.value % 4, 0)
                self.assertEqual(symbol.size, 16)
                self.assertEqual(symbol.value, first + 16 * index)
                # bytes_le is the in-memory EFI_GUID: Data1-3 little-endian, Data4 as is.
                self.assertEqual(EFI[symbol.value:symbol.end], uuid.UUID(text).bytes_le)

    def test_data_follows_in_order_guids_dynamic_got_saved_references(self):
        guids_end = ELF.symbol(GUIDS[-1][0]).end
        dynamic = ELF.section(".dynamic")
        saved = ELF.symbol(SAVED_REFERENCES[0]).value
        self.assertLessEqual(guids_end, dynamic.addr)
        assert_zero(self, guids_end, dynamic.addr, "between the GUIDs and the dynamic section")
        before_saved, what = dynamic, "dynamic section"
        if ARCH.got_bytes:
            got = ELF.section(".got")
            self.assertLessEqual(dynamic.end, got.addr)
            before_saved, what = got, "GOT"
        self.assertLessEqual(before_saved.end, saved)
        assert_zero(self, before_saved.end, saved, f"between the {what} and the saved references")


if __name__ == "__main__":
    unittest.main(verbosity=2)
