# Run by ctest (through the include file that talvo_discover_checks writes):
# lists the checks of _talvo_EXECUTABLE and writes one add_test per check to
# _talvo_TESTS_FILE.

# _talvo_bracket: `text` as a bracket argument, which keeps every character.
include("${CMAKE_CURRENT_LIST_DIR}/TalvoChecks.cmake")

# `out` = the names of the checks that `<exe> -q --list <args>` lists, one per
# line ("NAME: test"), joined by line ends; names stay byte for byte.
function(_talvo_list out)
  execute_process(COMMAND "${_talvo_EXECUTABLE}" -q --list ${ARGN}
                  WORKING_DIRECTORY "${_talvo_WORKING_DIRECTORY}"
                  TIMEOUT ${_talvo_TIMEOUT}
                  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "talvo_discover_checks: `${_talvo_EXECUTABLE} -q --list ${ARGN}` "
                        "ended with ${status}:\n${errors}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# Sets `var` to each name of the listing held in `listing_var` and calls the
# macro named after them. A CMake list would split names at semicolons and
# trip on brackets, so the text is cut by hand; only variable names pass
# through macro arguments, never the text itself.
macro(_talvo_each_name listing_var var)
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
    string(LENGTH "${_talvo_line}" _talvo_length)
    if(_talvo_line MATCHES ": test$")
      math(EXPR _talvo_length "${_talvo_length} - 6")
      string(SUBSTRING "${_talvo_line}" 0 ${_talvo_length} ${var})
      cmake_language(CALL ${ARGN})
    elseif(NOT _talvo_line STREQUAL "")
      message(WARNING "talvo_discover_checks: skipped a listing line that names no check "
                      "(a name with a line end?): ${_talvo_line}")
    endif()
  endwhile()
endmacro()

macro(_talvo_mark_ignored)
  string(APPEND _talvo_ignored "${_talvo_name}\n")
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
  string(APPEND _talvo_script
         "add_test(${_talvo_test} ${_talvo_exe}${_talvo_args} --exact ${_talvo_check})\n"
         "set_tests_properties(${_talvo_test} PROPERTIES WORKING_DIRECTORY ${_talvo_dir}\n"
         "  FAIL_REGULAR_EXPRESSION ${_talvo_nothing_ran})\n")
  string(FIND "\n${_talvo_ignored}" "\n${_talvo_name}\n" _talvo_found)
  if(NOT _talvo_found EQUAL -1)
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
endmacro()

# A check that is gone by the time its test runs selects nothing, which the
# runner counts as success: in any report format, that fails the test.
_talvo_bracket(_talvo_nothing_ran [[running 0 tests|"test_count": 0|tests="0"]])

_talvo_list(_talvo_all)
_talvo_list(_talvo_ignored_listing --ignored)
set(_talvo_ignored "")
_talvo_each_name(_talvo_ignored_listing _talvo_name _talvo_mark_ignored)
set(_talvo_script "# Written by talvo_discover_checks from the listing of ${_talvo_EXECUTABLE}.\n")
_talvo_each_name(_talvo_all _talvo_name _talvo_add_test)
file(WRITE "${_talvo_TESTS_FILE}.new" "${_talvo_script}")
file(RENAME "${_talvo_TESTS_FILE}.new" "${_talvo_TESTS_FILE}")
