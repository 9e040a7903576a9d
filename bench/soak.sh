#!/usr/bin/env bash
# Soak run of the whole agent: steady DNS load (dnsperf), TCP connection
# churn, and a collector that goes down for 10 s out of every 30 s.
#
#   bench/soak.sh [seconds=600] [binary=build/tnw-ferrowatch] [qps=300] [conns/s=40]
#
# Runs as root. Everything happens in two network namespaces made (and
# removed) here. Prints RSS at start and end, CPU per 10,000 events, events
# lost and whether the agent's counters agree with what the collector got.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${1:-600}
BIN=$(readlink -f "${2:-build/tnw-ferrowatch}")
QPS=${3:-300}
CPS=${4:-40}
[ -x "$BIN" ] || { echo "soak: no binary at $BIN" >&2; exit 1; }

A=fwsoakA$$ B=fwsoakB$$ VA=vsa$$ VB=vsb$$
A_ADDR=198.51.100.1 B_ADDR=198.51.100.2
TMP=$(mktemp -d /tmp/fw-soak-XXXXXX)
PIDS=() NSS=()

cleanup() {
  set +e
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -KILL "${PIDS[$i]}" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

. bench/lib/netns.sh
netns_pair "$A" "$B" "$VA" "$VB" "$A_ADDR" "$B_ADDR"

# `ip netns exec` replaces itself with the program, so $! of a background
# `$inA prog` is the program's own pid (a shell function would fork instead).
inA="ip netns exec $A"
inB="ip netns exec $B"

$inB dnsmasq --no-daemon -C /dev/null --pid-file= --no-resolv --no-hosts --bind-interfaces \
  --listen-address=$B_ADDR --address=/example.test/203.0.113.7 --address=/nx.test/ \
  --user=root --cache-size=1000 >/dev/null 2>&1 &
PIDS+=($!)
# A TCP service that accepts and closes, for the connection churn.
$inB python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("'$B_ADDR'", 9000)); s.listen(512)
while True:
    c, _ = s.accept(); c.close()' &
PIDS+=($!)

FAIL=$TMP/collector.down
$inA python3 tests/e2e/agent_collector.py --port 8080 --out "$TMP/collected.jsonl" \
  --ready "$TMP/collector.ready" --fail-file "$FAIL" &
PIDS+=($!)
for _ in $(seq 100); do [ -e "$TMP/collector.ready" ] && break; sleep 0.1; done

cat > "$TMP/agent.yaml" <<YAML
host_name: soak
aggregate:
  enabled: false
output:
  mode: collector
  url: http://127.0.0.1:8080/ingest
  token: soak
  batch_seconds: 1
  spool_dir: $TMP/spool
limits:
  max_events_per_sec: 20000
