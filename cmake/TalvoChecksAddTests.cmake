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

# For each listed check of the listing held in `listing_var`, sets
# _talvo_name, _talvo_ignore, _talvo_source_path, _talvo_start_line and
# _talvo_base (the check a table's row belongs to; empty for a plain check),
# and calls the macro named after them. A CMake list would split lines at
# semicolons and trip on brackets, so the text is cut by hand; only variable
# names pass through macro arguments, never the text itself.
macro(_talvo_each_check listing_var)
  set(_talvo_rest "${${listing_var}}")
  while(NOT _talvo_rest STREQUAL "")
    string(FIND "${_talvo_rest}" "\n" _talvo_end)
    if(_talvo_end EQUAL -1)
      set(_talvo_line "${_talvo_rest}")
      set(_talvo_rest "")
    else()
      string(SUBSTRING "${_talvo_rest}" 0 ${_talvo_end} _talvo_line)
      math(EXPR _talvo_end "${_talvo_end} + 1")
      string(SUBSTRING "${_talvo_rest}" ${_talvo_end} -1 _talvo_rest)
    endif()
    if(NOT _talvo_line STREQUAL "")
      string(JSON _talvo_event ERROR_VARIABLE _talvo_error GET "${_talvo_line}" event)
      string(JSON _talvo_type ERROR_VARIABLE _talvo_error GET "${_talvo_line}" type)
      if(_talvo_event STREQUAL "discovered" AND _talvo_type STREQUAL "test")
        string(JSON _talvo_name GET "${_talvo_line}" name)
        string(JSON _talvo_ignore GET "${_talvo_line}" ignore)
        string(JSON _talvo_source_path GET "${_talvo_line}" source_path)
        string(JSON _talvo_start_line GET "${_talvo_line}" start_line)
        string(JSON _talvo_base ERROR_VARIABLE _talvo_error GET "${_talvo_line}" base)
        if(_talvo_error)
          set(_talvo_base "")
        endif()
        string(FIND "${_talvo_name}" "\n" _talvo_line_end)
        if(_talvo_line_end EQUAL -1)
          cmake_language(CALL ${ARGN})
        else()
          message(WARNING "talvo_discover_checks: skipped a check whose name holds a line end: "
                          "${_talvo_name}")
        endif()
      endif()
    endif()
  endwhile()
endmacro()

macro(_talvo_add_test)
  _talvo_bracket(_talvo_test "${_talvo_TEST_PREFIX}${_talvo_name}")
  _talvo_bracket(_talvo_exe "${_talvo_EXECUTABLE}")
  _talvo_bracket(_talvo_check "${_talvo_name}")
  set(_talvo_args "")
  foreach(_talvo_arg IN LISTS _talvo_EXTRA_ARGS)
    _talvo_bracket(_talvo_quoted "${_talvo_arg}")
    string(APPEND _talvo_args " ${_talvo_quoted}")
  endforeach()
  _talvo_bracket(_talvo_dir "${_talvo_WORKING_DIRECTORY}")
  # IDEs jump to FILE:LINE; a path the build made relative is taken from
  # the source directory of the project that asked for the discovery.
  if(IS_ABSOLUTE "${_talvo_source_path}")
    set(_talvo_file "${_talvo_source_path}")
  else()
    set(_talvo_file "${_talvo_SOURCE_DIR}/${_talvo_source_path}")
  endif()
  _talvo_bracket(_talvo_site "${_talvo_file}:${_talvo_start_line}")
  string(APPEND _talvo_script
         "add_test(${_talvo_test} ${_talvo_exe}${_talvo_args} --exact ${_talvo_check})\n"
         "set_tests_properties(${_talvo_test} PROPERTIES WORKING_DIRECTORY ${_talvo_dir}\n"
         "  FAIL_REGULAR_EXPRESSION ${_talvo_nothing_ran}\n"
         "  DEF_SOURCE_LINE ${_talvo_site})\n")
  if(_talvo_ignore)
    string(APPEND _talvo_script "set_tests_properties(${_talvo_test} PROPERTIES DISABLED TRUE)\n")
  endif()
  if(_talvo_PROPERTIES)
    set(_talvo_properties "")
    foreach(_talvo_property IN LISTS _talvo_PROPERTIES)
      _talvo_bracket(_talvo_quoted "${_talvo_property}")
      string(APPEND _talvo_properties " ${_talvo_quoted}")
    endforeach()
    string(APPEND _talvo_script
           "set_tests_properties(${_talvo_test} PROPERTIES${_talvo_properties})\n")
  endif()
  if(NOT _talvo_base STREQUAL "")
    # After the caller's properties, and added to the caller's labels. A
    # label is a list: a semicolon in the name must not split it.
    string(REPLACE ";" "\\;" _talvo_label "${_talvo_base}")
    if(NOT _talvo_labels STREQUAL "")
      set(_talvo_label "${_talvo_labels};${_talvo_label}")
    endif()
    _talvo_bracket(_talvo_label "${_talvo_label}")
    string(APPEND _talvo_script
           "set_tests_properties(${_talvo_test} PROPERTIES LABELS ${_talvo_label})\n")
  endif()
endmacro()

# The labels among the caller's PROPERTIES (name, value pairs), which a
# row's label adds to.
set(_talvo_labels "")
set(_talvo_key "")
foreach(_talvo_property IN LISTS _talvo_PROPERTIES)
  if(_talvo_key STREQUAL "")
    set(_talvo_key "${_talvo_property}")
  else()
    if(_talvo_key STREQUAL "LABELS")
      set(_talvo_labels "${_talvo_property}")
    endif()
    set(_talvo_key "")
  endif()
endforeach()

# A check that is gone by the time its test runs selects nothing, which the
# runner counts as success: in any report format, that fails the test.
_talvo_bracket(_talvo_nothing_ran [[running 0 tests|"test_count": 0|tests="0"]])

_talvo_list(_talvo_listing)
set(_talvo_script "# Written by talvo_discover_checks from the listing of ${_talvo_EXECUTABLE}.\n")
_talvo_each_check(_talvo_listing _talvo_add_test)
file(WRITE "${_talvo_TESTS_FILE}.new" "${_talvo_script}")
file(RENAME "${_talvo_TESTS_FILE}.new" "${_talvo_TESTS_FILE}")
