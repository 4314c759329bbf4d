#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; then builds with ThreadSanitizer and runs the threaded tests again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

# Compiling is most of CI's time. Sanitizer trees carry line tables only (-g1:
# reports still give file and line, compiles and links are lighter). The big
# ASan+UBSan tree is built with clang, which compiles it in about half gcc's
# time; the TSan tree stays with gcc, so CI still builds the code with both.
# A compiler cache is used where one is installed (CCACHE_DISABLE=1 turns it
# off); the test files' shared precompiled header needs its sloppiness.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
fi
build() { # dir sanitize clang|gcc [target] [cmake options...]
  local flags="-O2 -g1 -DNDEBUG" cxx=clang++
  [ "$3" = gcc ] && cxx=g++
  # A tree configured with the other compiler starts afresh: on a switch of
  # compiler cmake drops its cache and with it QVN_SANITIZE and the flags.
  if [ -f "$1/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:.*=\(.*/\)\?$cxx\$" "$1/CMakeCache.txt"; then
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVN_SANITIZE="$2" \
    -DCMAKE_C_COMPILER="$3" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "${launcher[@]}" \
    "${@:5}" >/dev/null
  cmake --build "$1" -j "$jobs" ${4:+--target "$4"}
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The fuzz targets are built in this tree too: its objects carry the fuzzer's
# coverage, so that the fuzz stage below needs no compile of its own.
build build/asan "address,undefined" clang "" -DQVN_FUZZ_WITH_TESTS=ON
(cd build/asan && ctest -j "$jobs" --output-on-failure --timeout 300)

# Two minutes of the soak on the sanitizer tree just built: no build of its
# own, and a leak or memory error under the faults fails it. A small
# quarantine keeps the sanitizer's own memory out of the resident-size bound.
ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=16" QVN_SOAK_BUILD=build/asan bash scripts/soak.sh 2

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build build/tsan "thread" gcc qvn_threaded_tests
(cd build/tsan && ctest -j "$jobs" -L threaded --output-on-failure --timeout 300)

# Every fuzz target for a few seconds from its seed corpus: a crash fails CI.
QVN_FUZZ_BUILD=build/asan bash scripts/fuzz.sh 5

# The Windows programs: cross-built with mingw-w64 and run under wine.
QVN_JOBS="$jobs" bash scripts/windows.sh
bash scripts/wine_test.sh
