"""The header checked field by field, from tables of (offset, name, width,
expected): each edition's header check names its tables and its file, and
these checks compare each field with its row."""
import struct
from typing import List, Sequence, Tuple, Union

Field = Tuple[int, str, int, Union[int, bytes]]
UNSIGNED = {1: "<B", 2: "<H", 4: "<I", 8: "<Q"}


def field_value(data: bytes, offset: int, width: int, expected: Union[int, bytes]) -> Union[int, bytes]:
    if isinstance(expected, bytes):
        return data[offset:offset + width]
    return struct.unpack_from(UNSIGNED[width], data, offset)[0]


def show(value: Union[int, bytes]) -> str:
    return str(value) if isinstance(value, bytes) else hex(value)


class HeaderFieldChecks:
    """Mixed into a unittest.TestCase that sets the file and its tables."""
    EFI: bytes
    DOS_HEADER: List[Field]
    PE_SIGNATURE: List[Field]
    COFF_FILE_HEADER: List[Field]
    OPTIONAL_HEADER: List[Field]
    DATA_DIRECTORIES: List[Field]
    SECTION_HEADERS: List[Field]

    def check_table(self, table: Sequence[Field]) -> None:
        for offset, name, width, expected in table:
            with self.subTest(field=name, offset=hex(offset)):  # type: ignore[attr-defined]
                actual = field_value(self.EFI, offset, width, expected)
                self.assertEqual(actual, expected,  # type: ignore[attr-defined]
                                 f"{name} at {offset:#x} is {show(actual)}, expected {show(expected)}")

    def test_dos_header(self) -> None:
        self.check_table(self.DOS_HEADER)

    def test_pe_signature(self) -> None:
        self.check_table(self.PE_SIGNATURE)

    def test_coff_file_header(self) -> None:
        self.check_table(self.COFF_FILE_HEADER)

    def test_optional_header(self) -> None:
        self.check_table(self.OPTIONAL_HEADER)

    def test_data_directories_are_all_empty(self) -> None:
        self.check_table(self.DATA_DIRECTORIES)

    def test_section_headers(self) -> None:
        self.check_table(self.SECTION_HEADERS)
