#!/usr/bin/env bash
# Starts the simulated SAP system and the agent against it and leaves them
# running, to go on by hand after scripts/demo.sh:
#
#   bash scripts/run.sh start    builds what is needed (as the demo, in build/demo),
#                                starts sapsim and qvnagent, prints the commands to try
#   bash scripts/run.sh status   tells which of them runs, and prints the commands again
#   bash scripts/run.sh stop     stops both (SIGTERM)
#
# Exit status: 0 done, 1 failed (start: already running, or a program did not
# start), 2 usage, 3 (status) one of them is not running.
#
# Both use their default ports, so that the programs find them without port
# options: sapsim's application servers on 127.0.0.1, 127.0.0.2 and
# 127.0.0.3 port 3300 (system number 00), its message server on
# 127.0.0.1:3600 and its control port on 127.0.0.1:3690 (sapsimctl's
# default); the agent's client port on 127.0.0.1:17831 (qvnclient's
# default). Their files are in build/demo/run.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/run.sh start|stop|status" >&2
  exit 2
}
[ $# -eq 1 ] || usage
action=$1
case "$action" in start | stop | status) ;; *) usage ;; esac

root=$PWD
build="$root/build/demo"
run="$build/run"
agent_port=17831
control_port=3690
sap_port=3300

# The pid in `file` when it is still the program `bin` (a stale pid file may
# name another process by now); empty otherwise.
running_pid() {
  local file=$1 bin=$2 pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$bin")" ]; then
    echo "$pid"
  fi
}

# Stops the program of pid file `file` (SIGTERM) and waits until it has ended
# (the agent may first wait for an SAP connection attempt in progress).
stop_one() {
  local what=$1 file=$2 bin=$3 pid
  pid=$(running_pid "$file" "$bin")
  if [ -z "$pid" ]; then
    echo "$what is not running"
  else
    kill -TERM "$pid"
    for _ in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "$what (pid $pid) did not end within 60 s" >&2
      return 1
    fi
    echo "$what (pid $pid) stopped"
  fi
  rm -f "$file"
}

