#!/usr/bin/env bash
# The Windows configuration plug-in (qvnconf.dll) under Xvfb and wine.
#   bash scripts/qvnconf-wine.sh test
#       loads the DLL in a small host program and runs removal mode and
#       configure mode against wine's registry, the dialog driven by window
#       messages; fails when a check fails
#   bash scripts/qvnconf-wine.sh screenshot [output.png]
#       shows the logon settings dialog with a sample instance loaded and saves
#       a PNG screenshot of it (default build/win/qvnconf-dialog.png)
# The Windows programs are built first (scripts/windows.sh, build tree
# build/win) unless QVN_WIN_BUILD names a build tree that holds them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-}
case "$mode" in test|screenshot) ;; *) echo "usage: $0 test | screenshot [output.png]" >&2; exit 2 ;; esac

build=${QVN_WIN_BUILD:-$root/build/win}
if [ -z "${QVN_WIN_BUILD:-}" ]; then
  bash scripts/windows.sh --target qvnconf qvnconf_wine_test
fi
dll=$(find "$build" -name qvnconf.dll | head -n 1)
exe=$(find "$build" -name qvnconf_wine_test.exe | head -n 1)
[ -n "$dll" ] && [ -n "$exe" ] || { echo "qvnconf.dll or qvnconf_wine_test.exe not built in $build" >&2; exit 1; }

# A prefix of its own: the wine stage's prefix has no graphics driver.
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix-qvnconf} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
run=$(mktemp -d /tmp/qvnconf-wine.XXXXXX)
# Wine leaves the folder of its server's socket under TMPDIR: in ours, removed
# at the end.
export TMPDIR="$run"
xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill "$app_pid" 2>/dev/null || true; fi
  # Our programs have ended; the prefix's wineserver follows them shortly.
  timeout 30 wineserver -w 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT

# Xvfb picks a free display and reports its number.
exec 3>"$run/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$run/display" ] && break; sleep 0.1; done
[ -s "$run/display" ] || { echo "Xvfb did not start" >&2; cat "$run/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$run/display")"

[ -d "$WINEPREFIX/drive_c" ] || timeout 300 wineboot -i >/dev/null 2>&1
dllw=$(winepath -w "$dll")

if [ "$mode" = test ]; then
  status=0
  (cd "$run" && timeout 120 wine "$exe" "$dllw") || status=$?
  [ "$status" -eq 0 ] && echo "qvnconf under wine: passed" || echo "qvnconf under wine: FAILED (status $status)" >&2
  exit "$status"
fi

command -v import >/dev/null || { echo "the screenshot needs ImageMagick's import (Debian package imagemagick)" >&2; exit 1; }
out=${2:-$build/qvnconf-dialog.png}
case "$out" in /*) ;; *) out=$root/$out ;; esac
# In a virtual desktop wine draws the window frame and caption itself.
(cd "$run" && exec wine explorer /desktop=qvnconf,800x600 "$exe" "$dllw" show) >"$run/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 600); do grep -q "dialog shown" "$run/app.log" && break; sleep 0.1; done
grep -q "dialog shown" "$run/app.log" || { echo "the dialog did not appear" >&2; cat "$run/app.log" >&2; exit 1; }
sleep 1  # let the window paint
import -window root -trim "$out"
touch "$run/close-dialog"
timeout 60 tail --pid="$app_pid" -f /dev/null || true
app_pid=""
echo "screenshot: $out"
