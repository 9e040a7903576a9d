#!/usr/bin/env bash
# The packaged unit under a real systemd: boots the throw-away root with
# systemd-nspawn --boot (systemd as PID 1, private PID, mount and network
# namespaces), installs the package there as an operator would, and checks:
# READY=1 reaches the manager only after the start-up line, reload keeps the
# process, the watchdog restarts a stopped process, stop gives the last
# heartbeat and exit 0 in time, the process holds no capability beyond
# CAP_NET_ADMIN and CAP_NET_RAW and runs as the service user, and the
# journal files the agent's lines under sensible priorities.
#   systemd_test.sh ROOT DEB VERSION
set -uo pipefail
root=$1 deb=$2 version=$3
machine=fwsd-$$
failed=0
ok() { echo "ok - $*"; }
bad() { echo "FAIL - $*"; failed=1; }
check() { local d=$1; shift; if "$@"; then ok "$d"; else bad "$d"; fi; }

nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null  # powers the container off
    for _ in $(seq 1 30); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 124' TERM INT

cp "$deb" "$root/root/tnw-ferrowatch.deb"
echo fwtest > "$root/etc/hostname"
# Faster test periods; everything else is the packaged unit as it is.
# TimeoutAbortSec bounds the wait for the watchdog's SIGABRT to end a stopped
# process before SIGKILL; the ExecStartPost line, run by the manager once
# READY=1 came, records whether the start-up line was in the journal by then.
mkdir -p "$root/etc/systemd/system/tnw-ferrowatch.service.d"
cat > "$root/etc/systemd/system/tnw-ferrowatch.service.d/test.conf" <<'CONF'
[Service]
WatchdogSec=4s
TimeoutAbortSec=3s
RestartSec=1s
LimitCORE=0
ExecStartPost=+/bin/sh -c 'journalctl --sync; if journalctl -b -u tnw-ferrowatch -o cat | grep -q "started; output="; then echo yes; else echo no; fi >> /run/startup-before-ready'
CONF

systemd-nspawn --quiet --register=no --keep-unit --private-network -M "$machine" \
  -D "$root" --boot > "$root.console" 2>&1 &
nspawn_pid=$!
leader=""
for _ in $(seq 1 100); do
  leader=$(pgrep -P "$nspawn_pid" | head -n 1)
  [ -n "$leader" ] && break
  sleep 0.2
done
[ -n "$leader" ] || { bad "container did not start"; cat "$root.console"; exit 1; }
# Every command run in the container has a bound: a manager that stops
# answering must fail the test, not hold it (and the test run) forever.
ct() { timeout -k 5 100 nsenter -t "$leader" -a "$@"; }
# The manager's bus comes up a moment after PID 1 itself; the wait for the
# end of the boot is bounded.
state=""
boot_until=$((SECONDS + 120))
while [ $SECONDS -lt $boot_until ]; do
  state=$(timeout -k 2 10 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null)
  case $state in running|degraded|maintenance|stopping) break ;; esac
  sleep 0.5
done
case $state in
running|degraded) ok "systemd booted in the container ($state)" ;;
*)
  # A manager that does not come up here says nothing about the unit; the
  # test is skipped (ctest's code 77) with what the container showed, and the
  # same text is left in FW_PKG_NOTES (when set) for the CI log's end.
  {
    echo "package_systemd skipped: systemd in the container did not finish booting" \
         "within 120 s (state: ${state:-no answer})"
    echo "# jobs still queued:"
    ct systemctl list-jobs --no-pager 2>&1 | head -n 20 | sed 's/^/  # /'
    echo "# units that failed:"
    ct systemctl --failed --no-pager 2>&1 | head -n 20 | sed 's/^/  # /'
    echo "# end of the container's console:"
    tail -n 30 "$root.console" | sed 's/^/  # /'
  } | tee -a "${FW_PKG_NOTES:-/dev/null}"
  exit 77
  ;;
esac

# A plain Ethernet-type link (a veth pair) for DNS capture inside the container's own
# network namespace (the host's namespaces are never touched); accounting
# off there, so the agent warns.
nsenter -t "$leader" -n ip link add eth0 type veth peer name eth1
nsenter -t "$leader" -n ip link set eth1 up
nsenter -t "$leader" -n ip link set eth0 up
nsenter -t "$leader" -n ip addr add 192.0.2.1/24 dev eth0
nsenter -t "$leader" -n sysctl -qw net.netfilter.nf_conntrack_acct=0

