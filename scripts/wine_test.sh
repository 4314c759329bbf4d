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
cleanup() {
  # Ends the wine processes of this prefix (its services, a service still
  # running) and waits until its server has ended.
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/.qvn-ready" ]; then
  stage "creating the prefix"
  "$wine" wineboot -i >/dev/null 2>&1
  # No display: wine's null graphics driver.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  touch "$WINEPREFIX/.qvn-ready"
fi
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
