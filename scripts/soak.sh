#!/usr/bin/env bash
# Soak: runs qvnagent for MINUTES (default 60) against the simulated SAP
# system while that system flaps its application server, drops the agent's
# sessions and injects an error every minute, and requests of every kind run
# through qvnclient (periodic samples of many tables and subnodes from a
# schedule file, one-off reports, long-lived requests opened and closed,
# situations, history stores, a pushed alert per minute and the action that
# closes it, the log, messages, trace lines and trace changes). The trace, log
# and message files are given a small rotation size and the history stores a
# small row bound, so rotation and retention happen during the run.
#
#   bash scripts/soak.sh [minutes]
#
# QVN_SOAK_BUILD=<build tree> takes sapsim, sapsimctl, qvnagent and qvnclient
# from a tree that is already built (CI reuses its sanitizer tree); otherwise
# they are built in build/soak. QVN_SOAK_DIR keeps the run's files in that
# directory instead of a temporary one that is removed at the end.
#
# Figures (descriptors, threads and resident memory of the agent; sizes of its
# trace, log, message files with their generations and of its history stores)
# are printed at start-up, after the first minute of load (the baseline: every
# request kind has run once and every table is loaded) and at the end. The run
# fails (exit 1) when, at the end:
#   - the agent has more than BASELINE + 8 descriptors,
#   - or more than BASELINE + 4 threads,
#   - or a resident size above BASELINE + max(48 MiB, BASELINE / 2),
#   - or a trace, log or message file with its generations above
#     (generations + 1) x rotation size + 64 KiB (one line past the size),
#   - or a history store with more rows than its bound, or the stores together
#     above 64 MiB,
#   - or the trace file never rotated,
#   - or the SAP password appears in any of the agent's files,
#   - or an alert raised in SAP was not pushed within 150 s (an alert comes
#     up to about 65 s late when the collector's refresh meets a fault: such
#     late pushes are counted and printed, not failed; see start_push);
# and at once when the agent refuses an entry of the soak's schedule, dies,
# does not answer its client port, does not recover (answer a report from SAP)
# within 120 s of the last fault being removed, or does not stop within 60 s
# of SIGTERM with exit status 0 and no sanitizer report. A request kind that
# never succeeded during the whole run fails it too (the load really ran).
# Every wait polls its condition up to a bound; fixed sleeps only pace the
# minute.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-60}
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 2 ]; then
  echo "usage: scripts/soak.sh [minutes, at least 2; default 60]" >&2
  exit 2
fi

# Bounds (see above).
max_fd_growth=8
max_thread_growth=4
min_rss_slack_kb=$((48 * 1024))
file_maxsize_kb=64
file_generations=2
history_rows=200
max_history_kb=$((64 * 1024))
recover_timeout=120
stop_timeout=60

if [ -n "${QVN_SOAK_BUILD:-}" ]; then
  build=$(cd "$QVN_SOAK_BUILD" && pwd)
else
  bash scripts/deps.sh
  build="$PWD/build/soak"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQVN_COMPONENTS="tables;platform/rfc;platform/framework;sapsim;sapaccess;runtime" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target sapsim sapsimctl qvnagent qvnclient
fi
find_bin() {
  local bin
  bin=$(find "$build" -path "$build/tests" -prune -o -type f -name "$1" -perm -u+x -print | head -n 1)
  if [ -z "$bin" ]; then
    echo "soak: no $1 in $build" >&2
    exit 2
  fi
  echo "$bin"
}
sapsim_bin=$(find_bin sapsim)
ctl_bin=$(find_bin sapsimctl)
agent_bin=$(find_bin qvnagent)
client_bin=$(find_bin qvnclient)

if [ -n "${QVN_SOAK_DIR:-}" ]; then
  run=$QVN_SOAK_DIR
  mkdir -p "$run"
  keep_run=1
else
  run=$(mktemp -d "${TMPDIR:-/tmp}/qvn-soak.XXXXXX")
  keep_run=0
fi
sapsim_pid=""
agent_pid=""
declare -A push_watcher=()  # the watchers of alerts still open (below)
cleanup() {
  local p
  for p in "${push_watcher[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$sapsim_pid" ] && kill -0 "$sapsim_pid" 2>/dev/null; then
    kill -TERM "$sapsim_pid" 2>/dev/null || true
    wait "$sapsim_pid" 2>/dev/null || true
  fi
  [ "$keep_run" = 1 ] || rm -rf "$run"
}
trap cleanup EXIT

fail() {
  echo "soak: FAILED: $*" >&2
  for f in qvnagent.out qvnagent.log; do
    [ -f "$run/$f" ] && { echo "--- last lines of $f" >&2; tail -n 30 "$run/$f" >&2; }
  done
  exit 1
}

