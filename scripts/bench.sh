#!/usr/bin/env bash
# Builds the benchmarks (Release, no sanitizer) in build/bench and runs them:
# rows of a 1 KB table through the raw loopback transfer, the RFC layer, the
# row cursor and the whole path into a framework request, with each layer's
# rate and its ratio to the raw transfer (vs_raw) measured in the same run.
# Each benchmark runs QVN_BENCH_REPS times (default 5); the table shows the
# medians. Extra arguments go to the benchmark program
# (e.g. --benchmark_filter=Rfc). Then the agent's process-level figures
# (scripts/bench_agent.sh: idle cost of 45 tables x 10 subnodes, memory over
# samples of a 10,000-row table, a 200,000-row result, what a watching
# client costs); QVN_BENCH_FULL=1 measures the idle cost at the real
# 60-second interval over 3 minutes, QVN_BENCH_AGENT_PARTS picks its parts
# ("" none).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QVN_BENCH_DIR:-build/bench}
jobs=${QVN_BENCH_JOBS:-$(nproc)}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVN_SANITIZE= \
  -DQVN_COMPONENTS="tables;platform/rfc;platform/framework;sapsim;sapaccess;runtime;bench" >/dev/null
cmake --build "$dir" -j "$jobs" --target rows_path_bench rfc_rows_bench \
  sapsim sapsimctl qvnagent qvnclient >/dev/null
"$dir/bench/rows_path_bench" --benchmark_counters_tabular=true --benchmark_repetitions="${QVN_BENCH_REPS:-5}" \
  --benchmark_report_aggregates_only=true "$@" | awk '!/_(mean|stddev|cv) /'
[ -z "${QVN_BENCH_AGENT_PARTS-x}" ] || bash scripts/bench_agent.sh "$dir"
