#!/usr/bin/env bash
# Process-level figures of the agent (qvnagent against sapsim, each its own
# process), as one table: measurement, value, goal, met.
#
#   bash scripts/bench_agent.sh BUILD_DIR
#
# 1. Idle cost: all 45 tables x 10 subnodes, each table a request sampled
#    every INTERVAL seconds; the agent's CPU time over a window of WINDOW
#    seconds, scaled to a 60-second interval, and its highest resident memory
#    in that window. Default INTERVAL 15, WINDOW 60; QVN_BENCH_FULL=1 samples
#    every 60 s over 180 s, unscaled.
# 2. One table of 10,000 rows of about 1 KB (QVNPROCESS of one subnode)
#    sampled every 2 seconds and every second (each figure is read just
#    before the next sample is due), with 2 sampling threads
#    (QVN_FW_THREADS), and every
#    second with 8: resident memory before any sample and after 1, 10 and
#    100 samples; the peak of the first sample above the resident memory
#    before it and that of the 101st (VmHWM, reset just before) above the
#    memory in use before it, against the result's size; then the same peak
#    of a sample that a client watches (qvnclient watch of the request,
#    which is handed the rows). Memory a sample handed back stays resident
#    until the kernel takes it (LazyFree), and the next sample reuses it: each
#    figure is also shown for the memory in use (resident less LazyFree),
#    which is what the agent holds that the system cannot take when it needs
#    memory. A sample's peak is measured from the memory in use: the blocks
#    it takes back are resident already, so above the resident memory it
#    would show nothing of them however large it grew (shown as info).
#    The same every second with 2 threads while SAP takes 0.7 s to answer
#    (the simulator's fault 'slow'), after the other cases: the pause after
#    which unused blocks go back runs from the end of one sample to the next
#    one's need of them, so slow answers do not keep them in use.
# 3. A result of 200,000 rows of QVNPROCESS (about 190 MiB, past the 64 MiB
#    of one frame of the wire) through the whole agent into a client report:
#    the rows the report shows, and the agent's peak memory.
# 4. What a watching client costs: QVNPROCESS of 10,000 and 100,000 rows
#    sampled every 3 seconds, first unwatched, then watched by qvnclient
#    (which receives and prints every row): the agent's CPU per sample
#    against the raw loopback transfer of the layer benchmarks (Raw of
#    BUILD_DIR/bench/rows_path_bench, as scripts/bench.sh runs it: the wall
#    time of one request answered by the rows' bytes, in C, the median of 7,
#    measured in the same run), so the ratio says how far the agent is from
#    the wire; and the memory in use just before the next sample is due,
#    watched against unwatched.
# 5. One report of 1,000,000 rows of QVNPROCESS (about 960 MiB), then nothing
#    samples: the agent's resident memory before it, just after it, and
#    three minutes after it against the first (its blocks are handed back
#    after half a second and unmapped two minutes later, whether or not
#    anything samples), and how long it took to come within 2x of it.
# With QVN_BENCH_BASELINE=DIR (a build directory of the code to compare
# against, its qvnagent in DIR/runtime) the idle part runs that agent beside
# this one over the same window and shows the ratio of their CPU times.
# QVN_BENCH_AGENT_PARTS="idle rows large watch return" picks the parts
# (default all but return, which takes four minutes and 2 GiB more).
#
# Samples are counted in the simulator's journal (a line for each call of
# the table's function module, written just before the answer is sent; each
# measured agent samples a subnode of its own), never by asking the agent:
# the questions would cost the agent CPU inside the windows it is measured
# over. Memory between samples is read just before the next sample is due
# (its interval after the call of the last one), when the agent has
# finished the last sample and delivered its rows to a watching client, and
# before it receives the next answer.
set -euo pipefail
build=${1:?usage: bench_agent.sh BUILD_DIR}
build=$(cd "$build" && pwd)
full=${QVN_BENCH_FULL:-0}
if [ "$full" = 1 ]; then interval=60 window=180; else interval=15 window=60; fi
rows=10000
samples=100
parts=${QVN_BENCH_AGENT_PARTS:-idle rows large watch}
large=200000
report=1000000
baseline=${QVN_BENCH_BASELINE:-}
[ -z "$baseline" ] || baseline=$(cd "$baseline" && pwd)