# Waits (at most $2 seconds) until the command "$3..." succeeds.
wait_until() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    agent_alive || fail "qvnagent died while waiting for $what"
    sleep 0.2
  done
}
agent_alive() { [ -z "$agent_pid" ] || kill -0 "$agent_pid" 2>/dev/null; }

echo "== soak: $minutes minutes; binaries from $build; files in $run"
"$sapsim_bin" --ephemeral --control-port 0 --ports-file "$run/sapsim.ports" >"$run/sapsim.out" 2>&1 &
sapsim_pid=$!
wait_until "sapsim" 30 test -s "$run/sapsim.ports" || fail "sapsim did not start within 30 s"
read -r _ server_name server_host server_port server_sysnr < <(grep '^server ' "$run/sapsim.ports" | head -n 1)
sapsimctl() { "$ctl_bin" --ports-file "$run/sapsim.ports" "$@"; }
# The shortest alert period SAP may give, so an alert is pushed each minute.
sapsimctl alerts period=30 >/dev/null

# Periodic requests: many tables, single subnodes, all subnodes, the system
# and the logon group; situations with thresholds; history of both types.
cat >"$run/schedule" <<'EOF'
name=alerts   table=QVNALERTS interval=30
name=sys      table=QVNSYS interval=20
name=process  table=QVNPROCESS subnodes=DEV-devapp1_00 interval=10
name=process2 table=QVNPROCESS subnodes=DEV-devapp2_00,DEV-devapp3_00 interval=15
name=perf     table=QVNPERF interval=20
name=osp      table=QVNOSP interval=30
name=trans    table=QVNTRANS subnodes=DEV-devapp1_00 interval=30
name=jobs     table=QVNJOBS interval=20
name=slog     table=QVNSLOG interval=30
name=spool    table=QVNSPOOL interval=30
name=fsystem  table=QVNFSYSTEM interval=45
name=buffer   table=QVNBUFFER interval=30
name=users    table=QVNUSERS interval=20
name=dumps    table=QVNDUMPS interval=30
name=locks    table=QVNLOCKS interval=30
name=updates  table=QVNUPDATES interval=30
name=gwystat  table=QVNGWYSTAT interval=45
name=logngrp  table=QVNLOGNGRP subnodes=DEV-PUBLIC:Grp interval=60
name=archive  table=QVNARCHIVE interval=30
name=mtstate  table=QVNMTSTATE interval=60
name=busy     table=QVNPROCESS sit=Soak_Busy_WPs threshold=STATUS:EQ:R interval=15
name=dumpsit  table=QVNDUMPS sit=Soak_Dumps threshold=LINENO:GE:0 interval=30
name=hsys     table=QVNSYS type=history interval=10
name=hproc    table=QVNPROCESS type=history hist=2 interval=10
name=harch    table=QVNARCHIVE sit=UADVISOR_Soak_Archive interval=15
EOF

echo "== starting qvnagent"
(
  cd "$run"
  export SAPHOST="$server_host" SAPSYSTEMNUMBER="$server_sysnr" SAPGATEWAYSERVICE="$server_port"
  export SAPSYSTEMNAME=DEV SAPCLIENT=001 SAPUSER=DEMO SAPPASSWORD=Demo2Pass
  export QVN_FW_PORT=0 QVN_FW_PORTFILE="$run/agent.port" QVN_FW_TOKENFILE="$run/agent.token"
  export QVN_FW_LOGFILE="$run/qvnagent.log" QVN_FW_TRACEFILE="$run/qvnagent.trc"
  export QVN_FW_MSGFILE="$run/messages.log" QVN_FW_HISTORY_DIR="$run/hist"
  export QVN_FW_SCHEDULE="$run/schedule" QVN_FW_TRACE="*=0x1ff"
  export QVN_FW_FILE_MAXSIZE="${file_maxsize_kb}K" QVN_FW_FILE_GENERATIONS="$file_generations"
  export QVN_FW_HISTORY_ROWS="$history_rows" QVN_FW_MAX_SESSIONS=8 QVN_FW_SEND_TIMEOUT=10
  exec "$agent_bin"
) >"$run/qvnagent.out" 2>&1 &
agent_pid=$!
wait_until "the client port" 60 test -s "$run/agent.port" || fail "qvnagent did not open its client port within 60 s"
# The schedule is opened before the port: every entry of it must be taken.
if grep -E "FWK100[12]E" "$run/qvnagent.log"; then fail "qvnagent refused entries of the soak's schedule"; fi
port=$(cat "$run/agent.port")
export QVN_FW_TOKENFILE="$run/agent.token"
client() { "$client_bin" --port "$port" "$@"; }

