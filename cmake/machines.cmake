# Reads the machine description (machines/<key>.mk, the same lines make
# includes): BOOTREPORT_ARCHES lists the keys, MACHINE.<key>.<field> holds
# each field as written (MACHINE.<key>.<generation>.<field> for a
# generation's), and MACHINE.<key>.efi, .elf, .probe_efi, .probe_elf the
# built files under BOOTREPORT_BUILD_DIR.
file(GLOB machine_files "${PROJECT_SOURCE_DIR}/machines/*.mk")
list(SORT machine_files)
set(BOOTREPORT_ARCHES "")
foreach(machine_file ${machine_files})
  get_filename_component(key "${machine_file}" NAME_WE)
  if(key STREQUAL "edk2")
    continue()
  endif()
  list(APPEND BOOTREPORT_ARCHES ${key})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${machine_file}")
  file(STRINGS "${machine_file}" lines REGEX "^${key}\\.[A-Za-z0-9_.]+ *:=")
  foreach(line ${lines})
    string(REGEX MATCH "^${key}\\.([A-Za-z0-9_.]+) *:= *(.*)$" _ "${line}")
    string(STRIP "${CMAKE_MATCH_2}" value)
    set(MACHINE.${key}.${CMAKE_MATCH_1} "${value}")
  endforeach()
  set(MACHINE.${key}.efi "${BOOTREPORT_BUILD_DIR}/${MACHINE.${key}.image}.efi")
  set(MACHINE.${key}.elf "${BOOTREPORT_BUILD_DIR}/${MACHINE.${key}.image}.elf")
  set(MACHINE.${key}.probe_efi "${BOOTREPORT_BUILD_DIR}/probe/${MACHINE.${key}.probe}.efi")
  set(MACHINE.${key}.probe_elf "${BOOTREPORT_BUILD_DIR}/probe/${MACHINE.${key}.probe}.elf")
endforeach()
if(NOT BOOTREPORT_ARCHES)
  message(FATAL_ERROR "no machine description under ${PROJECT_SOURCE_DIR}/machines")
endif()