heartbeat_seconds: 5
YAML
$inA "$BIN" -config "$TMP/agent.yaml" >"$TMP/agent.out" 2>"$TMP/agent.err" &
AGENT=$!
PIDS+=($AGENT)
sleep 3
kill -0 $AGENT || { cat "$TMP/agent.err"; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' /proc/$AGENT/status; }
cpu_ticks() { awk '{print $14 + $15}' /proc/$AGENT/stat; }
RSS_START=$(rss)

# Query mix: hits with an answer, misses with NXDOMAIN.
for i in $(seq 1 500); do echo "h$i.example.test A"; echo "m$i.nx.test A"; done >"$TMP/queries"
$inA dnsperf -s $B_ADDR -d "$TMP/queries" -l "$DURATION" -Q "$QPS" -c 4 >"$TMP/dnsperf.out" 2>&1 &
DNSPERF=$!
PIDS+=($DNSPERF)

$inA python3 -c '
import socket, time, sys
end = time.monotonic() + '"$DURATION"'; n = 0; period = 1.0 / '"$CPS"'
while time.monotonic() < end:
    t = time.monotonic()
    try:
        c = socket.create_connection(("'$B_ADDR'", 9000), timeout=2); c.close(); n += 1
    except OSError:
        pass
    time.sleep(max(0, period - (time.monotonic() - t)))
print(n)' >"$TMP/churn.out" &
CHURN=$!
PIDS+=($CHURN)

# The collector flaps: up 20 s, down 10 s.
START=$(date +%s)
while kill -0 $DNSPERF 2>/dev/null; do
  el=$(( $(date +%s) - START ))
  if (( el % 30 >= 20 )); then touch "$FAIL"; else rm -f "$FAIL"; fi
  # RSS every minute, to tell a plateau from steady growth.
  if (( el % 60 == 0 )); then echo "$el $(rss)" >>"$TMP/rss.log"; fi
  sleep 1
done
rm -f "$FAIL"
wait $CHURN || true
RSS_END=$(rss)

# Close every tracked connection now (TCP would linger in TIME_WAIT), let the
# spool drain, then stop the agent.
$inA conntrack -F >/dev/null 2>&1 || true
for _ in $(seq 120); do
  [ -z "$(ls -A "$TMP/spool" 2>/dev/null)" ] && break
  sleep 1
done
sleep 3
TICKS=$(cpu_ticks)
kill -TERM $AGENT
RC=0
wait $AGENT || RC=$?

python3 - "$TMP" "$RSS_START" "$RSS_END" "$TICKS" "$(getconf CLK_TCK)" "$RC" "$DURATION" <<'PY'
import json, os, re, sys
tmp, rss0, rss1, ticks, hz, rc, dur = sys.argv[1:]
ev = [json.loads(l) for l in open(os.path.join(tmp, "collected.jsonl")) if l.strip()]
agent = [json.loads(l) for l in open(os.path.join(tmp, "agent.out")) if l.strip()]
ops = {}
for e in ev:
    ops[e["operation"]] = ops.get(e["operation"], 0) + 1
hb = [e for e in ev if e["operation"] == "agent-heartbeat"][-1]
dnsperf = open(os.path.join(tmp, "dnsperf.out")).read()
m = re.search(r"Queries completed:\s+(\d+)", dnsperf)
completed = int(m.group(1)) if m else -1
m = re.search(r"Queries sent:\s+(\d+)", dnsperf)
sent_q = int(m.group(1)) if m else -1
churn = int(open(os.path.join(tmp, "churn.out")).read().strip() or 0)
cpu = int(ticks) / int(hz)
spool_left = len(os.listdir(os.path.join(tmp, "spool"))) if os.path.isdir(os.path.join(tmp, "spool")) else 0
dns_events = ops.get("dns-query", 0)
opens = sum(1 for e in ev if e["operation"] == "network-connection" and e.get("ip_dst_port") == 9000)
closes = sum(1 for e in ev if e["operation"] == "network-connection-close" and e.get("ip_dst_port") == 9000)
lost = hb["event_dropped_output"] + max(0, hb["event_dns_emitted"] - dns_events) + max(0, churn - opens) + max(0, churn - closes)
print(f"duration            {dur} s, exit status {rc}")
print(f"RSS start/end       {int(rss0)/1024:.1f} MiB / {int(rss1)/1024:.1f} MiB")
try:
    trend = [l.split() for l in open(os.path.join(tmp, "rss.log"))]
    print("RSS per minute      " + " ".join(f"{int(k)/1024:.1f}" for _, k in trend) + " MiB")
except FileNotFoundError:
    pass
print(f"events collected    {len(ev)} {dict(sorted(ops.items()))}")
print(f"CPU                 {cpu:.1f} s, {cpu / (len(ev) / 10000):.3f} s per 10,000 events")
print(f"dnsperf             sent {sent_q}, completed {completed}; agent parsed {hb['event_dns_emitted']} "
      f"DNS messages, kernel drops {hb['event_dropped_packets']}")
print(f"churn               {churn} connections; collector got {opens} opens, {closes} closes")
print(f"output counters     sent {hb['event_sent']}, spooled {hb['event_spooled']}, "
      f"dropped {hb['event_dropped_output']}; spool files left {spool_left}")
print(f"events lost         {lost}")
ok = (dns_events == hb["event_dns_emitted"] and opens == churn and closes == churn
      and hb["event_dropped_output"] == 0 and spool_left == 0
      and hb["event_dns_emitted"] + hb["event_dropped_packets"] >= 2 * completed)
print(f"counters balance    {'yes' if ok else 'NO'}")
PY
