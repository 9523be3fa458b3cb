# Configures the consumer project SOURCE_DIR afresh in BUILD_DIR (Ninja, with
# OPTIONS, separated by "|") and asks `ninja -n all` what its `all` builds: of
# executables, the consumer's EXECUTABLE alone (no fixture, test, benchmark,
# talvo_checks or talvo_info), beside the libraries it links.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" OPTIONS "${OPTIONS}")
file(REMOVE_RECURSE "${BUILD_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -G Ninja
                        "-DCMAKE_MAKE_PROGRAM=${NINJA}" ${OPTIONS}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE_DIR} failed: ${status}")
endif()
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -n all
                RESULT_VARIABLE status OUTPUT_VARIABLE plan)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja -n all failed: ${status}")
endif()

string(REGEX MATCHALL "Linking CXX [^\n]*" links "${plan}")
set(libraries)
foreach(link IN LISTS links)
  if(link MATCHES "^Linking CXX static library (.*/)?lib([^/]+)\\.a$")
    list(APPEND libraries ${CMAKE_MATCH_2})
  elseif(NOT link STREQUAL "Linking CXX executable ${EXECUTABLE}")
    message(FATAL_ERROR "`all` builds more than the consumer: ${link}\n${plan}")
  endif()
endforeach()
if(NOT "Linking CXX executable ${EXECUTABLE}" IN_LIST links)
  message(FATAL_ERROR "`all` does not build ${EXECUTABLE}\n${plan}")
endif()
foreach(library IN ITEMS talvo_base talvo_target talvo_runner talvo_runner_main)
  if(NOT library IN_LIST libraries)
    message(FATAL_ERROR "`all` does not build ${library}\n${plan}")
  endif()
endforeach()
