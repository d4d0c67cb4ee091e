"""The image's compile and link inputs, asked of the Makefile itself, so
that a check's own links use exactly the shipping flags and objects."""
import subprocess
from typing import List

import image_files as image


def make_variable(name: str, *assignments: str) -> List[str]:
    """The words of a make variable as the Makefile sets it."""
    result = subprocess.run(
        ["make", "-s", "--no-print-directory", "-C", str(image.SOURCE_DIR), *assignments,
         "--eval", "bootreport-print-%: ; @echo $($*)", f"bootreport-print-{name}"],
        capture_output=True, text=True, check=True)
    return result.stdout.split()


KEY = image.ARCH.key
CXXFLAGS = make_variable(f"{KEY}_CXXFLAGS")
LDFLAGS = make_variable(f"{KEY}_LDFLAGS")
IMAGE_OBJECTS = [str(image.BUILD_DIR / "obj" / KEY / f"{source}.o") for source in make_variable(f"{KEY}_SOURCES")]
PROBE_OBJECTS = make_variable(f"{KEY}_PROBE_OBJECTS", f"BUILD={image.BUILD_DIR}")