sapsim_bin=$build/sapsim/sapsim
ctl_bin=$build/sapsim/sapsimctl
agent_bin=$build/runtime/qvnagent
client_bin=$build/platform/framework/core/qvnclient
raw_bin=$build/bench/rows_path_bench
bins=("$sapsim_bin" "$ctl_bin" "$agent_bin" "$client_bin")
[[ " $parts " != *" watch "* ]] || bins+=("$raw_bin")
for b in "${bins[@]}"; do
  [ -x "$b" ] || { echo "bench_agent: $b is missing" >&2; exit 1; }
done

run=$(mktemp -d /tmp/qvn-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$run"
}
trap cleanup EXIT

wait_for_file() {  # FILE WHAT
  for _ in $(seq 1 300); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "bench_agent: $2 did not start within 30 s" >&2
  exit 1
}

# The demo system with ten subnodes: the system, eight instances, a group.
mkdir -p "$run/fixtures"
cp "$(dirname "$0")/../sapsim/fixtures/demo/"*.txt "$run/fixtures/"
{
  echo "host name=DEV-SYS product=SYS version=620 dbhost=devdb01"
  for i in 1 2 3 4 5 6 7 8; do echo "host name=DEV-devapp${i}_00 product=DI version=640 dbhost=devdb01"; done
  echo "host name=DEV-PUBLIC:Grp product=GRP version=620 dbhost=devdb01"
} >"$run/fixtures/hosts.txt"
journal=$run/sapsim.journal
"$sapsim_bin" --fixtures "$run/fixtures" --ephemeral --control-port 0 --ports-file "$run/sapsim.ports" \
  --journal "$journal" >"$run/sapsim.out" 2>&1 &
pids+=($!)
wait_for_file "$run/sapsim.ports" sapsim
read -r _ _ sap_host sap_port sap_sysnr < <(grep '^server ' "$run/sapsim.ports" | head -n 1)
sapsimctl() { "$ctl_bin" --ports-file "$run/sapsim.ports" "$@"; }

