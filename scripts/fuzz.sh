#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang) and runs each for the given
# number of seconds (default 60), starting from its seed corpus in
# tests/fuzz/corpus/<target>/. A crash, leak or sanitizer report fails the
# run; the input that caused it is kept in build/fuzz/findings/<target>/.
# New inputs the fuzzer finds go to build/fuzz/corpus/<target>/ (not the repo).
# QVN_FUZZ_BUILD names a tree configured with -DQVN_FUZZ_WITH_TESTS=ON (CI's
# ASan+UBSan tree) to take the targets from instead of building build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${QVN_FUZZ_JOBS:-$(nproc)}
dir=${QVN_FUZZ_DIR:-build/fuzz}

if [ -n "${QVN_FUZZ_BUILD:-}" ]; then
  cmake --build "$QVN_FUZZ_BUILD" -j "$jobs" --target qvn_fuzz_targets
  bin="$QVN_FUZZ_BUILD/tests/fuzz"
else
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQVN_FUZZ=ON "${launcher[@]}" \
    -DQVN_COMPONENTS="tables;platform/rfc;platform/framework;platform/config;sapsim;sapaccess;utilities;configtool;configplugin;winservice" \
    >/dev/null
  cmake --build "$dir" -j "$jobs" --target qvn_fuzz_targets
  bin="$dir/tests/fuzz"
fi

# The targets write their inputs to files under TMPDIR (readers that take a path).
export TMPDIR="$PWD/$dir/tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work="$dir/corpus/$target" findings="$dir/findings/$target"
  mkdir -p "$work" "$findings"
  echo "fuzzing $target for ${seconds}s"
  if ! "$bin/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=0 -artifact_prefix="$findings/" "$work" "$seeds" >"$dir/$target.log" 2>&1; then
    tail -n 60 "$dir/$target.log"
    failed+=("$target")
  else
    grep -E "^#[0-9]+.*DONE" "$dir/$target.log" | tail -n 1 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $dir/findings/)"
  exit 1
fi
echo "all fuzz targets ran ${seconds}s without a finding"
