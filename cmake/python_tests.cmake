# Python tests. Each runs under Debian's python3 (the one with
# python3-pefile), with the support layer (tests/support, imported as
# support) and the driver's package and tools (tools/) on its path, the
# build it reads, and the folder where it leaves what make test prints
# after ctest's summary (tests/support/summaries.py).
set(BOOTREPORT_PYTHON /usr/bin/python3)
set(BOOTREPORT_SUMMARIES "${PROJECT_BINARY_DIR}/summaries")
set(BOOTREPORT_PYTHON_ENVIRONMENT
  "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests:${PROJECT_SOURCE_DIR}/tools"
  "BOOTREPORT_BUILD_DIR=${BOOTREPORT_BUILD_DIR}"
  "BOOTREPORT_SUMMARIES=${BOOTREPORT_SUMMARIES}")

# add_python_test(NAME SCRIPT [ARGS ...] [LABELS ...] [TIMEOUT s]
#                 [ENVIRONMENT VAR=value ...] [WORKING_DIRECTORY dir])
# SCRIPT is relative to the calling CMakeLists.txt's folder.
function(add_python_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 test "" "TIMEOUT;WORKING_DIRECTORY" "ARGS;LABELS;ENVIRONMENT")
  if(NOT test_WORKING_DIRECTORY)
    set(test_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  add_test(NAME ${name}
    COMMAND ${BOOTREPORT_PYTHON} -B ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${test_ARGS}
    WORKING_DIRECTORY ${test_WORKING_DIRECTORY})
  set(environment ${BOOTREPORT_PYTHON_ENVIRONMENT} ${test_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES LABELS "${test_LABELS}" ENVIRONMENT "${environment}")
  if(test_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${test_TIMEOUT})
  endif()
endfunction()

# Sets ${out} to the lines SCRIPT --list prints, one list item each: the
# tests a script derives from the machine description. Configured again when
# a Python file of its folder or of the support layer changes.
function(python_listing script out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${BOOTREPORT_PYTHON_ENVIRONMENT}
      ${BOOTREPORT_PYTHON} -B ${CMAKE_CURRENT_SOURCE_DIR}/${script} --list
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${script} --list failed (${status})")
  endif()
  file(GLOB sources "${CMAKE_CURRENT_SOURCE_DIR}/*.py" "${PROJECT_SOURCE_DIR}/tests/support/*.py")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
  string(STRIP "${listing}" listing)
  string(REPLACE "\n" ";" listing "${listing}")
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()