agent_pid=""
agent_port=""
start_agent() {  # NAME THREADS [AGENT]; sets agent_pid and agent_port
  local dir=$run/$1 bin=${3:-$agent_bin}
  mkdir -p "$dir"
  (
    cd "$dir"
    export SAPHOST="$sap_host" SAPSYSTEMNUMBER="$sap_sysnr" SAPGATEWAYSERVICE="$sap_port"
    export SAPSYSTEMNAME=DEV SAPCLIENT=001 SAPUSER=DEMO SAPPASSWORD=Demo2Pass
    export QVN_FW_PORT=0 QVN_FW_PORTFILE="$dir/agent.port" QVN_FW_THREADS="$2"
    export QVN_FW_LOGFILE="$dir/qvnagent.log" QVN_FW_TRACEFILE="$dir/qvnagent.trc"
    export QVN_FW_MSGFILE="$dir/messages.log" QVN_FW_HISTORY_DIR="$dir/hist"
    exec "$bin"
  ) >"$dir/qvnagent.out" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  wait_for_file "$dir/agent.port" "qvnagent ($1)"
  agent_port=$(cat "$dir/agent.port")
  # Up once it answers; its subnodes come from the first host list.
  for _ in $(seq 1 300); do
    [ "$("$client_bin" --port "$agent_port" subnodes 2>/dev/null | grep -c '^subnode ')" -ge 10 ] && return 0
    sleep 0.1
  done
  echo "bench_agent: qvnagent ($1) registered no ten subnodes" >&2
  exit 1
}
stop_agent() {  # PID
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }  # PID VmRSS|VmHWM
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The same figures read by the shell itself, where the moment counts: a
# program started on a busy machine may read them late.
read_mem() {  # PID; sets rss, hwm and lazy (KiB)
  local key value _
  rss=0 hwm=0 lazy=0
  while read -r key value _; do
    case $key in VmRSS:) rss=$value ;; VmHWM:) hwm=$value ;; esac
  done <"/proc/$1/status"
  while read -r key value _; do
    [ "$key" != LazyFree: ] || lazy=$value
  done <"/proc/$1/smaps_rollup"
}
read_ticks() {  # PID; sets ticks (user and system CPU time)
  local fields
  read -r -a fields <"/proc/$1/stat"
  ticks=$((fields[13] + fields[14]))
}
# CPU time of the process's threads in nanoseconds (finer than its ticks).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{t += $1} END {printf "%.0f", t}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
# Lowest sample count over the agent's requests.
min_samples() {
  "$client_bin" --port "$1" requests 2>/dev/null |
    awk '{for (i = 1; i <= NF; ++i) if ($i ~ /^samples=/) {split($i, a, "="); n = a[2] + 0; if (min == "" || n < min) min = n}}
         END {print (min == "" ? -1 : min)}'
}
# Waits until the number COMMAND prints reaches COUNT.
wait_count() {  # COUNT TIMEOUT_SECONDS WHAT COMMAND...
  local count=$1 timeout=$2 what=$3
  local end=$((SECONDS + timeout))
  shift 3
  while [ "$("$@")" -lt "$count" ]; do
    [ $SECONDS -lt $end ] || { echo "bench_agent: no $count $what within $timeout s" >&2; exit 1; }
    sleep 0.02
  done
}
wait_samples() { wait_count "$2" "$3" samples min_samples "$1"; }  # PORT COUNT TIMEOUT_SECONDS
# Samples of QVNPROCESS for SUBNODE so far, from the simulator's journal
# (asks the agent nothing). The simulator appends to the file line by line,
# so a part empties it before it starts its agents.
calls() {  # SUBNODE
  grep -c "^#[0-9]* call .* function=/VANTOR/ORQ_WORK_PROCESSES .*$1" "$journal" 2>/dev/null || true
}
# Waits until the journal holds COUNT samples of SUBNODE; given INTERVAL
# (whole seconds), then until just before the next sample is due: INTERVAL
# after the call of sample COUNT, whose journal line comes SLOW_MS
# milliseconds (SAP's answer time) after it. Bash alone, polling every 5 ms
# and timing by its own clock: a program started for each poll takes long
# to start on a busy machine, and its start would shift the read point.
exec {pause_fd}<> <(:)  # read -t on it waits without starting a program
wait_calls() {  # SUBNODE COUNT TIMEOUT_SECONDS [INTERVAL [SLOW_MS]]
  local sub=$1 count=$2 end=$((SECONDS + $3)) seen=0 line part="" fd
  exec {fd}<"$journal"
  while [ "$seen" -lt "$count" ]; do
    if IFS= read -r line <&"$fd"; then
      line=$part$line part=""
      [[ $line == *" function=/VANTOR/ORQ_WORK_PROCESSES "*"$sub"* ]] && seen=$((seen + 1))
    else
      part+=$line  # a line not yet whole, or nothing new
      if [ $SECONDS -ge "$end" ]; then
        echo "bench_agent: no $count samples of $sub within $3 s" >&2
        exit 1
      fi
      read -r -t 0.005 -u "$pause_fd" || true
    fi
  done
  exec {fd}<&-
  [ $# -ge 4 ] || return 0
  local lead_us=150000  # how long before the next sample is due the memory is read
  local left_us=$(($4 * 1000000 - ${5:-0} * 1000 - lead_us))
  [ "$left_us" -le 0 ] || read -r -t "$(printf '%d.%06d' $((left_us / 1000000)) $((left_us % 1000000)))" \
    -u "$pause_fd" || true
}

table=()
row() { table+=("$(printf '%-100s %28s %9s %4s' "$1" "$2" "$3" "$4")"); }
met() { awk -v v="$1" -v g="$2" 'BEGIN {print (v < g) ? "yes" : "NO"}'; }

# ---- 1. idle cost
if [[ " $parts " == *" idle "* ]]; then
idle_requests() {  # PORT: every table a request
  local t
  mapfile -t tables < <("$client_bin" --port "$1" tables | awk '{print $1}')
  for t in "${tables[@]}"; do
    "$client_bin" --port "$1" open "name=$t" "table=$t" "interval=$interval" >/dev/null
  done
}
if [ -n "$baseline" ]; then
  [ -x "$baseline/runtime/qvnagent" ] || { echo "bench_agent: $baseline/runtime/qvnagent is missing" >&2; exit 1; }
  start_agent idle-baseline 4 "$baseline/runtime/qvnagent"
  base_pid=$agent_pid
  idle_requests "$agent_port"
  base_port=$agent_port
fi
start_agent idle 4
idle_requests "$agent_port"
wait_samples "$agent_port" 1 300
[ -z "$baseline" ] || wait_samples "$base_port" 1 300
sleep 2
ticks0=$(cpu_ticks "$agent_pid")
if [ -n "$baseline" ]; then ns0=$(cpu_ns "$agent_pid") base0=$(cpu_ns "$base_pid"); fi
high=0
for _ in $(seq 1 "$window"); do
  sleep 1
  r=$(kib "$agent_pid" VmRSS)
  [ "$r" -gt "$high" ] && high=$r
done
ticks1=$(cpu_ticks "$agent_pid")
if [ -n "$baseline" ]; then ns1=$(cpu_ns "$agent_pid") base1=$(cpu_ns "$base_pid"); fi
hz=$(getconf CLK_TCK)
share=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v w="$window" -v i="$interval" \
  'BEGIN {printf "%.3f", 100 * t / hz / w * i / 60}')
