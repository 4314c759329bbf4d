#!/usr/bin/env bash
# Runs the agent against the simulated SAP system: builds what is needed (in
# build/demo), starts `sapsim` with its demo system and `qvnagent` against it,
# shows the agent's subnodes, the framework log, rows of QVNARCHIVE,
# QVNPROCESS and QVNSYS, the job log of one job (QVNJOBLOG) and QVNALERTS, the
# system log (QVNSLOG) of the last interval and a pushed alert through
# `qvnclient`, and stops both again; then runs the utilities `qvnr3exe` and
# `qvnr3nfy` once each and the configuration tool `vn_xa` on one instance.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/demo_build.sh

run=$(mktemp -d /tmp/qvn-demo.XXXXXX)
sapsim_pid=""
agent_pid=""
cleanup() {
  # Whatever is still running when the script ends is stopped here.
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$sapsim_pid" ] && kill -0 "$sapsim_pid" 2>/dev/null; then
    kill -TERM "$sapsim_pid" 2>/dev/null || true
    wait "$sapsim_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

echo "== starting the simulated SAP system (demo system DEV)"
"$sapsim_bin" --ephemeral --control-port 0 --ports-file "$run/sapsim.ports" >"$run/sapsim.out" 2>&1 &
sapsim_pid=$!
wait_for_file "$run/sapsim.ports" sapsim "$sapsim_pid" "$run/sapsim.out"
read -r _ server_name server_host server_port server_sysnr < <(grep '^server ' "$run/sapsim.ports" | head -n 1)
echo "   application server $server_name on $server_host:$server_port"
sapsimctl() { "$ctl_bin" --ports-file "$run/sapsim.ports" "$@"; }
# The agent's alert collector refreshes as often as SAP's alert period says
# (30 s at the least); the shortest keeps the demo quick.
sapsimctl alerts period=30 >/dev/null

echo "== starting qvnagent"
(
  cd "$run"
  # The demo system's user; its password is part of the demo fixtures.
  export SAPHOST="$server_host" SAPSYSTEMNUMBER="$server_sysnr" SAPGATEWAYSERVICE="$server_port"
  export SAPSYSTEMNAME=DEV SAPCLIENT=001 SAPUSER=DEMO SAPPASSWORD=Demo2Pass
  export QVN_FW_PORT=0 QVN_FW_PORTFILE="$run/agent.port"
  export QVN_FW_LOGFILE="$run/qvnagent.log" QVN_FW_TRACEFILE="$run/qvnagent.trc"
  export QVN_FW_MSGFILE="$run/messages.log" QVN_FW_HISTORY_DIR="$run/hist"
  export QVN_FW_TRACE="qvnmain=0x01,*=0x180"
  exec "$agent_bin"
) >"$run/qvnagent.out" 2>&1 &
agent_pid=$!
# The client port opens once the agent has named itself and registered its
# subnodes.
wait_for_file "$run/agent.port" qvnagent "$agent_pid" "$run/qvnagent.out"
port=$(cat "$run/agent.port")
client() { "$client_bin" --port "$port" "$@"; }

echo
echo "== agent"
client ping
echo
echo "== registered subnodes"
client subnodes
echo
echo "== framework log"
client log
echo
echo "== operator messages"
client messages


echo
echo "== QVNARCHIVE, a report over every subnode (a selection of its columns)"
client --cols originnode,sysid,ospool,espool,trfc,aqueue,aerror,archstat report name=archive table=QVNARCHIVE
echo
echo "== QVNPROCESS, the work processes of the central instance (a selection of its columns)"
client --cols originnode,number,type,status,procid,userid,client,tcode,program \
  report name=process table=QVNPROCESS subnodes=DEV-devapp1_00
echo
echo "== QVNSYS, the configuration of the system and its instances (a selection of its columns)"
client --cols originnode,sysname,instance,hostname,sysrel,opmode,diagnum,batchnum report name=sys table=QVNSYS
echo
echo "== QVNJOBLOG, a detail table: the log of one job, named by the filters NUMBER and NAME"
client --cols originnode,name,number,time,msgnumber,text report name=joblog table=QVNJOBLOG \
  subnodes=DEV-devapp1_00 filter=NUMBER:EQ:4711 filter=NAME:EQ:ZDEMO_NIGHTLY_BILLING
echo "   what SAP received:"
{ sapsimctl journal 5 | grep -o 'function=/VANTOR/ORQ_JOB_LOG.*' || true; } | sed 's/^/   /'
echo
echo "== QVNALERTS, a report (the first alerts request starts the alert collector)"
client --cols originnode,alr_num,severity,alerttime,message report name=alerts table=QVNALERTS

echo
echo "== QVNSLOG, the system log of the last 15 minutes: a situation sample asks SAP for the window"
echo "   of its last interval (periodst/periodend as SAP received them, tagged SIT)"
client --cols originnode,time,type,number,text,periodst,periodend \
  report name=slog table=QVNSLOG sit=QVN_SysLog_Recent interval=900 subnodes=DEV-devapp1_00,DEV-devapp2_00

echo
echo "== a new alert raised in SAP is pushed by the collector (up to 30 s)"
client open name=alerts table=QVNALERTS interval=600 >/dev/null
client --cols originnode,alr_num,aluniqnum,severity,message watch QVNALERTS count=1 timeout=60 >"$run/watch.out" 2>&1 &
watch_pid=$!
# The collector fetches the alerts again only at its next refresh, well after
# the watcher has connected.
# The simulator answers with the alert's unique number (column aluniqnum);
# alr_num is the alert's type number given here.
sapsimctl alert add node=DEV-devapp2_00 alr_num=406 severity=3 'message="Update task cancelled (demo)"' |
  sed 's/^number=/   sapsim: alert added (alr_num 406), aluniqnum=/'
wait "$watch_pid" || true
cat "$run/watch.out"

echo
echo "== qvnr3exe: an ABAP report run in SAP; its lines, then the operator message"
# The password comes from the file QVN.PWD in the working directory (the
# logon list's password item FILE), never from the command line itself.
utility() {
  (
    cd "$run"
    export QVN_AGENTPATH="$(dirname "$1")" QVN_FW_TRACEFILE="$run/utilities.trc" QVN_FW_MSGFILE=-
    "$@"
  )
}
(umask 077 && printf '%s' Demo2Pass >"$run/QVN.PWD")
logon="L(DEV,$server_host,$server_sysnr,$server_host,$server_port,001,DEMO,FILE)"
echo "   \$ qvnr3exe 'A(ZDEMO_FAILS)' '$logon'"
status=0
utility "$exe_bin" "A(ZDEMO_FAILS)" "$logon" >"$run/exe.out" 2>&1 || status=$?
# SAP's lines are 255 characters wide; their trailing blanks are cut here for the screen only.
sed 's/ *$//; s/^/   /' "$run/exe.out"
echo "   exit status $status"

echo
echo "== qvnr3nfy: a SAPoffice mail whose body is a text file"
printf 'Report ZDEMO_FAILS ended with return code 4.\nPlease check the authorizations.\n' >"$run/body.txt"
echo "   \$ qvnr3nfy 'R(DEMO)' 'T(ZDEMO_FAILS failed)' 'M(body.txt)' '$logon'"
status=0
utility "$nfy_bin" "R(DEMO)" "T(ZDEMO_FAILS failed)" "M(body.txt)" "$logon" >"$run/nfy.out" 2>&1 || status=$?
sed 's/^/   /' "$run/nfy.out"
echo "   exit status $status; what SAP received:"
sapsimctl notify calls | tail -n 1 | sed 's/^/   /'

echo
echo "== stopping qvnagent (SIGTERM)"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "   qvnagent ended with exit status $status"
grep -E "Signal [0-9]+ captured|RFC connection #[0-9]+ closed" "$run/qvnagent.trc" | sed 's/^/   /' || true
echo "   framework log file:"
sed 's/^/   /' "$run/qvnagent.log"

echo "== stopping sapsim"
kill -TERM "$sapsim_pid"
wait "$sapsim_pid" || true
sapsim_pid=""
echo "   done"
echo
echo "== vn_xa: an instance's files from a configuration stream (-p), and back (-g)"
# A framework home of its own, with the stand-in configuration command.
vnhome="$run/varnellhome"
mkdir -p "$vnhome/config" "$vnhome/bin"
ln -s "$varnellconfig_bin" "$vnhome/bin/VarnellConfig"
xa() { VARNELLHOME="$vnhome" PL_MXSLIST="ip.pipe:mxs1;ip.pipe:mxs2" QVN_FW_TRACEFILE="" "$xa_bin" "$@"; }
# The password is shown masked; the files hold it as the stream gives it.
hide() { sed -E 's/^(SAPPASSWORD|sap_password)=.+/\1=(hidden)/' | sed 's/^/   /'; }
cat >"$run/stream" <<EOF
[instance:DEV]
[section:SAPSETTINGS]
sap_clientno=001
sap_hostname=$server_host
sap_systemno=$server_sysnr
sap_gwservice=$server_port
sap_userid=DEMO
sap_password=Demo2Pass
sap_language=EN
EOF
echo "   configuration stream:"
hide <"$run/stream"
echo "   vn_xa -p DEV-devapp1:QVN < stream"
xa -p DEV-devapp1:QVN <"$run/stream"
echo "   exit status 0; files:"
(cd "$vnhome/config" && stat -c '%A %n' .vn_DEV.tmp vn_DEV.dply) | sed 's/^/   /'
echo "   .vn_DEV.tmp:"
hide <"$vnhome/config/.vn_DEV.tmp"
echo "   the configuration command was run as:"
sed "s|$vnhome/|\$VARNELLHOME/|g; s/^/   /" "$vnhome/VarnellConfig.record"
echo "   vn_xa -g DEV-devapp1:QVN"
xa -g DEV-devapp1:QVN | hide
echo "   vn_xa -i DEV-devapp1:QVN: $(xa -i DEV-devapp1:QVN)"
xa -r DEV-devapp1:QVN
echo "   vn_xa -r DEV-devapp1:QVN removed .vn_DEV.tmp"
exit "$status"
