#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
#
#   bash scripts/deps.sh [all|demo]
#
# "all" (the default) is everything the tests need; "demo" only what the
# native programs of scripts/demo.sh and scripts/run.sh need to build, which
# spares a fresh machine the cross compilers and wine (about 2 GB).
set -euo pipefail
set_name=${1:-all}
# The native build: the configure step looks for GoogleTest and OpenSSL
# (password encryption) whichever programs are built.
pkgs=(cmake g++ ninja-build libgtest-dev libgmock-dev libssl-dev)
case "$set_name" in
  demo) ;;
  all)
    pkgs+=(libbenchmark-dev clang libclang-rt-14-dev
      llvm  # llvm-symbolizer: file and line in the reports of the clang-built sanitizers
      # The Windows programs: cross compilers, wine to run them, a display for wine.
      mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth)
    ;;
  *)
    echo "usage: deps.sh [all|demo]" >&2
    exit 2
    ;;
esac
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
