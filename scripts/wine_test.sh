#!/usr/bin/env bash
# Runs the Windows programs of build/win (scripts/windows.sh) under wine: the
# Windows test programs against the real Windows APIs, then a service created,
# started, stopped and deleted with `sc`, checked against the service's own
# record of its status reports; then, against the simulated SAP system run
# natively, qvnr3exe.exe and qvnr3nfy.exe and the agent qvnagent.exe in console mode and
# as a service, asked for a report through the Linux qvnclient. The wine
# prefix lives in the build tree; the wine processes of the prefix are ended
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/win"
export WINEPREFIX="$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
unset DISPLAY
began=$(date +%s)
stage() { echo "wine: $* ($(( $(date +%s) - began )) s)"; }

mkdir -p "$WINEPREFIX"
# Wine keeps its server's socket in a folder it makes under TMPDIR and leaves
# behind: here under the build folder, removed at the end (the plug-in's
# prefix below uses it too).
export TMPDIR="$build/wine-tmp"
rm -rf "$TMPDIR" && mkdir -m 700 "$TMPDIR"
sapsim_pid=""
cleanup() {
  # Ends the wine processes of this prefix (its services, a service still
  # running) and waits until its server has ended; then the simulator.
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  if [ -n "$sapsim_pid" ]; then kill -TERM "$sapsim_pid" 2>/dev/null || true; wait "$sapsim_pid" 2>/dev/null || true; fi
  rm -rf "$TMPDIR"
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/.qvn-ready" ]; then
  stage "creating the prefix"
  "$wine" wineboot -i >/dev/null 2>&1
  # No display: wine's null graphics driver.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  touch "$WINEPREFIX/.qvn-ready"
  # The server that made the prefix lingers a few seconds; a second one
  # cannot start beside it.
  "$wineserver" -w
fi
# One server for the whole stage, with wine's own processes started once by
# a first program whose output goes nowhere: otherwise they start again for
# every test program and keep its output open, so CTest waits seconds for each.
"$wineserver" -p
"$wine" cmd /c exit >/dev/null 2>&1 </dev/null || true
stage "prefix ready"

# Windows path of a file of this machine (wine maps / to Z:).
winpath() { local p=$1; echo "Z:${p//\//\\}"; }
# Waits (at most 60 s) until file $1 holds a line matching $2.
wait_for_line() {
  for _ in $(seq 1 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "wine: no line '$2' in $1 within 60 s" >&2
  cat "$1" >&2 2>/dev/null || true
  return 1
}

# The plug-in's dialog needs a display, which this prefix (null graphics
# driver) has not: its test runs below under Xvfb in a prefix of its own.
(cd "$build" && ctest --output-on-failure -L windows -E '^qvnconf_wine_test$' --timeout 120)
stage "test programs done"
(unset WINEPREFIX; QVN_WIN_BUILD="$build" bash scripts/qvnconf-wine.sh test)
stage "configuration plug-in under Xvfb done"

# What a service that did not report STOPPED was doing: whether its process
# still runs and, if so, where each of its threads stands (line tables are in
# the build), and the log beside its trace. A stop that never ends cannot be
# made again at will: this is what the next one leaves to look at.
service_snapshot() {
  local exe=$1 log=$2 dump
  dump=$(timeout 60 "$wine" winedbg --command "bt all" 2>&1 | tr -d '\r') || true
  if grep -qF "\\$exe)" <<<"$dump"; then
    echo "wine: the service process still runs; its threads:" >&2
    EXE="\\$exe)" awk '/^Backtracing for thread/ { show = index($0, ENVIRON["EXE"]) > 0 } show' <<<"$dump" >&2
  else
    echo "wine: no service process is left" >&2
  fi
  if [ -f "$log" ]; then
    echo "wine: $log:" >&2
    cat "$log" >&2
  fi
}

# The service host's state machine under the real control manager.
record="$build/service-record.txt"
rm -f "$record"
# The reports of a stop through the control manager, after RUNNING.
stop_reports="Status reported: state 3, win32 exit code 0, specific code 0, checkpoint 1, wait hint 1000
Status reported: state 3, win32 exit code 0, specific code 0, checkpoint 2, wait hint 0
Status reported: state 1, win32 exit code 0, specific code 0, checkpoint 0, wait hint 0"
sc_stop() { "$wine" sc stop qvnagent >/dev/null; }
# Creates the service "qvnagent" with binPath $1, starts it, runs the command
# $3... once it reports RUNNING in its record $2, stops it with the command
# `service_stop` names (sc_stop unless set) and deletes it; then checks its
# status reports: start, running, and then those of `service_end` ($stop_reports
# unless set). While the agent thread ends, further STOP_PENDING reports with
# rising checkpoints may come.
service_cycle() {
  local binpath=$1 rec=$2
  shift 2
  "$wine" sc delete qvnagent >/dev/null 2>&1 || true  # left by an interrupted run
  "$wine" sc create qvnagent binPath= "$binpath" >/dev/null
  "$wine" sc start qvnagent >/dev/null
  wait_for_line "$rec" "Status reported: state 4"
  "$@"
  "${service_stop:-sc_stop}"
  wait_for_line "$rec" "Status reported: state 1" || {
    local exe=${binpath#\"}
    exe=${exe%%\"*}
    service_snapshot "${exe##*\\}" "${rec%.*}.log"
    return 1
  }
  "$wine" sc delete qvnagent >/dev/null
  local reports
  reports=$(tr -d '\r' <"$rec" | grep -o 'Status reported: .*' |
    grep -v 'state 3, win32 exit code 0, specific code 0, checkpoint \([3-9]\|[1-9][0-9]\), wait hint 2000$')
  local expected="Status reported: state 2, win32 exit code 0, specific code 0, checkpoint 1, wait hint 2000
Status reported: state 2, win32 exit code 0, specific code 0, checkpoint 2, wait hint 5000
Status reported: state 4, win32 exit code 0, specific code 0, checkpoint 0, wait hint 0
${service_end:-$stop_reports}"
  if [ "$reports" != "$expected" ]; then
    echo "wine: the service reported" >&2
    cat "$rec" >&2
    return 1
  fi
}
service_cycle "\"$(winpath "$build/tests/winservice/winservice_test_service.exe")\" \"$(winpath "$record")\"" \
  "$record" wait_for_line "$record" "agent running"
grep -q "agent stop" "$record"
# Under the real control manager too, the functions of the service record
# their entry, and the control handler and InitService their exit. What
# follows the STOPPED report (the exits of SendStatusToSCM, TerminateService
# and ServiceMain) may be cut short: the process ends once the dispatcher
# returns, which it does after the handler has returned.
for fn in ServiceMain InitService ServiceCtrlHandler SendStatusToSCM TerminateService; do
  entries=$(grep -c "^T64 $fn: entry" "$record" || true)
  exits=$(grep -c "^T64 $fn: exit" "$record" || true)
  paired=yes
  case $fn in ServiceCtrlHandler | InitService) [ "$entries" = "$exits" ] || paired=no ;; esac
  if [ "$entries" = 0 ] || [ "$paired" = no ]; then
    echo "wine: $fn recorded $entries entries and $exits exits" >&2
    cat "$record" >&2
    exit 1
  fi
done
stage "service created, started, stopped and deleted with sc"

# The simulated SAP system runs natively on loopback: from the Linux build of
# scripts/test.sh, or the build whose folder QVN_LINUX_BUILD names. A Windows
# program reaches it as it would a remote system.
linux_build=${QVN_LINUX_BUILD:-$PWD/build/asan}
for tool in sapsim/sapsim sapsim/sapsimctl platform/framework/services/qvnkey; do
  if [ ! -x "$linux_build/$tool" ]; then
    echo "wine: $linux_build/$tool missing (run scripts/test.sh, or set QVN_LINUX_BUILD)" >&2
    exit 1
  fi
done
run="$build/wine-run"
rm -rf "$run" && mkdir -p "$run/keys"
"$linux_build/sapsim/sapsim" --ephemeral --control-port 0 --ports-file "$run/sapsim.ports" >"$run/sapsim.out" 2>&1 &
sapsim_pid=$!
wait_for_line "$run/sapsim.ports" '^server '
read -r _ _ sim_host sim_port sim_sysnr < <(grep '^server ' "$run/sapsim.ports" | head -n 1)
sapsimctl() { "$linux_build/sapsim/sapsimctl" --ports-file "$run/sapsim.ports" "$@"; }
stage "simulated SAP system on $sim_host:$sim_port"

# qvnr3exe: KEYFILE_DIR from the install defaults in the registry, user and
# (encrypted) password from qvnauth.dat because SAPUSER is ORQ; the password
# decrypts only with the key file that the registry value points to.
KEYFILE_DIR="$run/keys" "$linux_build/platform/framework/services/qvnkey" create >/dev/null
secret=$(printf 'Demo2Pass' | KEYFILE_DIR="$run/keys" "$linux_build/platform/framework/services/qvnkey" encrypt)
printf 'DEMO\n%s\n' "$secret" >"$run/qvnauth.dat"
defaults='HKLM\SOFTWARE\Varnell\Install\AgentDefaults'
"$wine" reg add "$defaults" /v KEYFILE_DIR /d "$(winpath "$run/keys")" /f /reg:64 >/dev/null
"$wine" reg add "$defaults" /v GXCRTE_DIR /d 'C:\qvn\gxcrte' /f /reg:64 >/dev/null
status=0
# Its operator messages (from the catalog beside the program) go to a file of
# their own, so that standard output holds SAP's lines only.
(cd "$run" && SAPUSER=ORQ QVN_FW_TRACE='qvnr3exe=0x41' QVN_FW_TRACEFILE="$(winpath "$run/qvnr3exe.trc")" \
  QVN_FW_MSGFILE="$(winpath "$run/qvnr3exe.msg")" KEYFILE_DIR='C:\nowhere' \
  "$wine" "$build/utilities/qvnr3exe.exe" 'A(ZDEMO_FAILS)' \
  "L(DEV,$sim_host,$sim_sysnr,$sim_host,$sim_port,001)" >"$run/qvnr3exe.out" 2>"$run/qvnr3exe.err") || status=$?
expected_exe=$'Report ZDEMO_FAILS started\r\nError: no authorization for company code 1000\r\nReport ZDEMO_FAILS ended with return code 4\r'
if [ "$status" != 4 ] || [ "$(sed 's/ *\r$/\r/' "$run/qvnr3exe.out")" != "$expected_exe" ] ||
   ! grep -q '^#[0-9]* open .* user=DEMO client=001 .*-> ok' <<<"$(sapsimctl journal 20)" ||
   ! grep -q 'ORQ_ABAP=ZDEMO_FAILS .*-> retcode=4' <<<"$(sapsimctl execute calls)" ||
   ! grep -q 'QVN0036 The SAP call ended with return code 0004\.' "$run/qvnr3exe.msg" ||
   ! grep -q 'ORQ - SAPUSER: DEMO, SAPPASSWORD: \*\*\*\*\*\*\*\*\*' "$run/qvnr3exe.trc" ||
   grep -q 'Demo2Pass' "$run/qvnr3exe.trc"; then
  echo "wine: qvnr3exe.exe exited with $status" >&2
  cat "$run/qvnr3exe.out" "$run/qvnr3exe.err" "$run/qvnr3exe.msg" "$run/qvnr3exe.trc" >&2 2>/dev/null || true
  sapsimctl journal 20 >&2 || true
  sapsimctl execute calls >&2 || true
  exit 1
fi
stage "qvnr3exe.exe ran a report in the simulated SAP system"

# qvnr3nfy: the same key file from the registry decrypts the password, which
# comes with the user from the environment: qvnr3nfy never reads qvnauth.dat.
# The mail body is a Windows text file; its lines reach SAP without their
# carriage returns.
printf 'Disk full on devapp1\r\n\r\nPlease act.\r\n' >"$run/body.txt"
status=0
(cd "$run" && SAPUSER=DEMO SAPPASSWORD="$secret" QVN_FW_TRACE='qvnr3nfy=0x41,qvnlogmsg=0x10' \
  QVN_FW_TRACEFILE="$(winpath "$run/qvnr3nfy.trc")" QVN_FW_MSGFILE=- KEYFILE_DIR='C:\nowhere' \
  QVN_MSGBASE="$(winpath "$build/utilities/qvnmsgf.msg")" \
  "$wine" "$build/utilities/qvnr3nfy.exe" 'R(JSMITH)' 'T(Job failed)' 'M(body.txt)' 'P(1)' \
  "L(DEV,$sim_host,$sim_sysnr,$sim_host,$sim_port,001)" >"$run/qvnr3nfy.out" 2>"$run/qvnr3nfy.err") || status=$?
expected_call='notify ORQ_RECIPIENT=JSMITH ORQ_TITLE="Job failed" ORQ_PRIORITY=1 mail="Disk full on devapp1" mail="" mail="Please act." -> retcode=0'
if [ "$status" != 0 ] || [ "$(sapsimctl notify calls)" != "$expected_call" ] ||
   ! grep -q 'QVN0036 The SAP call ended with return code 0000\.' "$run/qvnr3nfy.out" ||
   ! grep -q 'QVN0236  *Return code 0000 - All mail sent' "$run/qvnr3nfy.trc" ||
   ! grep -q '^#[0-9]* open .* user=DEMO client=001 .*-> ok' <<<"$(sapsimctl journal 20)" ||
   grep -q 'Demo2Pass' "$run/qvnr3nfy.trc" "$run/qvnr3nfy.err" "$run/qvnr3nfy.out"; then
  echo "wine: qvnr3nfy.exe exited with $status" >&2
  cat "$run/qvnr3nfy.out" "$run/qvnr3nfy.err" "$run/qvnr3nfy.trc" >&2 2>/dev/null || true
  sapsimctl journal 20 >&2 || true
  sapsimctl notify calls >&2 || true
  exit 1
fi
# SAPUSER ORQ points qvnr3exe to qvnauth.dat, never qvnr3nfy: the logon as
# ORQ is refused and no mail goes out.
calls_before=$(sapsimctl notify calls)
status=0
(cd "$run" && SAPUSER=ORQ SAPPASSWORD="$secret" QVN_FW_MSGFILE=- \
  QVN_MSGBASE="$(winpath "$build/utilities/qvnmsgf.msg")" "$wine" "$build/utilities/qvnr3nfy.exe" \
  'R(JSMITH)' 'M(Disk full)' "L(DEV,$sim_host,$sim_sysnr,$sim_host,$sim_port,001)" \
  >"$run/qvnr3nfy-orq.out" 2>"$run/qvnr3nfy-orq.err") || status=$?
if [ "$status" != 12 ] || [ "$(sapsimctl notify calls)" != "$calls_before" ] ||
   ! grep -q '^#[0-9]* open .* user=ORQ client=001 ' <<<"$(sapsimctl journal 5)"; then
  echo "wine: qvnr3nfy.exe with SAPUSER ORQ exited with $status" >&2
  cat "$run/qvnr3nfy-orq.out" "$run/qvnr3nfy-orq.err" >&2 2>/dev/null || true
  sapsimctl journal 5 >&2 || true
  exit 1
fi
stage "qvnr3nfy.exe sent a mail through the simulated SAP system"

# The agent itself, qvnagent.exe, against the same simulator, asked through
# the Linux qvnclient.
client_bin="$linux_build/platform/framework/core/qvnclient"
if [ ! -x "$client_bin" ]; then
  echo "wine: $client_bin missing (run scripts/test.sh, or set QVN_LINUX_BUILD)" >&2
  exit 1
fi
agent_exe="$build/winservice/qvnagent.exe"

# The SAP settings live in the registry: what every instance shares at
# QVN\V610, the server of each instance in its own key.
regkey='HKLM\SOFTWARE\Varnell\QVN\V610'
setreg() { "$wine" reg add "$1\\Environment" /v "$2" /d "$3" /f /reg:64 >/dev/null; }
"$wine" reg delete 'HKLM\SOFTWARE\Varnell\QVN' /f /reg:64 >/dev/null 2>&1 || true
for kv in SAPSYSTEMNAME=DEV SAPCLIENT=001 SAPUSER=DEMO SAPPASSWORD=Demo2Pass 'QVN_FW_TRACE=qvnmain=0x01,*=0x180'; do
  setreg "$regkey" "${kv%%=*}" "${kv#*=}"
done
# Instance TST (console) and ENT (the service: the name qvnagent.exe gives
# it), each with its own files.
for inst in TST ENT; do
  for kv in SAPHOST="$sim_host" SAPSYSTEMNUMBER="$sim_sysnr" SAPGATEWAYSERVICE="$sim_port" \
    QVN_FW_PORT=0 QVN_FW_PORTFILE="$(winpath "$run/$inst.port")" QVN_FW_TOKENFILE="$(winpath "$run/$inst.token")" \
    QVN_FW_TRACEFILE="$(winpath "$run/$inst.trc")" QVN_FW_LOGFILE="$(winpath "$run/$inst.log")" \
    QVN_FW_MSGFILE="$(winpath "$run/$inst.msg")" QVN_FW_HISTORY_DIR="$(winpath "$run/$inst-hist")"; do
    setreg "$regkey\\$inst" "${kv%%=*}" "${kv#*=}"
  done
done
# Rows of QVNSYS through the client port of instance $1; fails without rows.
report_rows() {
  local inst=$1
  QVN_FW_TOKENFILE="$run/$inst.token" "$client_bin" --port "$(cat "$run/$inst.port")" \
    --cols originnode,sysname,instance,hostname report name=sys table=QVNSYS >"$run/$inst.report" 2>&1 || {
    cat "$run/$inst.report" >&2
    return 1
  }
  if ! grep -q '^DEV-devapp1_00 *DEV ' "$run/$inst.report"; then
    echo "wine: the $inst agent's report holds no row of the simulated system" >&2
    cat "$run/$inst.report" >&2
    return 1
  fi
}

service_report() {
  wait_for_line "$run/ENT.port" '[0-9]'
  report_rows ENT
}

# Console mode: instance TST, started with TEST.
(cd "$run" && exec "$wine" "$agent_exe" tst TEST) >"$run/console.out" 2>&1 &
console_pid=$!
wait_for_line "$run/TST.port" '[0-9]'
report_rows TST
grep -q 'Agent settings loaded from the registry key QVN\\V610\\TST' "$run/TST.msg"
QVN_FW_TOKENFILE="$run/TST.token" "$client_bin" --port "$(cat "$run/TST.port")" stop >/dev/null
console_rc=0
for _ in $(seq 1 300); do kill -0 "$console_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$console_pid" 2>/dev/null; then
  echo "wine: the console agent did not end within 30 s of its stop" >&2
  exit 1
fi
wait "$console_pid" || console_rc=$?
if [ "$console_rc" != 0 ]; then
  echo "wine: the console agent ended with status $console_rc" >&2
  cat "$run/console.out" "$run/TST.log" >&2
  exit 1
fi
stage "qvnagent.exe in console mode answered a report from the simulated system"

# The real agent as the service "qvnagent" (instance ENT), asked for a report
# while it runs.
service_cycle "\"$(winpath "$agent_exe")\"" "$run/ENT.trc" service_report
grep -q 'RFC connection #[0-9]* closed' "$run/ENT.trc"
stage "qvnagent.exe as a service: started, answered a report, stopped and deleted with sc"

# Stops while the agent is busy with a client: (a) `sc stop` while a report
# waits on a SAP call the simulator answers only after 5 s; (b) `qvnclient
# stop` right after a report. The threads that sampled and served end at the
# stop, and the service must still report STOPPED, its RFC connection closed
# before: the closing and closed lines of the trace stand between the last
# STOP_PENDING (in (a)) and STOPPED, and the framework's loop ended.
client() { QVN_FW_TOKENFILE="$run/ENT.token" "$client_bin" --port "$(cat "$run/ENT.port")" "$@"; }
fresh_service_files() { rm -f "$run/ENT.port" "$run/ENT.trc" "$run/ENT.log"; }
# Waits (at most 30 s) until the agent has registered the subnode of the
# first application server, which a report names.
wait_for_subnode() {
  wait_for_line "$run/ENT.port" '[0-9]'
  for _ in $(seq 1 300); do
    client subnodes 2>/dev/null | grep -q '^subnode DEV-devapp1_00 ' && return 0
    sleep 0.1
  done
  echo "wine: the service registered no subnode DEV-devapp1_00 within 30 s" >&2
  client subnodes >&2 || true
  return 1
}
report_pid=""
# Starts a report of QVNARCHIVE whose SAP call is answered after 5 s, and
# returns once that call has reached the simulator (its fault is taken).
slow_report() {
  wait_for_subnode
  sapsimctl slow /VANTOR/ORQ_ARCHIVE 5000 times=1 >/dev/null
  client report table=QVNARCHIVE subnodes=DEV-devapp1_00 >"$run/slow.report" 2>&1 &
  report_pid=$!
  for _ in $(seq 1 300); do
    sapsimctl status | grep -q '^fault slow /VANTOR/ORQ_ARCHIVE ' || return 0
    sleep 0.1
  done
  echo "wine: the report's SAP call did not reach the simulator within 30 s" >&2
  return 1
}
# Order of the lines matching the patterns $2... in file $1: each must come,
# after the one before.
lines_in_order() {
  local file=$1 at=0 n
  shift
  for pattern in "$@"; do
    n=$(tr -d '\r' <"$file" | awk -v from="$at" -v pat="$pattern" 'NR > from && $0 ~ pat { print NR; exit }')
    if [ -z "$n" ]; then
      echo "wine: no line '$pattern' after line $at of $file" >&2
      cat "$file" >&2
      return 1
    fi
    at=$n
  done
}

# (a)
fresh_service_files
service_cycle "\"$(winpath "$agent_exe")\"" "$run/ENT.trc" slow_report
lines_in_order "$run/ENT.trc" 'Status reported: state 3, .*checkpoint 2,' \
  'qvnmain\.ServiceMain.*closing RFC connection #[1-9]' 'qvnmain\.ServiceMain.*RFC connection #[1-9][0-9]* closed' \
  'Status reported: state 1,'
grep -q 'FWK1006I' "$run/ENT.log"
# The report ends too: with its rows, the call having been answered before
# the connection closed, or refused as the agent stops.
for _ in $(seq 1 300); do kill -0 "$report_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$report_pid" 2>/dev/null; then
  echo "wine: the report did not end within 30 s of the service's stop" >&2
  exit 1
fi
wait "$report_pid" || true
stage "qvnagent.exe as a service: sc stop while a report waited on a slow SAP call"

# (b): the agent ends by itself, so the service reports its own error
# (ERROR_SERVICE_SPECIFIC_ERROR with the agent's result 0) without pending
# reports.
report_then_stop() {
  wait_for_subnode
  client report table=QVNARCHIVE subnodes=DEV-devapp1_00 >"$run/quick.report" 2>&1 || {
    cat "$run/quick.report" >&2
    return 1
  }
  client stop >/dev/null
}
fresh_service_files
service_stop=true \
  service_end="Status reported: state 1, win32 exit code 1066, specific code 0, checkpoint 0, wait hint 0" \
  service_cycle "\"$(winpath "$agent_exe")\"" "$run/ENT.trc" report_then_stop
lines_in_order "$run/ENT.trc" 'qvnmain\.PlMain.*closing RFC connection #[1-9]' \
  'qvnmain\.PlMain.*RFC connection #[1-9][0-9]* closed' 'Status reported: state 1,'
grep -q 'FWK1006I' "$run/ENT.log"
stage "qvnagent.exe as a service: stopped by qvnclient stop right after a report"
