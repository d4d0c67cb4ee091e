"""The build refuses an image larger than its limit, and says by how much;
a test-only probe has a larger limit of its own. The padded links go through
the Makefile's own rules for the flat files, so the check is proven where the
build runs it, with the limits the build uses."""
import subprocess
import unittest

import image_files as image
from image_link import IMAGE_OBJECTS, PROBE_OBJECTS, ScratchLinks, make_flat_file, make_variable

CHECK_SIZE = image.SOURCE_DIR / "tools" / "check-size.sh"
LIMIT = int(make_variable("IMAGE_BYTES_LIMIT")[0])
PROBE_LIMIT = int(make_variable("PROBE_BYTES_LIMIT")[0])
HARD_LIMIT = 3072



class SizeLimit(ScratchLinks):
    def padding(self, size):
        # Read-only data: the classic image's one section holds it as any other.
        return super().padding(size, "const")


    def test_the_shipping_link_passes_and_a_padded_link_is_refused_with_its_size(self):
        plain, build_dir = self.link("plain", IMAGE_OBJECTS)
        result = make_flat_file(plain, build_dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(plain.read_bytes(), image.read_efi())

        # 1 KiB of data more than the shipping image: the flat file grows to 4096 bytes.
        padded, build_dir = self.link("padded", [*IMAGE_OBJECTS, self.padding(1024)])
        result = make_flat_file(padded, build_dir)
        self.assertNotEqual(result.returncode, 0, "the build accepted a 4096-byte image")
        # The limit the build passes is the hard one, 3072, whatever LIMIT says.
        self.assertIn(f"image is 4096 bytes, over the limit of {HARD_LIMIT} bytes by 1024", result.stderr)
        self.assertFalse(padded.exists(), "a refused image was left where the build puts the image")

    def test_a_probe_may_pass_the_image_limit_up_to_its_own(self):
        # One 0x200 step over the image's limit builds, so that a fault which
        # grows the shared code reaches the tests; past the probe's own limit
        # it is refused all the same.
        self.assertGreater(PROBE_LIMIT, HARD_LIMIT + 512, "a probe one step over the image's limit is refused")
        self.check_probe_limit(PROBE_OBJECTS, PROBE_LIMIT)

    def test_the_limit_itself_passes_one_byte_more_is_refused(self):
        for size, accepted in [(LIMIT - 1, True), (LIMIT, True), (LIMIT + 1, False)]:
            with self.subTest(size=size):
                path = self.directory / f"file-{size}"
                path.write_bytes(bytes(size))
                result = subprocess.run([str(CHECK_SIZE), str(path), str(LIMIT)], capture_output=True, text=True)
                self.assertEqual(result.returncode == 0, accepted, result.stderr)
                if not accepted:
                    self.assertIn(f"image is {size} bytes, over the limit of {LIMIT} bytes by 1", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
