# Sourced by scripts/demo.sh and scripts/run.sh (from the checkout's root):
# installs what the native programs need, builds them in build/demo and names
# where they are.
bash scripts/deps.sh demo

build="$PWD/build/demo"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVN_COMPONENTS="tables;platform/rfc;platform/framework;platform/config;sapsim;sapaccess;runtime;utilities;configtool" >/dev/null
cmake --build "$build" -j "$(nproc)" --target sapsim sapsimctl qvnagent qvnclient qvnkey qvnr3exe \
  qvnr3nfy vn_xa VarnellConfig

sapsim_bin="$build/sapsim/sapsim"
ctl_bin="$build/sapsim/sapsimctl"
agent_bin="$build/runtime/qvnagent"
client_bin="$build/platform/framework/core/qvnclient"
key_bin="$build/platform/framework/services/qvnkey"
exe_bin="$build/utilities/qvnr3exe"
nfy_bin="$build/utilities/qvnr3nfy"
xa_bin="$build/configtool/vn_xa"
varnellconfig_bin="$build/platform/config/VarnellConfig"
for b in "$sapsim_bin" "$ctl_bin" "$agent_bin" "$client_bin" "$key_bin" "$exe_bin" "$nfy_bin" \
  "$xa_bin" "$varnellconfig_bin"; do
  [ -x "$b" ] || { echo "${0##*/}: $b was not built" >&2; exit 1; }
done

# Waits (at most 30 s) until a file exists and is not empty, while the
# process `pid` (started with its output in `out`) runs.
wait_for_file() {
  local file=$1 what=$2 pid=$3 out=$4
  for _ in $(seq 1 300); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "${0##*/}: $what did not start; its output:" >&2
  tail -n 40 "$out" >&2 || true
  return 1
}
