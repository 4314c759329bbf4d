#!/usr/bin/env bash
# Runs the Windows programs of build/win (scripts/windows.sh) under wine: the
# Windows test programs against the real Windows APIs, then a service created,
# started, stopped and deleted with `sc`, checked against the service's own
# record of its status reports. The wine prefix lives in the build tree; the
# wine processes of the prefix are ended at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/win"
export WINEPREFIX="$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
unset DISPLAY
began=$(date +%s)
stage() { echo "wine: $* ($(( $(date +%s) - began )) s)"; }

mkdir -p "$WINEPREFIX"
sapsim_pid=""
cleanup() {
  # Ends the wine processes of this prefix (its services, a service still
  # running) and waits until its server has ended; then the simulator.
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  if [ -n "$sapsim_pid" ]; then kill -TERM "$sapsim_pid" 2>/dev/null || true; wait "$sapsim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/.qvn-ready" ]; then
  stage "creating the prefix"
  "$wine" wineboot -i >/dev/null 2>&1
  # No display: wine's null graphics driver.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  touch "$WINEPREFIX/.qvn-ready"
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

# The service host's state machine under the real control manager.
record="$build/service-record.txt"
rm -f "$record"
"$wine" sc delete qvnagent >/dev/null 2>&1 || true  # left by an interrupted run
"$wine" sc create qvnagent binPath= "\"$(winpath "$build/tests/winservice/winservice_test_service.exe")\" \"$(winpath "$record")\"" >/dev/null
"$wine" sc start qvnagent >/dev/null
wait_for_line "$record" "agent running"
wait_for_line "$record" "Status reported: state 4"
"$wine" sc stop qvnagent >/dev/null
wait_for_line "$record" "Status reported: state 1"
"$wine" sc delete qvnagent >/dev/null
reports=$(tr -d '\r' <"$record" | grep -o 'Status reported: .*')
expected="Status reported: state 2, win32 exit code 0, specific code 0, checkpoint 1, wait hint 2000
Status reported: state 2, win32 exit code 0, specific code 0, checkpoint 2, wait hint 5000
Status reported: state 4, win32 exit code 0, specific code 0, checkpoint 0, wait hint 0
Status reported: state 3, win32 exit code 0, specific code 0, checkpoint 1, wait hint 1000
Status reported: state 3, win32 exit code 0, specific code 0, checkpoint 2, wait hint 0
Status reported: state 1, win32 exit code 0, specific code 0, checkpoint 0, wait hint 0"
if [ "$reports" != "$expected" ]; then
  echo "wine: the service reported" >&2
  cat "$record" >&2
  exit 1
fi
grep -q "agent stop" "$record"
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
(cd "$run" && SAPUSER=ORQ QVN_FW_TRACE='qvnr3exe=0x41' QVN_FW_TRACEFILE="$(winpath "$run/qvnr3exe.trc")" \
  QVN_FW_MSGFILE=- KEYFILE_DIR='C:\nowhere' "$wine" "$build/utilities/qvnr3exe.exe" 'A(ZDEMO_FAILS)' \
  "L(DEV,$sim_host,$sim_sysnr,$sim_host,$sim_port,001)" >"$run/qvnr3exe.out" 2>"$run/qvnr3exe.err") || status=$?
expected_exe=$'Report ZDEMO_FAILS started\r\nError: no authorization for company code 1000\r\nReport ZDEMO_FAILS ended with return code 4\r'
if [ "$status" != 4 ] || [ "$(sed 's/ *\r$/\r/' "$run/qvnr3exe.out")" != "$expected_exe" ] ||
   ! grep -q '^#[0-9]* open .* user=DEMO client=001 .*-> ok' <<<"$(sapsimctl journal 20)" ||
   ! grep -q 'ORQ_ABAP=ZDEMO_FAILS .*-> retcode=4' <<<"$(sapsimctl execute calls)" ||
   ! grep -q 'ORQ - SAPUSER: DEMO, SAPPASSWORD: \*\*\*\*\*\*\*\*\*' "$run/qvnr3exe.trc" ||
   grep -q 'Demo2Pass' "$run/qvnr3exe.trc"; then
  echo "wine: qvnr3exe.exe exited with $status" >&2
  cat "$run/qvnr3exe.out" "$run/qvnr3exe.err" "$run/qvnr3exe.trc" >&2 2>/dev/null || true
  sapsimctl journal 20 >&2 || true
  sapsimctl execute calls >&2 || true
  exit 1
fi
stage "qvnr3exe.exe ran a report in the simulated SAP system"