per=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v w="$window" -v i="$interval" \
  'BEGIN {printf "%.0f ms", 1000 * t / hz / (w / i)}')
row "idle, ${#tables[@]} tables x 10 subnodes: CPU time per round" "$per" "" ""
row "idle: CPU share at 60 s (every ${interval} s over ${window} s, scaled)" "$share %" "< 0.5 %" "$(met "$share" 0.5)"
row "idle: resident memory (highest in the window)" "$(mib "$high")" "< 20 MiB" "$(met "$high" 20480)"
stop_agent "$agent_pid"
if [ -n "$baseline" ]; then
  stop_agent "$base_pid"
  # From the threads' run times: the rounds cost a few ticks each.
  per_round() { awk -v t="$1" -v w="$window" -v i="$interval" 'BEGIN {printf "%.1f ms", t / 1e6 / (w / i)}'; }
  row "idle: CPU time per round (threads' run time), this build / the baseline beside it" \
    "$(per_round $((ns1 - ns0))) / $(per_round $((base1 - base0)))" "" ""
  g=$(awk -v a=$((ns1 - ns0)) -v b=$((base1 - base0)) 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  row "idle: CPU time against the baseline's" "${g}x" "<= 1.1x" "$(met "$g" 1.1001)"
fi
fi

# ---- 2. one table of 10,000 rows
if [[ " $parts " == *" rows "* ]]; then
: >"$journal"  # the samples of the parts before
sapsimctl rows clear QVNPROCESS >/dev/null  # the demo's own work processes
sapsimctl rows generate QVNPROCESS count=$rows >/dev/null
result_kib=$(awk -v n=$rows 'BEGIN {print n * 1004 / 1024}')  # QVNPROCESS rows are 1004 bytes
measure_rows() {  # INTERVAL THREADS SUBNODE SLOW_MS [TAG]; writes its figures into $run/rows-INTERVAL-THREADSTAG
  local interval=$1 threads=$2 sub=$3 slow=$4 out=$run/rows-$1-$2${5:-}
  start_agent "rows$interval-$threads${5:-}" "$threads"
  local pid=$agent_pid port=$agent_port
  sleep 1
  local idle
  idle=$(kib "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"
  local handle
  handle=$("$client_bin" --port "$port" open name=big table=QVNPROCESS "subnodes=$sub" "interval=$interval" |
    awk '/opened request/ {print $NF}')
  local r1 h1 r10 r100 h101 u1 u10 u100
  local rss hwm lazy
  wait_calls "$sub" 1 60 "$interval" "$slow"
  read_mem "$pid"
  h1=$hwm r1=$rss u1=$((rss - lazy))
  wait_calls "$sub" 10 120 "$interval" "$slow"
  read_mem "$pid"
  r10=$rss u10=$((rss - lazy))
  wait_calls "$sub" "$samples" 900 "$interval" "$slow"
  read_mem "$pid"
  r100=$rss u100=$((rss - lazy))
  echo 5 >"/proc/$pid/clear_refs"
  wait_calls "$sub" $((samples + 1)) 60 "$interval" "$slow"
  read_mem "$pid"
  h101=$hwm
  # A watched sample: a client watches the request; the peak of its second
  # watched sample is taken from just before it is due.
  local watched=$run/watch-$1-$2${5:-}
  "$client_bin" --port "$port" --cols originnode watch QVNPROCESS "handle=$handle" timeout=120 \
    >"$watched" 2>&1 &
  local client=$!
  for _ in $(seq 1 100); do
    grep -q "^watching" "$watched" 2>/dev/null && break
    sleep 0.05
  done
  local n
  n=$(calls "$sub")
  wait_calls "$sub" $((n + 1)) 60 "$interval" "$slow"
  local rw hw uw
  read_mem "$pid"
  rw=$rss uw=$((rss - lazy))
  echo 5 >"/proc/$pid/clear_refs"
  wait_calls "$sub" $((n + 2)) 60 "$interval" "$slow"
  read_mem "$pid"
  hw=$hwm
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  stop_agent "$pid"
  echo "$idle $r1 $h1 $r10 $r100 $h101 $rw $hw $u1 $u10 $u100 $uw" >"$out"
}
cases="2-2 1-2 1-8"
measuring=()
node=0
for c in $cases; do
  node=$((node + 1))
  measure_rows "${c%-*}" "${c#*-}" "DEV-devapp${node}_00" 0 &
  measuring+=($!)
done
wait "${measuring[@]}"
# SAP answering in 0.7 s (every call of the table's function module), on its
# own: the fault holds for every agent of the simulator.
sapsimctl slow /VANTOR/ORQ_WORK_PROCESSES 700 >/dev/null
measure_rows 1 2 DEV-devapp4_00 700 -slow
sapsimctl reset >/dev/null
cases="$cases 1-2-slow"
for c in $cases; do
  read -r idle r1 h1 r10 r100 h101 rw hw u1 u10 u100 uw <"$run/rows-$c"
  s=${c#*-}
  p="$rows rows ($(mib "$result_kib")) every ${c%%-*} s, ${s%-slow} threads${c##*[0-9]}:"
  p=${p/threads-slow:/threads, SAP answering in 0.7 s:}
  row "$p resident before any sample" "$(mib "$idle")" "" ""
  row "$p resident after 1 / 10 / 100 samples" "$(mib "$r1") / $(mib "$r10") / $(mib "$r100")" "" ""
  g=$(awk -v a="$r100" -v b="$r1" 'BEGIN {printf "%.2f", a / b}')
  row "$p resident after 100 samples / after 1" "${g}x" "<= 1.5x" "$(met "$g" 1.5001)"
  row "$p in use after 1 / 10 / 100 samples" "$(mib "$u1") / $(mib "$u10") / $(mib "$u100")" "" ""
  g=$(awk -v a="$u100" -v b="$u1" 'BEGIN {printf "%.2f", a / b}')
  row "$p in use after 100 samples / after 1" "${g}x" "<= 1.5x" "$(met "$g" 1.5001)"
  # The first sample also makes the connection's answer buffer, which the
  # next samples reuse (it is in the level between samples).
  g=$(awk -v h="$h1" -v i="$idle" -v r="$result_kib" 'BEGIN {printf "%.2f", (h - i) / r}')
  row "$p peak of sample 1 above start / result (info)" "${g}x" "" ""
  g=$(awk -v h="$h101" -v i="$u100" -v r="$result_kib" 'BEGIN {printf "%.2f", (h - i) / r}')
  row "$p peak of sample 101 above in use between samples / result" "${g}x" "<= 2x" "$(met "$g" 2.0001)"
  g=$(awk -v h="$h101" -v i="$r100" -v r="$result_kib" 'BEGIN {printf "%.2f", (h - i) / r}')
  row "$p the same above resident (info: the blocks taken back were resident)" "${g}x" "" ""
  g=$(awk -v h="$hw" -v i="$uw" -v r="$result_kib" 'BEGIN {printf "%.2f", (h - i) / r}')
  row "$p peak of a watched sample above in use between samples / result" "${g}x" "<= 2x" "$(met "$g" 2.0001)"
  g=$(awk -v h="$hw" -v i="$rw" -v r="$result_kib" 'BEGIN {printf "%.2f", (h - i) / r}')
  row "$p the same above resident (info: the blocks taken back were resident)" "${g}x" "" ""
done
fi

# ---- 3. a result larger than one frame, through the whole agent
if [[ " $parts " == *" large "* ]]; then
sapsimctl rows clear QVNPROCESS >/dev/null  # the demo's own work processes
sapsimctl rows generate QVNPROCESS count=$large >/dev/null
start_agent large 4
echo 5 >"/proc/$agent_pid/clear_refs"
base=$(kib "$agent_pid" VmRSS)
got=$("$client_bin" --port "$agent_port" --cols originnode,number report name=large table=QVNPROCESS \
  subnodes=DEV-devapp1_00 timeout=600 | grep -c '^DEV-devapp1_00' || true)
peak=$(kib "$agent_pid" VmHWM)
stop_agent "$agent_pid"
large_kib=$(awk -v n=$large 'BEGIN {print n * 1004 / 1024}')
row "$large rows ($(mib "$large_kib")) through the agent into a report: rows" "$got" "$large" \
  "$([ "$got" = "$large" ] && echo yes || echo NO)"
g=$(awk -v h="$peak" -v i="$base" -v r="$large_kib" 'BEGIN {printf "%.2f", (h - i) / r}')
row "$large rows: agent's peak above start / result (info; the report holds them)" "${g}x" "" ""
fi

# ---- 4. what a watching client costs
if [[ " $parts " == *" watch "* ]]; then
# Wall milliseconds of the raw loopback transfer of ROWS rows, as the layer
# benchmarks measure it (rows_path_bench's Raw: one request answered by the
# rows' bytes, 996 a row, the median of 7; it knows 10,000 and 100,000 rows).
raw_ms() {  # ROWS
  local ms
  ms=$("$raw_bin" --benchmark_filter="^Raw/$1/" --benchmark_repetitions=7 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /_median"$/ && $5 == "ms" {printf "%.2f", $3}')
  [ -n "$ms" ] || { echo "bench_agent: no raw transfer of $1 rows from $raw_bin" >&2; exit 1; }
  echo "$ms"
}
watch_interval=3
watch_samples=10
: >"$journal"  # the samples of the parts before
# Agent CPU ms per sample over the next COUNT samples: from one sample's
# call to the call COUNT samples later.
cpu_per_sample() {  # PID SUBNODE COUNT; sets per_sample_ms
  local n t0 ticks
  n=$(calls "$2")
  wait_calls "$2" $((n + 1)) 120
  read_ticks "$1"
  t0=$ticks
  wait_calls "$2" $((n + 1 + $3)) 300
  read_ticks "$1"
  per_sample_ms=$(awk -v t=$((ticks - t0)) -v hz="$(getconf CLK_TCK)" -v k="$3" \
    'BEGIN {printf "%.1f", 1000 * t / hz / k}')
}
# Memory in use just before the next sample is due.
used_between() {  # PID SUBNODE; sets used
  local n rss hwm lazy
  n=$(calls "$2")
  wait_calls "$2" $((n + 1)) 120 "$watch_interval"
  read_mem "$1"
  used=$((rss - lazy))
}
node=4
for n_rows in 10000 100000; do
  node=$((node + 1))
  sub=DEV-devapp${node}_00
  sapsimctl rows clear QVNPROCESS >/dev/null
  sapsimctl rows generate QVNPROCESS count=$n_rows >/dev/null
  start_agent "watch$n_rows" 2
  pid=$agent_pid port=$agent_port
  handle=$("$client_bin" --port "$port" open name=watched table=QVNPROCESS "subnodes=$sub" \
    "interval=$watch_interval" | awk '/opened request/ {print $NF}')
  wait_calls "$sub" 2 120
  cpu_per_sample "$pid" "$sub" "$watch_samples"
  plain_ms=$per_sample_ms
  used_between "$pid" "$sub"
  plain_used=$used
  watched=$run/watch-$n_rows.out
  "$client_bin" --port "$port" --cols originnode watch QVNPROCESS "handle=$handle" >"$watched" 2>&1 &
  client=$!
  for _ in $(seq 1 100); do
    grep -q "^watching" "$watched" 2>/dev/null && break
    sleep 0.05
  done
  cpu_per_sample "$pid" "$sub" "$watch_samples"
  watched_ms=$per_sample_ms
  used_between "$pid" "$sub"
  watched_used=$used
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  stop_agent "$pid"
  raw=$(raw_ms "$n_rows")
  p="$n_rows rows watched every $watch_interval s:"
  row "$p agent CPU per sample unwatched / watched; raw loopback transfer (wall)" \
    "$plain_ms / $watched_ms; $raw ms" "" ""
  g=$(awk -v r="$raw" -v a="$plain_ms" 'BEGIN {printf "%.2f", (a > 0 ? r / a : 0)}')
  row "$p unwatched sample vs raw (info)" "$g" "" ""
  g=$(awk -v r="$raw" -v a="$watched_ms" 'BEGIN {printf "%.2f", (a > 0 ? r / a : 0)}')
  row "$p watched sample vs raw" "$g" ">= 0.2" "$(awk -v v="$g" 'BEGIN {print (v >= 0.2) ? "yes" : "NO"}')"
  row "$p in use between samples unwatched / watched" "$(mib "$plain_used") / $(mib "$watched_used")" "" ""
  g=$(awk -v w="$watched_used" -v u="$plain_used" 'BEGIN {printf "%.2f", w / u}')
  row "$p in use between samples watched / unwatched" "${g}x" "<= 1.2x" "$(met "$g" 1.2001)"
done
fi

# ---- 5. back to the idle size after one large report, nothing sampling
if [[ " $parts " == *" return "* ]]; then
sapsimctl rows clear QVNPROCESS >/dev/null
sapsimctl rows generate QVNPROCESS count=$report >/dev/null
QVN_RFC_TIMEOUT=600 start_agent return 4  # the simulator takes a while to make a million rows
sleep 1
before=$(kib "$agent_pid" VmRSS)
got=$("$client_bin" --port "$agent_port" --cols originnode report name=return table=QVNPROCESS \
  subnodes=DEV-devapp1_00 timeout=900 | grep -c '^DEV-devapp1_00' || true)
start=$SECONDS
after=$(kib "$agent_pid" VmRSS)
back=""
while [ $((SECONDS - start)) -lt 180 ]; do
  r=$(kib "$agent_pid" VmRSS)
  [ -n "$back" ] || [ "$r" -gt $((2 * before)) ] || back=$((SECONDS - start))
  sleep 1
done
r180=$(kib "$agent_pid" VmRSS)
stop_agent "$agent_pid"
report_kib=$(awk -v n=$report 'BEGIN {print n * 1004 / 1024}')
p="$report rows ($(mib "$report_kib")) in one report, then nothing samples:"
row "$p rows" "$got" "$report" "$([ "$got" = "$report" ] && echo yes || echo NO)"
row "$p resident before / just after" "$(mib "$before") / $(mib "$after")" "" ""
g=$(awk -v a="$r180" -v b="$before" 'BEGIN {printf "%.2f", a / b}')
row "$p resident 3 min after / before" "${g}x ($(mib "$r180"))" "<= 2x" "$(met "$g" 2.0001)"
row "$p within 2x of before after" "${back:-more than 180} s" "<= 180 s" "$([ -n "$back" ] && echo yes || echo NO)"
fi

printf '%-100s %28s %9s %4s\n' "process measurement" "value" "goal" "met"
printf '%s\n' "${table[@]}"
