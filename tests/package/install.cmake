# Installs the build tree BUILD_DIR into a fresh PREFIX, for the find_package consumer.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed: ${status}")
endif()
foreach(file IN ITEMS bin/talvo_checks bin/talvo_info include/talvo_runner/check.hpp
                      include/talvo_base/assert.hpp include/talvo_target/talvo_target.hpp
                      lib/cmake/talvo_target/talvo_targetConfig.cmake
                      lib/cmake/talvo_target/talvo_targetConfigVersion.cmake
                      lib/cmake/talvo_target/TalvoChecks.cmake
                      lib/cmake/talvo_target/talvo_target_libraryTargets.cmake
                      lib/cmake/talvo_target/talvo_target_runnerTargets.cmake
                      lib/libtalvo_runner_main.a lib/libtalvo_gtest.a lib/libtalvo_gtest_main.a
                      include/talvo_target/gtest/gtest/gtest.h)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "the install left out ${file}")
  endif()
endforeach()