ct env DEBIAN_FRONTEND=noninteractive dpkg -i /root/tnw-ferrowatch.deb > "$root.dpkg" 2>&1 ||
  { bad "dpkg -i in the booted container"; cat "$root.dpkg"; }
# An unconfigured install stays quiet: not enabled, so what a boot starts
# (multi-user.target) leaves it stopped and writes nothing of it to the journal.
check "installed disabled" test "$(ct systemctl is-enabled tnw-ferrowatch)" = disabled
check "installed not started" test "$(ct systemctl is-active tnw-ferrowatch)" = inactive
ct systemctl start multi-user.target
check "a boot's target leaves it stopped" \
  test "$(ct systemctl is-active tnw-ferrowatch)" = inactive
check "nothing of it in the journal" \
  test -z "$(ct journalctl -b --no-pager -q _SYSTEMD_UNIT=tnw-ferrowatch.service)"

# Events to standard output (the journal), so no collector is needed.
ct sh -c 'cat > /etc/tarnwick/ferrowatch.yaml' <<'CONF'
capture:
  dns:
    interfaces: [eth0]
output:
  mode: stdout
  batch_seconds: 1
heartbeat_seconds: 2
CONF
# Configured: the operator enables the unit.
ct systemctl enable tnw-ferrowatch
check "enabled by the operator" test "$(ct systemctl is-enabled tnw-ferrowatch)" = enabled

prop() { ct systemctl show -P "$1" tnw-ferrowatch; }
journal() { ct journalctl -b -o json --no-pager "$@"; }
wait_for() {  # wait_for SECONDS COMMAND...: poll until the command succeeds
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ]; do "$@" && return 0; sleep 0.5; done
  return 1
}
# Entries of the agent's processes, one JSON object per line.
agent_lines() { journal _SYSTEMD_UNIT=tnw-ferrowatch.service; }
has_line() { agent_lines | grep -qF -- "$1"; }

echo "# start"
t0=$SECONDS
check "systemctl start returns (READY=1 reached the manager)" \
  timeout -k 5 60 nsenter -t "$leader" -a systemctl start tnw-ferrowatch
check "active after start" test "$(ct systemctl is-active tnw-ferrowatch)" = active
check "start-up line in the journal before the manager took READY=1" \
  test "$(ct cat /run/startup-before-ready 2>/dev/null)" = yes
pid1=$(prop MainPID)
# Without a main process nothing below can be checked; and an empty PID must
# never reach the kill further down ("kill -STOP 0" would stop this test's own
# process group, ctest included).
case $pid1 in
''|0|*[!0-9]*)
  bad "the unit has a main process (MainPID=${pid1:-none})"
  echo "# journal of the unit:"
  ct journalctl -b -u tnw-ferrowatch --no-pager -o short-monotonic | tail -n 40
  exit 1
  ;;
esac
status=$(ct cat /proc/"$pid1"/status)
uid=$(ct id -u _tnw-ferrowatch)
uids=$(echo "$status" | awk '$1 == "Uid:" { print $2, $3, $4 }')
check "runs as the service user (uid $uid; real, effective, saved: $uids)" \
  test "$uids" = "$uid $uid $uid"
caps=$(echo "$status" | grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb)')
echo "$caps" | sed 's/^/  # /'
for c in CapPrm CapEff CapAmb CapBnd CapInh; do
  v=$(echo "$caps" | awk -v c="$c:" '$1 == c { print $2 }')
  # Nothing outside CAP_NET_ADMIN (12) and CAP_NET_RAW (13).
  check "$c holds no capability but CAP_NET_ADMIN and CAP_NET_RAW" \
    test -n "$v" -a $(( 0x${v:-1} & ~0x3000 )) -eq 0
done

echo "# reload"
ct systemctl reload tnw-ferrowatch
check "reload logs the reload" wait_for 15 has_line 'config reloaded (hash'
check "reload emits the reload event" wait_for 15 has_line '\"message_text\":\"config reloaded'
check "reload keeps the process" test "$(prop MainPID)" = "$pid1"
check "still active after reload" test "$(ct systemctl is-active tnw-ferrowatch)" = active

