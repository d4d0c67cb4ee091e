"""The build refuses an NX image whose file passes its limit in bytes, or
whose SizeOfImage passes its limit, and says by how much; its test-only
probes have a file limit of their own. The padded links go through the
Makefile's own rule for the NX flat files, so the checks are proven where
the build runs them, with the limits the build uses."""
import struct
import subprocess
import unittest

import image_files as image
from image_link import NX_LDFLAGS, NX_OBJECTS, NX_PROBE_OBJECTS, ScratchLinks, make_flat_file, make_variable

CHECK_SIZE = image.SOURCE_DIR / "tools" / "check-size.sh"
BYTES_LIMIT = int(make_variable("NX_IMAGE_BYTES_LIMIT")[0])
SIZE_LIMIT = int(make_variable("NX_IMAGE_SIZE_LIMIT")[0], 0)
PROBE_BYTES_LIMIT = int(make_variable("NX_PROBE_BYTES_LIMIT")[0])
# The file: headers, code, one 0x200 step each for data and SBAT and one for
# the hold's code; SizeOfImage: four pages.
HARD_BYTES_LIMIT = 4608
HARD_SIZE_LIMIT = 0x4000


def size_of_image(data):
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    return struct.unpack_from("<I", data, optional + 56)[0]


class NxSizeLimits(ScratchLinks):
    LINK_FLAGS = NX_LDFLAGS
    EDITION_FOLDER = "nx"

    def test_the_shipping_link_passes_and_padded_links_are_refused_with_their_sizes(self):
        plain, build_dir = self.link("plain", NX_OBJECTS)
        result = make_flat_file(plain, build_dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(plain.read_bytes(), image.read_efi())

        # (data added, its SizeOfImage): 1 KiB more data takes .data two
        # 0x200 steps past its own in the file, past the limit whatever the
        # machine's code, and stays in its page; 4 KiB more takes it to a
        # second page, and .sbat after it.
        for added, image_size in [(1024, 0x4000), (4096, 0x5000)]:
            file_bytes = len(image.read_efi()) + added
            with self.subTest(added=added):
                padded, build_dir = self.link(f"padded-{added}", [*NX_OBJECTS, self.padding(added)])
                result = make_flat_file(padded, build_dir)
                self.assertNotEqual(result.returncode, 0, f"the build accepted a {file_bytes}-byte NX image")
                # The limits the build passes are the hard ones, whatever the variables say.
                self.assertIn(f"image is {file_bytes} bytes, over the limit of {HARD_BYTES_LIMIT} bytes by "
                              f"{file_bytes - HARD_BYTES_LIMIT}", result.stderr)
                refused_size = f"SizeOfImage is {image_size:#x}, over the limit of {HARD_SIZE_LIMIT:#x} by"
                if image_size > HARD_SIZE_LIMIT:
                    self.assertIn(f"{refused_size} {image_size - HARD_SIZE_LIMIT:#x}", result.stderr)
                else:
                    self.assertNotIn("SizeOfImage", result.stderr)
                self.assertFalse(padded.exists(), "a refused image was left where the build puts the image")

    def test_a_probe_may_pass_the_image_limit_up_to_its_own(self):
        self.assertGreater(PROBE_BYTES_LIMIT, HARD_BYTES_LIMIT, "a probe one step over the image's limit is refused")
        self.check_probe_limit(NX_PROBE_OBJECTS, PROBE_BYTES_LIMIT)

    def test_the_size_of_image_limit_itself_passes_one_byte_more_is_refused(self):
        # The file's own bytes are within its limit: only SizeOfImage is under test.
        shipped = image.read_efi()
        self.assertEqual(size_of_image(shipped), SIZE_LIMIT)
        optional = struct.unpack_from("<I", shipped, 0x3C)[0] + 24
        for size, accepted in [(SIZE_LIMIT - 1, True), (SIZE_LIMIT, True), (SIZE_LIMIT + 1, False)]:
            with self.subTest(size_of_image=hex(size)):
                copy = bytearray(shipped)
                struct.pack_into("<I", copy, optional + 56, size)
                path = self.directory / f"size-of-image-{size:x}.efi"
                path.write_bytes(copy)
                result = subprocess.run([str(CHECK_SIZE), str(path), str(BYTES_LIMIT), hex(SIZE_LIMIT)],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode == 0, accepted, result.stderr)
                if not accepted:
                    self.assertEqual(result.stderr.strip(), f"check-size: {path}: SizeOfImage is {size:#x}, over the "
                                                            f"limit of {SIZE_LIMIT:#x} by 0x1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
