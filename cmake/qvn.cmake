# qvn_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
# Builds one GoogleTest program and registers its tests with CTest.
# Label "threaded" marks tests that CI also runs under ThreadSanitizer;
# label "slow" marks tests that start processes or wait on timeouts.
function(qvn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The helpers every test may use (tests/support/scratch_dir.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(TARGET qvn_gtest_pch)
    target_precompile_headers(${name} REUSE_FROM qvn_gtest_pch)
  endif()
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if("threaded" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY QVN_THREADED_TESTS ${name})
  endif()
  if(WIN32)
    # One wine start per program rather than one per test case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels};windows" TIMEOUT 300)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# qvn_threaded_tests: builds only the test programs labelled "threaded", so the
# ThreadSanitizer pass of CI does not build everything a second time.
function(qvn_add_threaded_target)
  get_property(targets GLOBAL PROPERTY QVN_THREADED_TESTS)
  add_custom_target(qvn_threaded_tests)
  if(targets)
    add_dependencies(qvn_threaded_tests ${targets})
  endif()
endfunction()

# One precompiled header of GoogleTest and the standard headers most tests use,
# shared by every test program: parsing them was about a quarter of the compile
# time of a test file, and the compile of the tests is most of CI's time.
# An executable's objects (-fPIE), so that the test programs can use it.
option(QVN_TEST_PCH "Share one precompiled header among the test programs" ON)
if(QVN_TEST_PCH AND NOT WIN32 AND NOT QVN_FUZZ)
  add_library(qvn_gtest_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/gtest_pch.cpp)
  set_target_properties(qvn_gtest_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qvn_gtest_pch PRIVATE -fPIE)
  target_link_libraries(qvn_gtest_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(qvn_gtest_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <atomic> <chrono> <condition_variable> <fstream>
    <functional> <map> <mutex> <string> <thread> <vector>)
endif()
