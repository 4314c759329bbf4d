#!/usr/bin/env bash
# Builds the Windows programs and their test programs with the mingw-w64
# cross compilers in build/win (cmake/mingw-w64.cmake, cmake/windows.cmake).
# What builds for Windows is the list QVN_WINDOWS_COMPONENTS in
# cmake/windows.cmake. Extra arguments go to the build (e.g. --target X).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build="$PWD/build/win"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 >/dev/null
fi
cmake --build "$build" -j "${QVN_JOBS:-$(nproc)}" "$@"
