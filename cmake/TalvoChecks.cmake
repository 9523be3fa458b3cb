# talvo_discover_checks: one CTest test per check of a check executable.
#
#   talvo_discover_checks(<target>
#                         [EXTRA_ARGS arg...]          # before --exact on every run
#                         [TEST_PREFIX prefix]         # CTest name = prefix + check name
#                         [WORKING_DIRECTORY dir]
#                         [PROPERTIES name value...]   # set on every discovered test
#                         [DISCOVERY_TIMEOUT seconds]) # for the --list runs (default 30)
#
# When ctest starts, the executable is asked for its checks with --list (again
# only after it was rebuilt), and each check becomes a test that runs
# `<exe> [EXTRA_ARGS] --exact <name>`. Ignored checks are added disabled. Each
# test has DEF_SOURCE_LINE ("FILE:LINE", where the listing puts the check; a
# relative path is taken from PROJECT_SOURCE_DIR), and the rows of a table
# (TALVO_CHECK_EACH, TALVO_CHECK_TYPES) have their base check's name as their
# label. Names may hold spaces, quotes, backslashes, tabs, semicolons and
# brackets; a name with a line end is left out with a warning. An EXTRA_ARGS
# or PROPERTIES value holding a semicolon stays one value. A check that skips
# itself at run time is "Skipped": each test has SKIP_RETURN_CODE (77, or the
# caller's) and the runner is told that code by TALVO_TEST_SKIP_STATUS, set
# through ENVIRONMENT_MODIFICATION (the caller's changes follow it).
# The settings a check registered with become its test's TIMEOUT, PROCESSORS
# (the threads it occupies) and RESOURCE_LOCK (a group of one at a time);
# the caller's PROPERTIES win over them.
include_guard(GLOBAL)

function(talvo_discover_checks target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;WORKING_DIRECTORY;DISCOVERY_TIMEOUT"
                        "EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talvo_discover_checks: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "talvo_discover_checks: `${target}` is not a target")
  endif()
  # Tests run where CTest reads them from unless told otherwise.
  set(directory_given 1)
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set(directory_given 0)
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 30)
  endif()

  # One pair of files per call, so a target may be discovered twice.
  get_property(count DIRECTORY PROPERTY TALVO_DISCOVER_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(DIRECTORY PROPERTY TALVO_DISCOVER_COUNT ${count})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks_${count}")
  set(include_file "${base}_include.cmake")
  set(tests_file "${base}_tests.cmake")

  # Arguments travel as bracket arguments, so no character in them is special;
  # a semicolon is escaped, so that a value stays one element of its list.
  set(content "")
  foreach(name IN ITEMS EXTRA_ARGS PROPERTIES)
    string(APPEND content "set(_talvo_${name})\n")
    foreach(value IN LISTS arg_${name})
      string(REPLACE ";" "\\;" value "${value}")
      _talvo_bracket(quoted "${value}")
      string(APPEND content "list(APPEND _talvo_${name} ${quoted})\n")
    endforeach()
  endforeach()
  foreach(pair IN ITEMS "EXECUTABLE;$<TARGET_FILE:${target}>" "TEST_PREFIX;${arg_TEST_PREFIX}"
                        "WORKING_DIRECTORY;${arg_WORKING_DIRECTORY}"
                        "WORKING_DIRECTORY_GIVEN;${directory_given}"
                        "SOURCE_DIR;${PROJECT_SOURCE_DIR}"
                        "TIMEOUT;${arg_DISCOVERY_TIMEOUT}" "TESTS_FILE;${tests_file}"
                        "SCRIPT;${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TalvoChecksAddTests.cmake")
    list(GET pair 0 key)
    list(SUBLIST pair 1 -1 value)
    _talvo_bracket(quoted "${value}")
    string(APPEND content "set(_talvo_${key} ${quoted})\n")
  endforeach()
  string(APPEND content [=[
if(NOT EXISTS "${_talvo_TESTS_FILE}" OR "${_talvo_EXECUTABLE}" IS_NEWER_THAN "${_talvo_TESTS_FILE}"
   OR "${_talvo_SCRIPT}" IS_NEWER_THAN "${_talvo_TESTS_FILE}")
  include("${_talvo_SCRIPT}")
endif()
include("${_talvo_TESTS_FILE}")
]=])
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# `out` = `text` as a CMake bracket argument.
function(_talvo_bracket out text)
  set(equals "=")
  while(text MATCHES "\\]${equals}\\]" OR text MATCHES "\\]${equals}$")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${text}]${equals}]" PARENT_SCOPE)
endfunction()
