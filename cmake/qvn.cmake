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

# A compiler cache takes the files that use a precompiled header only when the
# header carries no time stamp of its build (and with sloppiness
# pch_defines,time_macros: scripts/test.sh sets it).
function(qvn_pch_for_cache target)
  if(CMAKE_CXX_COMPILER_LAUNCHER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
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
  qvn_pch_for_cache(qvn_gtest_pch)
endif()

# qvn_share_library_pch(): one precompiled header of the standard headers the
# libraries use most, shared by every static and object library that has no
# header of its own. Most library files are small and their compile was mostly
# the parse of these headers. Called once every library is defined.
option(QVN_LIBRARY_PCH "Share one precompiled header among the libraries" ON)
function(qvn_share_library_pch)
  if(NOT QVN_LIBRARY_PCH)
    return()
  endif()
  add_library(qvn_lib_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/gtest_pch.cpp)
  target_precompile_headers(qvn_lib_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <vector>)
  qvn_pch_for_cache(qvn_lib_pch)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
      string(FIND "${subdir}" "${PROJECT_SOURCE_DIR}/" at)
      if(at EQUAL 0)  # not GoogleTest's own (the Windows build)
        list(APPEND dirs ${subdir})
      endif()
    endforeach()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(own ${target} PRECOMPILE_HEADERS)
      get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND NOT own AND NOT reuse
         AND NOT target STREQUAL "qvn_lib_pch")
        target_precompile_headers(${target} REUSE_FROM qvn_lib_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
