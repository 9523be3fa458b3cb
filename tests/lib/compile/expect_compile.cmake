# Compiles SOURCE with -DCASE=${CASE} and fails unless the outcome is EXPECT:
# "compiles", or "fails" with an error at a line of SOURCE itself, so that a
# missing header or a bad flag cannot pass for the refusal under test. With
# MESSAGE, the refusal is a static assertion with that message instead,
# wherever it stands.
#   cmake -DCOMPILER=c++ -DSOURCE=f.cpp -DCASE=1 -DEXPECT=fails [-DMESSAGE=text]
#         -DINCLUDES=dir1:dir2 -P expect_compile.cmake
string(REPLACE ":" ";" include_dirs "${INCLUDES}")
set(include_flags)
foreach(dir IN LISTS include_dirs)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(
  COMMAND ${COMPILER} -std=c++23 -fsyntax-only ${include_flags} -DCASE=${CASE} ${SOURCE}
  RESULT_VARIABLE status
  ERROR_VARIABLE errors
  OUTPUT_VARIABLE output)
get_filename_component(name ${SOURCE} NAME)
if(EXPECT STREQUAL "compiles")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "case ${CASE} should compile:\n${errors}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled, and should not")
elseif(DEFINED MESSAGE)
  # Each compiler words the assertion in its own way around the message.
  string(FIND "${errors}" "error: static assertion failed" assertion)
  string(FIND "${errors}" "${MESSAGE}" at)
  if(assertion EQUAL -1 OR at EQUAL -1)
    message(FATAL_ERROR "case ${CASE} failed, but not with \"${MESSAGE}\":\n${errors}")
  endif()
elseif(NOT errors MATCHES "${name}:[0-9]+:[0-9]+: error: ")
  message(FATAL_ERROR "case ${CASE} failed, but not at a line of ${name}:\n${errors}")
endif()
