# The Windows build: configured with cmake/mingw-w64.cmake (scripts/windows.sh
# does it), its test programs run under wine (CMAKE_CROSSCOMPILING_EMULATOR).
#
# QVN_WINDOWS_COMPONENTS: the source folders that build for Windows; a folder
# adds its Windows programs under if(WIN32) in its own CMakeLists.txt. Add a
# component here when it builds with mingw-w64.
set(QVN_WINDOWS_COMPONENTS
  tables
  platform/rfc
  platform/framework
  sapaccess
  utilities
  runtime
  winservice
  configplugin)
# QVN_WINDOWS_TESTS: the components whose tests/<component> folder builds
# Windows test programs.
set(QVN_WINDOWS_TESTS
  platform/rfc
  sapaccess
  runtime
  utilities
  winservice
  configplugin)
if(QVN_COMPONENTS STREQUAL "all")
  set(QVN_COMPONENTS ${QVN_WINDOWS_COMPONENTS})
endif()

# Windows 7 API level, no min/max macros, the POSIX thread-safe time
# functions (localtime_r, gmtime_r) of the mingw-w64 runtime.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS)

# GoogleTest from the sources Debian ships (libgtest-dev), built with the
# cross compilers.
set(QVN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${QVN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
  target_compile_options(${lib} PRIVATE -w)
endforeach()
