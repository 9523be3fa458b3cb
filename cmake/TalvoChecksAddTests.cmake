# Run by ctest (through the include file that talvo_discover_checks writes):
# lists the checks of _talvo_EXECUTABLE and writes one add_test per check to
# _talvo_TESTS_FILE.

# _talvo_bracket: `text` as a bracket argument, which keeps every character.
include("${CMAKE_CURRENT_LIST_DIR}/TalvoChecks.cmake")

# `out` = the JSON listing of the checks, one object per line. The listing
# format is gated behind the experimental permit, which is set for this one
# run and put back before any test starts.
function(_talvo_list out)
  if(DEFINED ENV{TALVO_TEST_EXPERIMENTAL})
    set(permit "$ENV{TALVO_TEST_EXPERIMENTAL}")
  endif()
  set(ENV{TALVO_TEST_EXPERIMENTAL} 1)
  execute_process(COMMAND "${_talvo_EXECUTABLE}" -Z unstable-options --list --format json
                  WORKING_DIRECTORY "${_talvo_WORKING_DIRECTORY}"
                  TIMEOUT ${_talvo_TIMEOUT}
                  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(DEFINED permit)
    set(ENV{TALVO_TEST_EXPERIMENTAL} "${permit}")
  else()
    unset(ENV{TALVO_TEST_EXPERIMENTAL})
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "talvo_discover_checks: `${_talvo_EXECUTABLE} -Z unstable-options "
                        "--list --format json` ended with ${status}:\n${errors}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# The listing as a CMake list of its lines, made in a few passes over the
# whole text: each step of the loop below then costs its own line's length,
# never the rest of the listing's (a command copies every variable it is
# handed). `;`, `[` and `]` would split or join list elements, and a line of
# the listing holds them only inside its JSON strings, where their escapes
# read back as the same characters.
function(_talvo_lines out listing)
  string(REPLACE ";" "\\u003b" listing "${listing}")
  string(REPLACE "[" "\\u005b" listing "${listing}")
  string(REPLACE "]" "\\u005d" listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# A check that skips itself at run time is "Skipped" in CTest: the run ends
# with the skip code the runner is told to use. The caller's SKIP_RETURN_CODE
# is the code, when given.
set(_talvo_skip_code 77)
set(_talvo_key "")
foreach(_talvo_property IN LISTS _talvo_PROPERTIES)
  if(_talvo_key STREQUAL "")
    set(_talvo_key "${_talvo_property}")
  else()
    if(_talvo_key STREQUAL "SKIP_RETURN_CODE")
      set(_talvo_skip_code "${_talvo_property}")
    endif()
    set(_talvo_key "")
  endif()
endforeach()
set(_talvo_skip_setting "TALVO_TEST_SKIP_STATUS=set:${_talvo_skip_code}")

# The labels among the caller's PROPERTIES (name, value pairs), which a
# row's label adds to, and the pairs as arguments; the caller's environment
# changes keep the skip code's beside them.
set(_talvo_labels "")
set(_talvo_properties "")
set(_talvo_key "")
set(_talvo_environment_given 0)
foreach(_talvo_property IN LISTS _talvo_PROPERTIES)
  if(_talvo_key STREQUAL "")
    set(_talvo_key "${_talvo_property}")
  else()
    if(_talvo_key STREQUAL "LABELS")
      set(_talvo_labels "${_talvo_property}")
    elseif(_talvo_key STREQUAL "ENVIRONMENT_MODIFICATION")
      set(_talvo_property "${_talvo_skip_setting};${_talvo_property}")
      set(_talvo_environment_given 1)
    endif()
    set(_talvo_key "")
  endif()
  _talvo_bracket(_talvo_quoted "${_talvo_property}")
  string(APPEND _talvo_properties " ${_talvo_quoted}")
endforeach()

# What every test shares, quoted once.
_talvo_bracket(_talvo_exe "${_talvo_EXECUTABLE}")
foreach(_talvo_arg IN LISTS _talvo_EXTRA_ARGS)
  _talvo_bracket(_talvo_quoted "${_talvo_arg}")
  string(APPEND _talvo_exe " ${_talvo_quoted}")
endforeach()
# A check that is gone by the time its test runs selects nothing, which the
# runner counts as success: in any report format, that fails the test.
_talvo_bracket(_talvo_shared [[running 0 tests|"test_count": 0|tests="0"]])
set(_talvo_shared "FAIL_REGULAR_EXPRESSION ${_talvo_shared} SKIP_RETURN_CODE ${_talvo_skip_code}")
if(NOT _talvo_environment_given)
  _talvo_bracket(_talvo_quoted "${_talvo_skip_setting}")
  string(APPEND _talvo_shared " ENVIRONMENT_MODIFICATION ${_talvo_quoted}")
endif()
# CTest looks a test up among all tests for each property it is given, so a
# test gets one call with as few properties as it needs: a test runs in the
# directory that declares it unless told otherwise.
if(_talvo_WORKING_DIRECTORY_GIVEN)
  _talvo_bracket(_talvo_dir "${_talvo_WORKING_DIRECTORY}")
  set(_talvo_shared "WORKING_DIRECTORY ${_talvo_dir} ${_talvo_shared}")
endif()

_talvo_list(_talvo_listing)
_talvo_lines(_talvo_listing "${_talvo_listing}")
file(WRITE "${_talvo_TESTS_FILE}.new"
     "# Written by talvo_discover_checks from the listing of ${_talvo_EXECUTABLE}.\n")
# The tests go to the file in batches: appending to a variable copies it.
set(_talvo_batch "")
set(_talvo_batched 0)
foreach(_talvo_line IN LISTS _talvo_listing)
  string(JSON _talvo_type ERROR_VARIABLE _talvo_error GET "${_talvo_line}" type)
  if(NOT _talvo_type STREQUAL "test")
    continue()
  endif()
  string(JSON _talvo_event ERROR_VARIABLE _talvo_error GET "${_talvo_line}" event)
  if(NOT _talvo_event STREQUAL "discovered")
    continue()
  endif()
  string(JSON _talvo_name GET "${_talvo_line}" name)
  string(FIND "${_talvo_name}" "\n" _talvo_line_end)
  if(NOT _talvo_line_end EQUAL -1)
    message(WARNING "talvo_discover_checks: skipped a check whose name holds a line end: "
                    "${_talvo_name}")
    continue()
  endif()
  string(JSON _talvo_ignore GET "${_talvo_line}" ignore)
  string(JSON _talvo_source_path GET "${_talvo_line}" source_path)
  string(JSON _talvo_start_line GET "${_talvo_line}" start_line)
  string(JSON _talvo_base ERROR_VARIABLE _talvo_error GET "${_talvo_line}" base)
  # The settings the check registered with, as CTest's own properties.
  set(_talvo_own "")
  string(JSON _talvo_value ERROR_VARIABLE _talvo_missing GET "${_talvo_line}" timeout)
  if(NOT _talvo_missing)
    string(APPEND _talvo_own " TIMEOUT ${_talvo_value}")
  endif()
  string(JSON _talvo_value ERROR_VARIABLE _talvo_missing GET "${_talvo_line}" threads)
  if(NOT _talvo_missing)
    string(APPEND _talvo_own " PROCESSORS ${_talvo_value}")
  endif()
  # A group of one at a time is a lock; CTest has no lock for N at once.
  string(JSON _talvo_value ERROR_VARIABLE _talvo_missing GET "${_talvo_line}" group_limit)
  if(NOT _talvo_missing AND _talvo_value EQUAL 1)
    string(JSON _talvo_value GET "${_talvo_line}" group)
    string(REPLACE ";" "\\;" _talvo_value "${_talvo_value}")
    _talvo_bracket(_talvo_value "${_talvo_value}")
    string(APPEND _talvo_own " RESOURCE_LOCK ${_talvo_value}")
  endif()

  _talvo_bracket(_talvo_test "${_talvo_TEST_PREFIX}${_talvo_name}")
  _talvo_bracket(_talvo_check "${_talvo_name}")
  # IDEs jump to FILE:LINE; a path the build made relative is taken from
  # the source directory of the project that asked for the discovery.
  if(IS_ABSOLUTE "${_talvo_source_path}")
    _talvo_bracket(_talvo_site "${_talvo_source_path}:${_talvo_start_line}")
  else()
    _talvo_bracket(_talvo_site "${_talvo_SOURCE_DIR}/${_talvo_source_path}:${_talvo_start_line}")
  endif()
  string(APPEND _talvo_batch
         "add_test(${_talvo_test} ${_talvo_exe} --exact ${_talvo_check})\n"
         "set_tests_properties(${_talvo_test} PROPERTIES ${_talvo_shared}\n"
         "  DEF_SOURCE_LINE ${_talvo_site}")
  if(_talvo_ignore)
    string(APPEND _talvo_batch " DISABLED TRUE")
  endif()
  # The caller's properties come after the check's own, and win.
  string(APPEND _talvo_batch "${_talvo_own}${_talvo_properties}")
  if(NOT _talvo_error AND NOT _talvo_base STREQUAL "")
    # After the caller's properties, and added to the caller's labels. A
    # label is a list: a semicolon in the name must not split it.
    string(REPLACE ";" "\\;" _talvo_label "${_talvo_base}")
    if(NOT _talvo_labels STREQUAL "")
      set(_talvo_label "${_talvo_labels};${_talvo_label}")
    endif()
    _talvo_bracket(_talvo_label "${_talvo_label}")
    string(APPEND _talvo_batch " LABELS ${_talvo_label}")
  endif()
  string(APPEND _talvo_batch ")\n")
  math(EXPR _talvo_batched "${_talvo_batched} + 1")
  if(_talvo_batched EQUAL 64)
    file(APPEND "${_talvo_TESTS_FILE}.new" "${_talvo_batch}")
    set(_talvo_batch "")
    set(_talvo_batched 0)
  endif()
endforeach()
file(APPEND "${_talvo_TESTS_FILE}.new" "${_talvo_batch}")
file(RENAME "${_talvo_TESTS_FILE}.new" "${_talvo_TESTS_FILE}")
