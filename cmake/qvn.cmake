# qvn_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
# Builds one GoogleTest program and registers its tests with CTest.
# Label "threaded" marks tests that CI also runs under ThreadSanitizer;
# label "slow" marks tests that start processes or wait on timeouts.
function(qvn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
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
