"""What the Python tests share: where the tree, the build and the machine
description are (project), test keys and signing (keys), disks (disks),
driver runs (driver_runs), the expected report and its comparison
(reports), the NX image's hold as a boot shows it (holds), an ELF reader
(elf_reader) and the files make test sums up after ctest's summary
(summaries). CMake puts tests/ and tools/ on every
Python test's path; by hand: PYTHONPATH=tests:tools /usr/bin/python3 tests/...
"""