# The directory of the agent's token file: the agent and qvnclient choose it
# alike when no QVN_FW_TOKENFILE names the file.
token_dir() {
  case "${XDG_RUNTIME_DIR:-}" in
    /*) echo "$XDG_RUNTIME_DIR/qvn" ;;
    *) echo "$HOME/.qvn" ;;
  esac
}

show_commands() {
  local b=build/demo
  cat <<EOF

Programs are in $b (run these from $root):
  sapsim      $b/sapsim/sapsim          qvnagent    $b/runtime/qvnagent
  sapsimctl   $b/sapsim/sapsimctl       qvnclient   $b/platform/framework/core/qvnclient
  qvnr3exe    $b/utilities/qvnr3exe     qvnr3nfy    $b/utilities/qvnr3nfy
  qvnkey      $b/platform/framework/services/qvnkey
Files in $b/run: sapsim.ports (the simulator's ports), qvnagent.log, qvnagent.trc,
  messages.log, keys/ (the key file), QVN.PWD, body.txt, *.pid, *.out; hist/ (the history
  stores) only once a history request has taken a sample (none is opened here:
  qvnclient open name=hist table=QVNARCHIVE type=history interval=60 opens one);
  the client port's token: $(token_dir)/client-$agent_port.token

The agent (client port 127.0.0.1:$agent_port, qvnclient's default):
  $b/platform/framework/core/qvnclient ping
  $b/platform/framework/core/qvnclient subnodes
  $b/platform/framework/core/qvnclient tables
  $b/platform/framework/core/qvnclient --cols originnode,sysid,ospool,espool,trfc report name=archive table=QVNARCHIVE
  $b/platform/framework/core/qvnclient --cols originnode,alr_num,severity,message watch QVNALERTS count=1 timeout=120
  $b/platform/framework/core/qvnclient log

The simulated SAP system (control port 127.0.0.1:$control_port, sapsimctl's default;
another simulator is named with --port N or --ports-file FILE):
  $b/sapsim/sapsimctl help
  $b/sapsim/sapsimctl status
  $b/sapsim/sapsimctl alert add node=DEV-devapp2_00 alr_num=406 severity=3 'message="Update task cancelled"'
  $b/sapsim/sapsimctl notify calls
  $b/sapsim/sapsimctl journal 5

The utilities (user DEMO; the password item FILE reads QVN.PWD in the working directory):
  cd $b/run
  ../utilities/qvnr3exe 'A(ZDEMO_FAILS)' 'L(DEV,127.0.0.1,00,127.0.0.1,$sap_port,001,DEMO,FILE)'
  ../utilities/qvnr3nfy 'R(DEMO)' 'T(ZDEMO_FAILS failed)' 'M(body.txt)' 'L(DEV,127.0.0.1,00,127.0.0.1,$sap_port,001,DEMO,FILE)'
  ../sapsim/sapsimctl notify calls
  printf %s Demo2Pass | KEYFILE_DIR=keys ../platform/framework/services/qvnkey encrypt

Stop both: bash scripts/run.sh stop
EOF
}

sapsim_bin="$build/sapsim/sapsim"
agent_bin="$build/runtime/qvnagent"
client_bin="$build/platform/framework/core/qvnclient"

case "$action" in
  stop)
    status=0
    stop_one qvnagent "$run/qvnagent.pid" "$agent_bin" || status=1
    stop_one sapsim "$run/sapsim.pid" "$sapsim_bin" || status=1
    exit "$status"
    ;;
  status)
    status=0
    for p in sapsim qvnagent; do
      bin=$sapsim_bin
      [ "$p" = qvnagent ] && bin=$agent_bin
      pid=$(running_pid "$run/$p.pid" "$bin")
      if [ -n "$pid" ]; then echo "$p runs (pid $pid)"; else echo "$p is not running"; status=3; fi
    done
    if [ -n "$(running_pid "$run/qvnagent.pid" "$agent_bin")" ]; then
      echo "qvnclient ping: $("$client_bin" ping 2>&1 || true)"
    fi
    [ "$status" -eq 0 ] && show_commands
    exit "$status"
    ;;
esac

# start
if [ -n "$(running_pid "$run/sapsim.pid" "$sapsim_bin")" ] ||
  [ -n "$(running_pid "$run/qvnagent.pid" "$agent_bin")" ]; then
  echo "already running (bash scripts/run.sh status | stop)" >&2
  exit 1
fi

. scripts/demo_build.sh

mkdir -p -m 700 "$run"
chmod 700 "$run"
umask 027
rm -f "$run/sapsim.ports" "$run/agent.port"

# The demo's user and password: the utilities read the password from QVN.PWD
# (readable by its owner only); the agent gets it encrypted with a key of its own.
(umask 077 && printf '%s' Demo2Pass >"$run/QVN.PWD")
printf 'Report ZDEMO_FAILS ended with return code 4.\nPlease check the authorizations.\n' \
  >"$run/body.txt"
mkdir -p -m 700 "$run/keys"
[ -e "$run/keys/default.key" ] || KEYFILE_DIR="$run/keys" "$key_bin" create >/dev/null
password=$(printf '%s' Demo2Pass | KEYFILE_DIR="$run/keys" "$key_bin" encrypt)

echo "== starting sapsim (demo system DEV) on its default ports"
# setsid: both stay when this shell's terminal closes.
setsid "$sapsim_bin" --ports-file "$run/sapsim.ports" </dev/null >"$run/sapsim.out" 2>&1 &
sapsim_pid=$!
echo "$sapsim_pid" >"$run/sapsim.pid"
wait_for_file "$run/sapsim.ports" sapsim "$sapsim_pid" "$run/sapsim.out"
sed 's/^/   /' "$run/sapsim.ports"
# The agent's alert collector refreshes as often as SAP's alert period says
# (30 s at the least); the shortest shows a new alert soonest.
"$ctl_bin" --port "$control_port" alerts period=30 >/dev/null

echo "== starting qvnagent against it"
# Its log is appended to from run to run: only what this run adds is shown.
log_start=$(stat -c %s "$run/qvnagent.log" 2>/dev/null || echo 0)
this_runs_log() {
  local size
  size=$(stat -c %s "$run/qvnagent.log" 2>/dev/null || echo 0)
  [ "$size" -ge "$log_start" ] || log_start=0 # begun afresh (rotated)
  tail -c +"$((log_start + 1))" "$run/qvnagent.log" 2>/dev/null || true
}
(
  cd "$run"
  # Application-server mode on the simulator's first server: the agent's
  # default gateway service for system number 00 is 3300.
  export SAPHOST=127.0.0.1 SAPSYSTEMNUMBER=00 SAPSYSTEMNAME=DEV SAPCLIENT=001 SAPUSER=DEMO
  export SAPPASSWORD="$password" KEYFILE_DIR="$run/keys"
  export QVN_FW_PORT="$agent_port" QVN_FW_PORTFILE="$run/agent.port"
  export QVN_FW_LOGFILE="$run/qvnagent.log" QVN_FW_TRACEFILE="$run/qvnagent.trc"
  export QVN_FW_MSGFILE="$run/messages.log" QVN_FW_HISTORY_DIR="$run/hist"
  exec setsid "$agent_bin"
) </dev/null >"$run/qvnagent.out" 2>&1 &
agent_pid=$!
echo "$agent_pid" >"$run/qvnagent.pid"
# The client port opens once the agent has named itself and registered its
# subnodes. A port it cannot open (taken by another program, say) is told in
# its log at once (FWK1004E) and never opens afterwards; so is an agent that
# ended: neither is waited out.
why=""
for _ in $(seq 1 300); do
  [ -s "$run/agent.port" ] && break
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    why="qvnagent ended"
    break
  fi
  if this_runs_log | grep -q 'FWK1004E'; then
    why="qvnagent could not open its client port 127.0.0.1:$agent_port"
    break
  fi
  sleep 0.1
done
if [ ! -s "$run/agent.port" ]; then
  echo "${0##*/}: ${why:-qvnagent did not open its client port within 30 s}; this start's log:" >&2
  this_runs_log | tail -n 20 | sed 's/^/   /' >&2
  if [ -s "$run/qvnagent.out" ]; then
    echo "its output:" >&2
    tail -n 20 "$run/qvnagent.out" | sed 's/^/   /' >&2
  fi
  bash scripts/run.sh stop >/dev/null || true
  exit 1
fi
echo "   client port 127.0.0.1:$(cat "$run/agent.port"); $("$client_bin" ping)"
show_commands