# ---- figures ----
kb_of() { # files... -> total size in KiB (a file may go away while it rotates)
  { stat -c %s -- "$@" 2>/dev/null || true; } | awk '{ s += $1 } END { printf "%d\n", (s + 1023) / 1024 }'
}
generations() { local f=$1 i; echo "$f"; for i in $(seq 1 "$file_generations"); do echo "$f.$i"; done; }
figures() { # label -> prints one line, sets fig_* variables
  local status
  status=$(cat "/proc/$agent_pid/status")
  fig_fds=$(find "/proc/$agent_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  fig_threads=$(awk '/^Threads:/ {print $2}' <<<"$status")
  fig_rss=$(awk '/^VmRSS:/ {print $2}' <<<"$status")
  fig_trace=$(kb_of $(generations "$run/qvnagent.trc"))
  fig_msg=$(kb_of $(generations "$run/messages.log"))
  fig_log=$(kb_of $(generations "$run/qvnagent.log"))
  fig_hist=0
  [ -d "$run/hist" ] && fig_hist=$(du -sk "$run/hist" | cut -f1)
  printf '%-9s descriptors=%s threads=%s rss=%sKiB trace=%sKiB messages=%sKiB log=%sKiB history=%sKiB (%s)\n' \
    "$1" "$fig_fds" "$fig_threads" "$fig_rss" "$fig_trace" "$fig_msg" "$fig_log" "$fig_hist" "$(date -u +%H:%M:%S)"
}

# ---- load: one command of each kind; results counted per kind ----
declare -A ok_count=() err_count=()
kinds=(report open_close situations history push action log_msgs trace)
for k in "${kinds[@]}"; do ok_count[$k]=0; err_count[$k]=0; done
record() { # kind status
  if [ "$2" = 0 ]; then ok_count[$1]=$((ok_count[$1] + 1)); else err_count[$1]=$((err_count[$1] + 1)); fi
}
# Runs a client command, keeping its output in $run/last.out; its status.
try_client() { client "$@" >"$run/last.out" 2>&1; }

# The 45 tables, a few reported per minute (every table and subnode over the run).
mapfile -t all_tables < <(client tables | awk '{print $1}')
[ "${#all_tables[@]}" -ge 40 ] || fail "qvnagent registered only ${#all_tables[@]} tables"
subnode_choices=(DEV-devapp1_00 DEV-devapp2_00 DEV-devapp3_00 DEV-SYS "DEV-devapp1_00,DEV-devapp2_00" "*")
table_cursor=0

load_reports() { # cycle
  local n s table
  for n in 1 2 3 4 5; do
    table=${all_tables[$((table_cursor % ${#all_tables[@]}))]}
    s=${subnode_choices[$(((table_cursor + $1) % ${#subnode_choices[@]}))]}
    table_cursor=$((table_cursor + 1))
    try_client report "table=$table" "subnodes=$s" timeout=60 && record report 0 || record report 1
  done
  # A situation report of two samples.
  try_client report table=QVNPROCESS sit=Soak_Report threshold=TYPE:EQ:D interval=1 samples=2 timeout=60 \
    && record report 0 || record report 1
}
load_open_close() {
  local h
  if try_client open table=QVNUSERS subnodes=DEV-devapp2_00 interval=2 name=soak-open; then
    h=$(sed -n 's/^opened request \([0-9]*\).*/\1/p' "$run/last.out")
    # Sampled a few times while open; the close is what is tested.
    wait_until "samples of request $h" 30 sampled_twice "$h" || true
    try_client close "$h" && record open_close 0 || record open_close 1
  else
    record open_close 1
  fi
}
sampled_twice() { client requests | grep -Eq "^$1 .* samples=([2-9]|[1-9][0-9]+)$"; }
load_queries() {
  try_client situations max=20 && record situations 0 || record situations 1
  try_client history QVNSYS max=50 && record history 0 || record history 1
  try_client history QVNPROCESS store=central max=50 && record history 0 || record history 1
  try_client history QVNARCHIVE max=50 && record history 0 || record history 1
  { try_client log max=50 && try_client messages max=50 && try_client tracelines max=100 &&
    try_client requests && try_client subnodes; } && record log_msgs 0 || record log_msgs 1
}
load_trace() { # cycle: the trace flags are changed and changed back
  { try_client trace "qvnmain=0x$((1 + $1 % 8))" && try_client trace spec="*=0x1ff"; } \
    && record trace 0 || record trace 1
}
# Pushed alerts. Each minute a watcher of QVNALERTS starts and an alert is
# raised in SAP. The collector reads SAP's alerts every 30 s here (the period
# set above), so an alert is pushed at the first refresh that succeeds after
# it was raised; a refresh that falls into the minute's outage or fault fails,
# and the next one comes a period later: up to about 65 s after the alert. So
# an alert not pushed within the minute's window of 55 s is late, not missed:
# it stays open in SAP, and its watcher runs on, until it is pushed (counted as
# a late push) or push_bound seconds have passed (a failure: never pushed).
# The action closes each alert once it was pushed or given up. Rows the
# watcher gets besides the alert (the collector's system-down and reconnect
# alerts) are not the alert.
push_window=55
push_bound=150
declare -A push_number=() push_raised=()
push_late=0 push_never=0
start_push() { # cycle
  local number
  # The client itself, not the function: $! is then the process to stop.
  "$client_bin" --port "$port" --cols aluniqnum,message watch QVNALERTS timeout=$((push_bound + 30)) \
    >"$run/watch.$1.out" 2>&1 &
  push_watcher[$1]=$!
  number=$(sapsimctl alert add node=DEV-devapp2_00 alr_num=406 severity=3 \
    "message=\"soak alert $1\"" 2>/dev/null | sed -n 's/^number=//p')
  if [ -n "$number" ]; then
    push_number[$1]=$number
    push_raised[$1]=$SECONDS
  else # SAP refused: nothing to wait for
    kill "${push_watcher[$1]}" 2>/dev/null || true
    unset "push_watcher[$1]"
    record push 1
  fi
}
pushed() { grep -qE "aluniqnum=$2( |\$)" "$run/watch.$1.out"; }
close_alert() { # cycle: the action closes the alert in SAP, so neither the
  # simulator nor the agent's alert cache grows over the run
  try_client report table=QVNR3ACTN subnodes=DEV-devapp2_00 "filter=ACTION:EQ:CLOSE1 ${push_number[$1]}" timeout=60 \
    && grep -q "closed" "$run/last.out" && record action 0 || record action 1
  kill "${push_watcher[$1]}" 2>/dev/null || true
  wait "${push_watcher[$1]}" 2>/dev/null || true
  unset "push_watcher[$1]" "push_number[$1]" "push_raised[$1]"
}
# Settles the alerts raised so far: this minute's is waited for until its
# window ends; an older one still unpushed is given up after push_bound
# seconds ($1 = 1: wait for each until its bound, at the end of the run).
finish_push() { # final
  local c age
  for c in $(printf '%s\n' "${!push_number[@]}" | sort -n); do
    age=$((SECONDS - push_raised[$c]))
    if [ "$1" = 1 ]; then
      wait_until "the push of minute $c's alert" $((push_bound - age > 0 ? push_bound - age : 0)) \
        pushed "$c" "${push_number[$c]}" || true
    elif [ "$age" -lt "$push_window" ]; then
      wait_until "the push of minute $c's alert" $((push_window - age)) pushed "$c" "${push_number[$c]}" || true
    fi
    age=$((SECONDS - push_raised[$c]))
    if pushed "$c" "${push_number[$c]}"; then
      record push 0
      if [ "$age" -ge "$push_window" ]; then
        push_late=$((push_late + 1))
        echo "   the alert of minute $c was pushed late (seen $age s after it was raised)"
      fi
    elif [ "$age" -ge "$push_bound" ]; then
      record push 1
      push_never=$((push_never + 1))
      echo "soak: the alert of minute $c was not pushed within $age s" >&2
    else
      continue
    fi
    close_alert "$c"
  done
}

# ---- faults: a flap and a session drop every minute, and one error kind ----
faults=(
  "fail * 3 SYSTEM_FAILURE times=4"
  "fail /VANTOR/ORQ_WORK_PROCESSES 2 NOT_FOUND times=3"
  "dropcall * times=2"
  "slow * 3000 times=3"
  "libexc call * times=2"
  "logon fail times=2"
  "malformed width * times=1"
  "libexc cpyline * 3 times=1"
  "verify fail times=1"
  "codepage fail times=1"
)
fault_of_cycle() { echo "${faults[$(($1 % ${#faults[@]}))]}"; }

cycle_start=0
pace_until() { # seconds into the cycle
  while [ $((SECONDS - cycle_start)) -lt "$1" ]; do
    agent_alive || fail "qvnagent died"
    sleep 0.5
  done
}
cycle() { # n
  cycle_start=$SECONDS
  local c=$1
  # The agent's application server goes away for 5 s.
  sapsimctl server down "$server_name" >/dev/null
  start_push "$c"
  pace_until 5
  sapsimctl server up "$server_name" >/dev/null
  load_reports "$c"
  pace_until 20
  sapsimctl drop all >/dev/null
  local -a fault
  read -r -a fault <<<"$(fault_of_cycle "$c")"
  sapsimctl "${fault[@]}" >/dev/null
  [ $((c % 5)) = 4 ] && sapsimctl msgserver down >/dev/null
  load_open_close
  load_queries
  load_trace "$c"
  pace_until 40
  sapsimctl msgserver up >/dev/null
  finish_push 0
  agent_alive || fail "qvnagent died"
  client ping >/dev/null 2>&1 || fail "qvnagent does not answer on its client port"
  pace_until 60
}

figures start
cycle 0
figures baseline
base_fds=$fig_fds base_threads=$fig_threads base_rss=$fig_rss
for c in $(seq 1 $((minutes - 1))); do
  cycle "$c"
  if [ $((c % 10)) = 0 ]; then figures "minute $c"; fi
done

# ---- the end: faults removed, the agent must recover and stay in bounds ----
sapsimctl reset >/dev/null
recovered() { client report table=QVNSYS subnodes=DEV-SYS timeout=20 | grep -q DEV; }
wait_until "recovery" "$recover_timeout" recovered || fail "qvnagent did not recover within $recover_timeout s"
finish_push 1
figures end

echo "== request kinds: succeeded/failed"
bad=0
for k in "${kinds[@]}"; do
  printf '   %-12s %4s/%s\n' "$k" "${ok_count[$k]}" "${err_count[$k]}"
  [ "${ok_count[$k]}" -gt 0 ] || { echo "soak: no $k request succeeded" >&2; bad=1; }
done
echo "   alerts pushed after their minute's window of $push_window s: $push_late; never pushed: $push_never"
[ "$push_never" = 0 ] || { echo "soak: $push_never alerts were never pushed within $push_bound s" >&2; bad=1; }

check() { # what value limit
  if [ "$2" -gt "$3" ]; then
    echo "soak: $1 = $2, above its bound $3" >&2
    bad=1
  else
    echo "   $1 = $2 (bound $3)"
  fi
}
echo "== bounds"
rss_slack=$((base_rss / 2))
[ "$rss_slack" -ge "$min_rss_slack_kb" ] || rss_slack=$min_rss_slack_kb
file_bound=$(((file_generations + 1) * file_maxsize_kb + 64))
check descriptors "$fig_fds" $((base_fds + max_fd_growth))
check threads "$fig_threads" $((base_threads + max_thread_growth))
check "rss KiB" "$fig_rss" $((base_rss + rss_slack))
check "trace KiB" "$fig_trace" "$file_bound"
check "messages KiB" "$fig_msg" "$file_bound"
check "log KiB" "$fig_log" "$file_bound"
check "history KiB" "$fig_hist" "$max_history_kb"
for f in "$run"/hist/*/*.hist; do
  [ -f "$f" ] || continue
  check "rows of ${f#"$run"/}" "$(wc -l <"$f")" "$history_rows"
done
# Any older generation tells: while the file rotates, .1 has been moved on and
# the file itself not yet moved to .1.
rotated=""
for i in $(seq 1 "$file_generations"); do
  [ -f "$run/qvnagent.trc.$i" ] && rotated=1
done
if [ -n "$rotated" ]; then
  echo "   the trace file rotated"
else
  echo "soak: the trace file never rotated" >&2
  ls -l "$run"/qvnagent.trc* >&2 || true
  bad=1
fi
if grep -l -s -F Demo2Pass "$run"/qvnagent.trc* "$run"/qvnagent.log* "$run"/messages.log* "$run"/qvnagent.out; then
  echo "soak: the SAP password is written in the files above" >&2
  bad=1
fi

echo "== stopping qvnagent (SIGTERM)"
kill -TERM "$agent_pid"
stopped() { ! kill -0 "$agent_pid" 2>/dev/null; }
deadline=$((SECONDS + stop_timeout))
while ! stopped; do
  [ "$SECONDS" -lt "$deadline" ] || fail "qvnagent did not stop within $stop_timeout s of SIGTERM"
  sleep 0.2
done
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "   qvnagent ended with exit status $status"
[ "$status" = 0 ] || bad=1
# A sanitizer's report (leak, memory error) ends the agent with a failure status.
if grep -q -E "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$run/qvnagent.out"; then
  grep -E -A 20 "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$run/qvnagent.out" | head -n 60 >&2
  bad=1
fi
[ "$bad" = 0 ] || fail "bounds exceeded (see above)"
echo "== soak passed"
