#!/usr/bin/env bash
# The owner's reports while another user floods the client port, as one
# table: flooding processes, reports, answered, slowest, goal, met.
#
#   bash scripts/bench_port_flood.sh BUILD_DIR [SECONDS]
#
# For 1, 4 and 16 flooding processes (fwcore_port_flood: non-blocking
# connects as fast as they go, nothing sent; as user 65534 when run as root,
# else as the same user, who then competes with the owner), the owner asks
# the test agent for a report once a second for SECONDS (default 40) with
# qvnclient. Goal: every report answered, none slower than 2 s.
# QVN_BENCH_FLOODERS="1 4 16" picks the flood sizes.
# QVN_BENCH_FLOOD picks how the flood's connections behave, any of:
# half-line (each sends the start of a proof line and never ends it), reopen
# (each flooding process keeps its connections open and opens a new one for
# each the agent closes, instead of closing its oldest). QVN_BENCH_NO_SOCK_DIAG=1:
# the test agent is refused the system's socket diagnostics, so it cannot
# tell who a connection comes from.
# The flood's connections end with a reset, so it leaves no loopback ports
# in TIME-WAIT.
set -euo pipefail
build=${1:?usage: bench_port_flood.sh BUILD_DIR [SECONDS]}
build=$(cd "$build" && pwd)
seconds=${2:-40}
floods=${QVN_BENCH_FLOODERS:-1 4 16}
agent_bin=$build/tests/platform/framework/core/fwcore_test_agent
flood_bin=$build/tests/platform/framework/core/fwcore_port_flood
client_bin=$build/platform/framework/core/qvnclient
for b in "$agent_bin" "$flood_bin" "$client_bin"; do
  [ -x "$b" ] || { echo "bench_port_flood: $b is missing" >&2; exit 1; }
done
flood_user=()
[ "$(id -u)" = 0 ] && flood_user=(65534)
flood_mode=()
for m in ${QVN_BENCH_FLOOD:-}; do
  case $m in
    silent) ;;
    half-line | reopen) flood_mode+=("--$m") ;;
    *) echo "bench_port_flood: QVN_BENCH_FLOOD takes half-line and reopen" >&2; exit 2 ;;
  esac
done
no_diag=${QVN_BENCH_NO_SOCK_DIAG:-0}

run=$(mktemp -d /tmp/qvn-flood.XXXXXX)
pids=()
stop_all() {
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  pids=()
}
trap 'stop_all; rm -rf "$run"' EXIT

printf '%-9s %8s %9s %12s  %-30s %s\n' flooders reports answered "slowest (s)" goal met
for n in $floods; do
  rm -rf "${run:?}"/*
  mkdir -p "$run/hist"
  : >"$run/schedule"
  QVN_FW_PORT=0 QVN_FW_PORTFILE="$run/port" QVN_FW_TOKENFILE="$run/token" QVN_FW_LOGFILE="$run/log" \
    QVN_FW_TRACEFILE= QVN_FW_MSGFILE= QVN_FW_HISTORY_DIR="$run/hist" QVN_FW_SCHEDULE="$run/schedule" \
    FWTEST_NO_SOCK_DIAG="$no_diag" "$agent_bin" >"$run/agent.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do [ -s "$run/port" ] && break; sleep 0.1; done
  [ -s "$run/port" ] || { echo "bench_port_flood: the agent did not start" >&2; exit 1; }
  port=$(cat "$run/port")
  for _ in $(seq 1 "$n"); do
    "$flood_bin" "${flood_mode[@]}" "$port" $((seconds + 30)) "${flood_user[@]}" >>"$run/flood.out" 2>&1 &
    pids+=($!)
  done
  sleep 1
  answered=0 slowest_ns=0
  for _ in $(seq 1 "$seconds"); do
    t0=$(date +%s%N)
    if QVN_FW_TOKENFILE="$run/token" "$client_bin" --port "$port" --cols name report table=QVNDUMMY \
      >"$run/report.out" 2>>"$run/report.err" && grep -q '(3 rows)' "$run/report.out"; then
      answered=$((answered + 1))
    fi
    took=$(($(date +%s%N) - t0))
    [ "$took" -gt "$slowest_ns" ] && slowest_ns=$took
    [ "$took" -lt 1000000000 ] && sleep "0.$(printf '%09d' $((1000000000 - took)))"
  done
  stop_all
  slowest=$(awk -v ns="$slowest_ns" 'BEGIN { printf "%.3f", ns / 1e9 }')
  met=no
  [ "$answered" = "$seconds" ] && awk -v s="$slowest" 'BEGIN { exit !(s <= 2) }' && met=yes
  printf '%-9s %8s %9s %12s  %-30s %s\n' "$n" "$seconds" "$answered" "$slowest" \
    "all answered, none over 2 s" "$met"
  if [ -s "$run/report.err" ]; then sort "$run/report.err" | uniq -c | sed 's/^/    /'; fi
  echo "    flood: $(awk '{ o += $1 } END { print o + 0 }' "$run/flood.out") connections opened"
  echo "    agent: $(awk '/FWK1026W/ { n += /more in the last/ ? substr($0, index($0, " (") + 2) + 0 : 1 }
    END { print n + 0 }' "$run/log") waiting connections made way (FWK1026W)"
  { grep -h 'FWK1028W' "$run/log" || true; } | sed 's/^/    agent: /'
done
