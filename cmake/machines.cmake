# The machine description (machines/<key>.mk), as its one reader
# (tools/qemurun/machines.py) hands it over: this configure writes
# machines.cmake into the build tree through tools/machine_description.py and
# includes it, which sets BOOTREPORT_ARCHES (the keys), MACHINE.<key>.<field>
# for each field as written, defaults filled in (MACHINE.<key>.<generation>.<field>
# for a generation's), and MACHINE.<key>.efi, .elf, .probe_efi, .probe_elf, the
# built files under BOOTREPORT_BUILD_DIR, and the NX edition's under its nx/:
# .nx_efi, .nx_elf, .nx_probe_efi, .nx_probe_elf, .nx_write_probe_efi,
# .nx_write_probe_elf. A change to any of the files, or a file more or less,
# configures again.
file(GLOB machine_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/machines/*.mk")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${machine_files}
  "${PROJECT_SOURCE_DIR}/tools/machine_description.py" "${PROJECT_SOURCE_DIR}/tools/qemurun/machines.py")
execute_process(
  COMMAND /usr/bin/python3 -B "${PROJECT_SOURCE_DIR}/tools/machine_description.py" cmake "${CMAKE_BINARY_DIR}/machines.cmake"
  RESULT_VARIABLE status ERROR_VARIABLE refusal)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the machine description is refused:\n${refusal}")
endif()
include("${CMAKE_BINARY_DIR}/machines.cmake")

# A file each machine must have, its path written with <key> and <folder>
# for the machine's (in `what` too): one without it stops the configure, a
# line each, naming the file and what it holds.
function(bootreport_require_per_machine path_pattern what)
  foreach(arch ${BOOTREPORT_ARCHES})
    string(REPLACE "<key>" "${arch}" path "${path_pattern}")
    string(REPLACE "<folder>" "${MACHINE.${arch}.folder}" path "${path}")
    string(REPLACE "<key>" "${arch}" held "${what}")
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${path}")
      message(SEND_ERROR "machines/${arch}.mk: no ${path}, ${held} (HACKING.md, Adding an architecture)")
    endif()
  endforeach()
endfunction()
