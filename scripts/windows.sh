#!/usr/bin/env bash
# Builds the Windows programs and their test programs with the mingw-w64
# cross compilers in build/win (cmake/mingw-w64.cmake, cmake/windows.cmake).
# What builds for Windows is the list QVN_WINDOWS_COMPONENTS in
# cmake/windows.cmake. Extra arguments go to the build (e.g. --target X).
# Line tables only (-g1), as in the sanitizer trees: the full debug information
# of the static programs made a fifth of the compile. A compiler cache is used
# where one is installed (CCACHE_DISABLE=1 turns it off).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build="$PWD/build/win"
flags="-O2 -g1 -DNDEBUG"
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${QVN_JOBS:-$(nproc)}" "$@"