echo "# watchdog"
ct sh -c "kill -STOP $pid1"
restarted() {
  local p; p=$(prop MainPID)
  [ "$p" != 0 ] && [ "$p" != "$pid1" ] && [ "$(ct systemctl is-active tnw-ferrowatch)" = active ]
}
check "a stopped process is restarted by the watchdog" wait_for 40 restarted
watchdog_seen() { ct journalctl -b -u tnw-ferrowatch -o cat | grep -q 'Watchdog timeout'; }
check "the manager saw a watchdog timeout" watchdog_seen
pid2=$(prop MainPID)

echo "# stop"
sleep 3  # a heartbeat period, so the new process is fully running
t0=$SECONDS
ct systemctl stop tnw-ferrowatch
took=$((SECONDS - t0))
check "stop within the stop timeout ($took s of $(prop TimeoutStopUSec))" test "$took" -lt 30
check "exit status 0" test "$(prop ExecMainStatus)" = 0
check "result success" test "$(prop Result)" = success
check "inactive after stop" test "$(ct systemctl is-active tnw-ferrowatch)" = inactive

# The journal as JSON, read here with python3: order, PIDs and priorities.
journal _SYSTEMD_UNIT=tnw-ferrowatch.service > "$root.journal"
python3 - "$root.journal" "$pid2" "$version" <<'PY' || failed=1
import json, sys
path, pid2, version = sys.argv[1], sys.argv[2], sys.argv[3]
entries = []
for line in open(path):
    e = json.loads(line)
    if isinstance(e.get("MESSAGE"), str):
        entries.append(e)
# The entry's sequence number is the "i=" part of its cursor (hexadecimal).
def seq(e):
    return int(dict(p.split("=", 1) for p in e["__CURSOR"].split(";"))["i"], 16)
entries.sort(key=seq)
failed = False
def check(desc, cond):
    global failed
    print(("ok - " if cond else "FAIL - ") + desc)
    failed |= not cond
agent = [e for e in entries if e.get("_SYSTEMD_UNIT") == "tnw-ferrowatch.service"
         and e.get("_COMM") == "tnw-ferrowatch"]
logs = [e for e in agent if e["MESSAGE"].startswith("tnw-ferrowatch: ")]
def prio(e): return int(e.get("PRIORITY", "6"))
mine = [e for e in agent if e.get("_PID") == pid2]
shut = [i for i, e in enumerate(mine) if e["MESSAGE"] == "tnw-ferrowatch: shutting down"]
check("the stopped process logged 'shutting down'", len(shut) == 1)
beats = [i for i, e in enumerate(mine) if '"operation":"agent-heartbeat"' in e["MESSAGE"]]
check("a heartbeat came after 'shutting down'", bool(shut) and any(i > shut[0] for i in beats))
check("no line keeps a priority prefix", not any(e["MESSAGE"].startswith("<") for e in agent))
started = [e for e in logs if e["MESSAGE"].startswith(f"tnw-ferrowatch: tnw-ferrowatch {version} started;")]
check("start-up lines at priority info", bool(started) and all(prio(e) == 6 for e in started))
warn = [e for e in logs if "WARNING" in e["MESSAGE"]]
check("WARNING lines at priority warning", bool(warn) and all(prio(e) == 4 for e in warn))
check("'shutting down' at priority info", all(prio(mine[i]) == 6 for i in shut))
events = [e for e in agent if e["MESSAGE"].startswith("{")]
check("events (standard output) at priority info", bool(events) and all(prio(e) == 6 for e in events))
sys.exit(1 if failed else 0)
PY

echo "# a start with a broken configuration"
ct sh -c 'printf "output:\n  mode: stdout\naggregate:\n  window_seconds: 0\n" > /etc/tarnwick/ferrowatch.yaml'
ct systemctl start tnw-ferrowatch 2>/dev/null
failed_state() { [ "$(ct systemctl is-active tnw-ferrowatch)" = failed ]; }
check "start refused (after the unit's restarts)" wait_for 60 failed_state
fatal=$(journal SYSLOG_IDENTIFIER=tnw-ferrowatch | python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("MESSAGE") == "tnw-ferrowatch: aggregate.window_seconds must be >= 1":
        print(e.get("PRIORITY"))' | tail -n 1)
check "the fatal line is at priority err ($fatal)" test "$fatal" = 3

echo "# the first start, as the journal shows it:"
ct journalctl -b -u tnw-ferrowatch --no-pager -o short | head -n 16 | cut -c1-160 | sed 's/^/  # /'
if [ $failed -ne 0 ]; then
  echo "# journal of the unit:"
  ct journalctl -b -u tnw-ferrowatch --no-pager -o short-monotonic | tail -n 60
fi
exit $failed
