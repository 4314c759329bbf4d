#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
set -euo pipefail
pkgs=(cmake g++ ninja-build libgtest-dev libgmock-dev libbenchmark-dev libssl-dev clang libclang-rt-14-dev
  llvm  # llvm-symbolizer: file and line in the reports of the clang-built sanitizers
  # The Windows programs: cross compilers, wine to run them, a display for wine.
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
