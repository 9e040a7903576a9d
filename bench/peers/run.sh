#!/usr/bin/env bash
# The agent side by side with peer tools, on the same load in the same run.
#
#   bench/peers/run.sh [--build DIR] [--rev REV] [--qps N] [--flows N] [--seconds S]
#                      [--runs K] [--only dns|flows|parse|dump|flood]... [--enrich | --signals]
#                      [--updates] [--entries N] [--no-aggregate]
#                      [--corpus FILE|builtin] [--parse-rounds N]
#                      [--flood-pps N[,N...]] [--flood-names N] [--flood-sources N]
#                      [--flood-seconds S] [--flood-senders K] [--flood-queries-only] [--perf]
#                      [--vs REV]
#
# (`make bench-peers` installs the peers with scripts/install-deps.sh peers and
# runs this.) Root only. Everything happens in network namespaces made here and
# removed on exit, whatever happens; the host's own namespace, routes and
# firewall are never touched.
#
#   dns    dnsmasq answers dnsperf at --qps (default 40000) for --seconds
#          (default 20); the agent (DNS capture only), `tcpdump -w /dev/null`
#          and `dnscap -g` all capture the client's interface at once. With
#          --enrich, a second agent with every DNS enrichment on (names for
#          flows, lookup health, DNS over TCP) captures beside them, and its
#          CPU per packet is compared with the plain agent's. --signals does the
#          same with a second agent that computes DNS signals (dns_signals).
#   flows  a generator opens --flows short UDP flows a second (default 20000);
#          the agent (flows only), `conntrack -E -b 4194304` and ulogd2 (NFCT
#          into its JSON output) all listen to the same conntrack events.
#          With --updates the agent also reads the whole table every 10 s
#          (capture.flows.update_seconds), and must still see every event.
#   dump   a table of --entries idle UDP connections (default 200000; the
#          host's nf_conntrack_max bounds it) read whole by the agent's table
#          read (bench_peers_dump: its socket, decoder, filters and update
#          table; a first read that makes the baselines, then steady ones)
#          and by `conntrack -L -o extended`, one after the other; then the
#          agent reads that table every 10 s while --flows new flows a second
#          arrive, and must see every NEW event with no ENOBUFS.
#   parse  the agent's DNS parser against ldns_wire2pkt on one corpus, one core:
#          ParseInto into a reused message (the capture path) and a fresh
#          Parse, each as a ratio to ldns within the same round, medians over
#          --parse-rounds rounds (default 5). The corpus is made once per build
#          directory by bench/dns_corpus/make_corpus.py (dnspython: exchanges
#          with A/AAAA answers, CNAME chains, compression); --corpus FILE reads
#          another in the same framing, --corpus builtin the parser
#          benchmark's own small one.
#   flood  (only with --only flood) spoofed DNS frames from --flood-senders
#          senders (bench/flood/sender.c; by default one per 200000 frames/s:
#          the receiving side's softirq work runs in the sender's time, and one
#          sender manages a little more) at each rate of
#          --flood-pps (default 500000,1000000 frames/s in all) for
#          --flood-seconds (default 10), names drawn from --flood-names
#          (default 5000), sources from --flood-sources (default 1), every
#          second frame a response with one address unless
#          --flood-queries-only; the agent (DNS capture only) and
#          `tcpdump -w /dev/null` capture them at once (and the second agent
#          of --enrich, --signals or --vs beside them). Connection tracking
#          is off for those frames in the namespace, so the flood fills no
#          conntrack table.
#
# --no-aggregate runs the agents of the dns and flood scenarios with
# aggregation off (aggregate.enabled: false): one event a message, most of them
# refused by the rate limit, as a host with that setting pays for them.
#
# The dns and flood reports give the agent's CPU per packet over tcpdump's for
# every load (a run) and the median, minimum and maximum over the loads.
#
# --vs REV runs a second agent built from REV (in DIR/build-REV, as --rev
# builds) beside the measured one, on the same load with the same settings, in
# the dns and flood scenarios: a before/after pair whose ratio comes from the
# same packets at the same moment, whatever the neighbours do. The report
# gives its CPU per packet over the measured agent's and over tcpdump's. With
# --enrich or --signals as well, REV's agent is a third one in the dns
# scenario, set up as the second: the report then gives both its CPU per
# packet and the second's over the plain agent's, before and after.
#
# --perf samples the agents of every dns and flood run with `perf record` on
# the CPU clock while the load runs, a flat profile (Release builds keep no
# frame pointers), into DIR/perf/SCENARIO-RUN.data (the second agent's into
# SCENARIO-RUN-SECOND.data: enriched, signals or vs-REV) with its report
# beside it (.txt), at PERF_FREQ samples a second (default 999; a run of a few
# seconds needs some 15000 for a profile worth reading). The sampling's
# interrupts count in the agents' CPU time: compare such runs with each
# other, not with runs without it.
#
# CPU is the on-CPU time of all threads (schedstat) over the load (plus a short drain),
# RSS is the peak (VmHWM). Each scenario runs --runs times (default 2: the
# machine is shared). Prints a table and writes it as JSON to DIR/bench-peers.json.
#
# --rev measures the agent and parser of a committed revision instead of the
# work tree (a before/after pair on the same machine): the revision is
# exported to DIR/src-REV, this harness copied in, and built in DIR/build-REV.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
. "$ROOT/bench/lib/netns.sh"

BUILD=build-peers REV= QPS=40000 FLOWS=20000 SECONDS_=20 RUNS=2 ONLY=() ENRICH=0 SECOND=enriched
UPDATES=0 ENTRIES=200000 AGGREGATE=true CORPUS= PARSE_ROUNDS=5
FLOOD_PPS=500000,1000000 FLOOD_NAMES=5000 FLOOD_SOURCES=1 FLOOD_SECONDS=10 FLOOD_SENDERS=auto
FLOOD_RESPONSES=1 PERF=0 PERF_PIDS=() PERF_NAMES=() VS= SECOND_BIN= THIRD_BIN=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --rev) REV=$2; shift 2 ;;
    --qps) QPS=$2; shift 2 ;;
    --flows) FLOWS=$2; shift 2 ;;
    --seconds) SECONDS_=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --only) ONLY+=("$2"); shift 2 ;;
    --enrich) ENRICH=1; shift ;;
    --signals) ENRICH=1; SECOND=signals; shift ;;
    --updates) UPDATES=1; shift ;;
    --entries) ENTRIES=$2; shift 2 ;;
    --no-aggregate) AGGREGATE=false; shift ;;
    --corpus) CORPUS=$2; shift 2 ;;
    --parse-rounds) PARSE_ROUNDS=$2; shift 2 ;;
    --flood-pps) FLOOD_PPS=$2; shift 2 ;;
    --flood-names) FLOOD_NAMES=$2; shift 2 ;;
    --flood-sources) FLOOD_SOURCES=$2; shift 2 ;;
    --flood-seconds) FLOOD_SECONDS=$2; shift 2 ;;
    --flood-senders) FLOOD_SENDERS=$2; shift 2 ;;
    --flood-queries-only) FLOOD_RESPONSES=0; shift ;;
    --perf) PERF=1; shift ;;
    --vs) VS=$2; shift 2 ;;
    *) echo "bench-peers: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#ONLY[@]} -gt 0 ] || ONLY=(dns flows parse dump)
# --vs alone: its agent is the second one; with --enrich or --signals it is a
# third (see run_dns).
if [ -n "$VS" ] && [ "$ENRICH" = 0 ]; then ENRICH=1; SECOND=vs; fi
want() { local s; for s in "${ONLY[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

[ "$(id -u)" -eq 0 ] || { echo "bench-peers: run as root (namespaces, packet sockets)" >&2; exit 1; }
# Only the tools the chosen scenarios run.
TOOLS=(ip nft conntrack python3 cmake ninja)
want dns && TOOLS+=(dnsmasq dnsperf tcpdump dnscap)
want flows && TOOLS+=(ulogd)
want flood && TOOLS+=(tcpdump cc)
[ "$PERF" = 0 ] || TOOLS+=(perf)
for tool in "${TOOLS[@]}"; do
  command -v "$tool" >/dev/null || {
    echo "bench-peers: $tool missing; run: bash scripts/install-deps.sh peers" >&2
    exit 1
  }
done
# dnspython is a Debian package: the distribution's own interpreter has it,
# whatever python3 comes first in PATH.
DEB_PYTHON=/usr/bin/python3
if want parse && [ -z "$CORPUS" ] && ! "$DEB_PYTHON" -c 'import dns.message' 2>/dev/null; then
  echo "bench-peers: dnspython missing; run: bash scripts/install-deps.sh peers" >&2
  exit 1
fi

mkdir -p "$BUILD"
BUILD=$(readlink -f "$BUILD")
# Exports revision $1 to $BUILD/src-$1 with this harness copied in.
export_rev() {
  local src=$BUILD/src-$1
  rm -rf "$src"
  mkdir -p "$src"
  git archive "$1" | tar -x -C "$src"
  rm -rf "$src/bench/peers"
  cp -r bench/peers bench/peers.cmake "$src/bench/"
}
if [ -n "$VS" ]; then
  VS=$(git rev-parse --short "$VS")
  export_rev "$VS"
  cmake -S "$BUILD/src-$VS" -B "$BUILD/build-$VS" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_TESTS=OFF \
    -DFW_BENCH=ON $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
  ninja -C "$BUILD/build-$VS" -j2 tnw-ferrowatch >/dev/null
  if [ "$SECOND" = vs ]; then
    SECOND_BIN=$BUILD/build-$VS/tnw-ferrowatch
    SECOND=vs-$VS
  else
    THIRD_BIN=$BUILD/build-$VS/tnw-ferrowatch
  fi
fi
SRC=$ROOT
if [ -n "$REV" ]; then
  REV=$(git rev-parse --short "$REV")
  export_rev "$REV"
  SRC=$BUILD/src-$REV
  BUILD=$BUILD/build-$REV
fi
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_TESTS=OFF -DFW_BENCH=ON \
  $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
TARGETS=(tnw-ferrowatch)
want parse && TARGETS+=(bench_peers_parse)
want dump && TARGETS+=(bench_peers_dump)
ninja -C "$BUILD" -j2 "${TARGETS[@]}" >/dev/null
AGENT_BIN=$BUILD/tnw-ferrowatch
if want parse; then
  case "$CORPUS" in
    builtin) ;;
    "")
      # Seeded, so every build directory holds the same bytes; made here and
      # not kept in the tree (some 340 KB).
      CORPUS=$BUILD/dns-corpus.bin
      "$DEB_PYTHON" "$ROOT/bench/dns_corpus/make_corpus.py" "$CORPUS"
      ;;
    *) CORPUS=$(readlink -f "$CORPUS") ;;
  esac
fi
if want flood; then
  cc -O2 -Wall -o "$BUILD/flood-sender" "$ROOT/bench/flood/sender.c"
fi

TMP=$(mktemp -d /tmp/fw-peers-XXXXXX)
RESULTS=$TMP/results.jsonl
: >"$RESULTS"
PIDS=() NSS=()
US_PER_S=1000000  # cpu_us() counts microseconds

cleanup() {
  set +e
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -KILL "${PIDS[$i]}" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  PIDS=()
  for n in "${NSS[@]}"; do ip netns del "$n" 2>/dev/null; done
  NSS=()
}
# What the peers print goes to files in memory and is counted after the run: a
# pipe would stall a peer whenever its reader is not scheduled, and count as
# the peer's loss. Emptied after each scenario.
MEM=$(mktemp -d /dev/shm/fw-peers-XXXXXX)
trap 'cleanup; rm -rf "$TMP" "$MEM"' EXIT
trap 'exit 130' INT TERM

A_ADDR=198.51.100.1 B_ADDR=198.51.100.2
SEQ=0
# Makes a client namespace $A and a server namespace $B joined by a veth pair
# (eth0 on both sides), with conntrack switched on in $A.
make_pair() {
  SEQ=$((SEQ + 1))
  A=fwpeerA$$x$SEQ B=fwpeerB$$x$SEQ
  netns_pair "$A" "$B" vpa$$x$SEQ vpb$$x$SEQ "$A_ADDR" "$B_ADDR"
}

# CPU time in microseconds: the sum of every thread's on-CPU time from
# schedstat (nanoseconds), not utime+stime, whose 10 ms ticks are as large as
# tcpdump's whole share of a run. Every process measured keeps its threads for
# the whole load.
cpu_us() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%d\n", ns / 1000}'; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

write_agent_config() {  # $1 file, $2 flows enabled, $3 dns enabled, [$4 "enriched"]
  cat >"$1" <<YAML
host_name: bench-peers
capture:
  flows:
    enabled: $2
  dns:
    enabled: $3
    interfaces: [eth0]
output:
  mode: stdout
  spool_dir: $TMP/spool
heartbeat_seconds: 3600
YAML
  if [ "$AGGREGATE" = false ]; then
    printf 'aggregate:\n  enabled: false\n' >>"$1"
  fi
  if [ "$UPDATES" = 1 ] && [ "$2" = true ]; then
    sed -i '0,/^    enabled: true$/s//&\n    update_seconds: 10/' "$1"
  fi
  # Every DNS enrichment on: names for flows, lookup health, DNS over TCP.
  if [ "${4:-}" = enriched ]; then
    sed -i 's/^    interfaces: \[eth0\]$/&\n    tcp: true/' "$1"
    printf 'enrich:\n  dns_names: true\ndns_health:\n  enabled: true\n' >>"$1"
  fi
  # DNS signals on, nothing else added.
  if [ "${4:-}" = signals ]; then
    printf 'dns_signals:\n  enabled: true\n' >>"$1"
  fi
}

# With --perf, samples process $1 until perf_stop, into $BUILD/perf/$2.data
# (called once per agent; perf_stop ends every sampling started).
perf_start() {
  [ "$PERF" = 1 ] || return 0
  mkdir -p "$BUILD/perf"
  perf record -q -F "${PERF_FREQ:-999}" -p "$1" -o "$BUILD/perf/$2.data" 2>"$BUILD/perf/$2.err" &
  PERF_PIDS+=($!); PERF_NAMES+=("$2"); PIDS+=($!)
}
# Ends the samplings of perf_start and writes the report of each
# $BUILD/perf/NAME.data.
perf_stop() {
  [ "$PERF" = 1 ] || return 0
  local i
  for i in "${!PERF_PIDS[@]}"; do kill -INT "${PERF_PIDS[$i]}" 2>/dev/null || true; done
  for i in "${!PERF_PIDS[@]}"; do
    wait "${PERF_PIDS[$i]}" || true
    perf report -i "$BUILD/perf/${PERF_NAMES[$i]}.data" --stdio --no-children --sort dso,symbol \
      --percent-limit 0.5 >"$BUILD/perf/${PERF_NAMES[$i]}.txt" 2>/dev/null || true
    echo "bench-peers: agent profile in $BUILD/perf/${PERF_NAMES[$i]}.txt" >&2
  done
  PERF_PIDS=() PERF_NAMES=()
}

# Starts, in the namespace that `$2` runs commands in, the DNS-only agent
# with its configuration in $1 (AGENT_PID) and, with --enrich, a second agent
# with every DNS enrichment on that sees the same packets, so that the two
# agents' CPU per packet compare within one run (with --signals one with
# signals on, with --vs the other revision's); SECOND_PID is 0 without one.
start_dns_agents() {  # $1 directory, $2 namespace prefix
  local T=$1 inA=$2
  write_agent_config "$T/agent.yaml" false true
  $inA "$AGENT_BIN" -config "$T/agent.yaml" >"$T/agent.out" 2>"$T/agent.err" &
  AGENT_PID=$!; PIDS+=($AGENT_PID)
  SECOND_PID=0
  if [ "$ENRICH" = 1 ]; then
    write_agent_config "$T/agent-enriched.yaml" false true "$SECOND"
    $inA "${SECOND_BIN:-$AGENT_BIN}" -config "$T/agent-enriched.yaml" >"$T/agent-enriched.out" \
      2>"$T/agent-enriched.err" &
    SECOND_PID=$!; PIDS+=($SECOND_PID)
  fi
}

# ---------------------------------------------------------------- DNS capture
run_dns() {
  local run=$1 T=$TMP/dns$1
  mkdir -p "$T"
  make_pair
  local inA="ip netns exec $A" inB="ip netns exec $B"
  $inB dnsmasq --no-daemon -C /dev/null --pid-file= --no-resolv --no-hosts --bind-interfaces \
    --listen-address=$B_ADDR --address=/example.test/203.0.113.7 --address=/example.test/2001:db8::7 \
    --address=/nx.test/ --user=root --cache-size=1000 --dns-forward-max=10000 >/dev/null 2>&1 &
  PIDS+=($!)
  start_dns_agents "$T" "$inA"
  local agent=$AGENT_PID enr=$SECOND_PID
  # With --vs and --enrich (or --signals), a third agent: REV's, set up as
  # the second, so that the second's ratio to the plain agent has its
  # before beside it from the same packets.
  local vs=0
  if [ -n "$THIRD_BIN" ]; then
    $inA "$THIRD_BIN" -config "$T/agent-enriched.yaml" >"$T/agent-vs.out" 2>"$T/agent-vs.err" &
    vs=$!; PIDS+=($vs)
  fi
  $inA tcpdump -i eth0 -n -w /dev/null udp port 53 2>"$T/tcpdump.err" &
  local tcpd=$!; PIDS+=($tcpd)
  # dnscap -g prints every message on (unbuffered) stderr, each starting with
  # a line "[length] date time [#n eth0 ...] \"; -S adds the capture's
  # "eth0: N recv N drop" at exit.
  $inA dnscap -i eth0 -p -g -S 2>"$MEM/dnscap.log" &
  local dcap=$!; PIDS+=($dcap)
  for i in $(seq 1 2000); do
    echo "h$i.example.test A"; echo "h$i.example.test AAAA"; echo "m$i.nx.test A"
  done >"$T/queries"
  sleep 2
  local p
  for p in $agent $tcpd $dcap ${enr/#0/} ${vs/#0/}; do kill -0 $p 2>/dev/null || { cat "$T"/*.err >&2; echo "bench-peers: a capture did not start" >&2; return 1; }; done
  local a0 t0 d0 idle e0=0 e1=0 eh=0 v0=0 v1=0 vh=0
  a0=$(cpu_us $agent) t0=$(cpu_us $tcpd) d0=$(cpu_us $dcap) idle=$(rss $agent)
  [ "$enr" = 0 ] || e0=$(cpu_us $enr)
  [ "$vs" = 0 ] || v0=$(cpu_us $vs)
  perf_start $agent "dns-$run"
  [ "$enr" = 0 ] || perf_start $enr "dns-$run-$SECOND"
  $inA dnsperf -s $B_ADDR -d "$T/queries" -l "$SECONDS_" -Q "$QPS" -c 8 -q 2000 >"$T/dnsperf.out" 2>&1 || true
  sleep 2
  perf_stop "dns-$run"
  local a1 t1 d1 ah th dh
  a1=$(cpu_us $agent) t1=$(cpu_us $tcpd) d1=$(cpu_us $dcap)
  ah=$(hwm $agent) th=$(hwm $tcpd) dh=$(hwm $dcap)
  if [ "$enr" != 0 ]; then
    e1=$(cpu_us $enr) eh=$(hwm $enr)
    kill -TERM $enr 2>/dev/null || true; wait $enr || true
  fi
  if [ "$vs" != 0 ]; then
    v1=$(cpu_us $vs) vh=$(hwm $vs)
    kill -TERM $vs 2>/dev/null || true; wait $vs || true
  fi
  kill -TERM $agent 2>/dev/null || true; kill -INT $tcpd 2>/dev/null || true; kill -INT $dcap 2>/dev/null || true
  wait $agent || true; wait $tcpd || true; wait $dcap || true
  grep -c -E '^\[[0-9]+\] [0-9]{4}-' "$MEM/dnscap.log" >"$T/dnscap.count" || true
  grep -E '^[a-z0-9]+: [0-9]+ recv [0-9]+ drop' "$MEM/dnscap.log" >"$T/dnscap.stats" || true
  rm -f "$MEM"/*
  cleanup
  AGGREGATE=$AGGREGATE SECOND=$SECOND VS=$VS python3 - "$T" "$run" "$US_PER_S" "$QPS" "$SECONDS_" "$a1" "$a0" "$t1" "$t0" "$d1" "$d0" "$ah" "$th" "$dh" "$idle" "$e1" "$e0" "$eh" "$v1" "$v0" "$vh" >>"$RESULTS" <<'PY'
import json, os, re, sys
T, run, us_per_s, qps, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
a1, a0, t1, t0, d1, d0, ah, th, dh, idle, e1, e0, eh, v1, v0, vh = map(int, sys.argv[6:22])
perf = open(f"{T}/dnsperf.out").read()
def num(pat, text, default=0):
    m = re.search(pat, text)
    return int(m.group(1)) if m else default
sent = num(r"Queries sent:\s+(\d+)", perf)
done = num(r"Queries completed:\s+(\d+)", perf)
hb = [json.loads(l) for l in open(f"{T}/agent.out") if '"agent-heartbeat"' in l]
hb = hb[-1] if hb else {}
terr = open(f"{T}/tcpdump.err").read()
try:
    dcount = int(open(f"{T}/dnscap.count").read().strip() or 0)
except FileNotFoundError:
    dcount = 0
gen = sent + done
def tool(cpu_us, seen, drops, peak):
    cpu = cpu_us / us_per_s
    return {"cpu_s": round(cpu, 3), "seen": seen, "drops": drops, "rss_peak_kb": peak,
            "cpu_s_per_100k": round(cpu / seen * 1e5, 4) if seen else None}
row = {"scenario": "dns", "run": run, "qps": qps, "seconds": secs, "aggregate": os.environ["AGGREGATE"] == "true",
    "queries_sent": sent, "queries_completed": done, "packets_generated": gen,
    "agent": dict(tool(a1 - a0, hb.get("event_dns_emitted", 0), hb.get("event_dropped_packets"), ah),
                  rss_idle_kb=idle),
    "tcpdump": tool(t1 - t0, num(r"(\d+) packets captured", terr), num(r"(\d+) packets dropped by kernel", terr), th),
    "dnscap": tool(d1 - d0, dcount, num(r" recv (\d+) drop", open(f"{T}/dnscap.stats").read(), None), dh)}
if os.path.exists(f"{T}/agent-enriched.out"):
    ehb = [json.loads(l) for l in open(f"{T}/agent-enriched.out") if '"agent-heartbeat"' in l]
    ehb = ehb[-1] if ehb else {}
    row["agent_enriched"] = tool(e1 - e0, ehb.get("event_dns_emitted", 0), ehb.get("event_dropped_packets"), eh)
    row["second"] = os.environ["SECOND"]
if os.path.exists(f"{T}/agent-vs.out"):
    vhb = [json.loads(l) for l in open(f"{T}/agent-vs.out") if '"agent-heartbeat"' in l]
    vhb = vhb[-1] if vhb else {}
    row["agent_vs"] = tool(v1 - v0, vhb.get("event_dns_emitted", 0), vhb.get("event_dropped_packets"), vh)
    row["vs"] = os.environ["VS"]
print(json.dumps(row))
PY
}

# Opens --flows short UDP flows a second for --seconds from namespace $1
# ("ip netns exec NS") to $B_ADDR; writes "flows seconds" to $2.
churn() {
  # Sixteen sockets over 40000 ports: no tuple repeats within 640000 flows.
  $1 python3 - "$B_ADDR" "$FLOWS" "$SECONDS_" >"$2" <<'PY'
import socket, sys, time
dst, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
for s in socks:
    s.setblocking(False)
sent, port, tick = 0, 20000, 0.001
start = time.monotonic()
end = start + secs
while True:
    now = time.monotonic()
    if now >= end:
        break
    due = int((now - start) * rate) - sent
    for _ in range(due):
        try:
            socks[sent % 16].sendto(b"x", (dst, port))
        except BlockingIOError:
            pass
        sent += 1
        if sent % 16 == 0:
            port = 20000 if port == 59999 else port + 1
    time.sleep(tick)
print(sent, round(time.monotonic() - start, 3))
PY
}

# ---------------------------------------------------------------- flow churn
run_flows() {
  local run=$1 T=$TMP/flows$1
  mkdir -p "$T"
  make_pair
  local inA="ip netns exec $A" inB="ip netns exec $B"
  # Flows end one second after their only datagram, so DESTROY events come
  # during the run and not all at the final flush; the server side drops the
  # datagrams quietly (no ICMP back into the measured namespace).
  $inA sysctl -qw net.netfilter.nf_conntrack_udp_timeout=1
  printf 'table inet t {\n chain i { type filter hook input priority 0; udp dport 20000-59999 drop; }\n}\n' |
    $inB nft -f -
  write_agent_config "$T/agent.yaml" true false
  $inA "$AGENT_BIN" -config "$T/agent.yaml" >"$T/agent.out" 2>"$T/agent.err" &
  local agent=$!; PIDS+=($agent)
  $inA conntrack -E -e NEW,DESTROY -b 4194304 >"$MEM/conntrack.out" 2>"$T/conntrack.err" &
  local ct=$!; PIDS+=($ct)
  cat >"$T/ulogd.conf" <<CONF
[global]
logfile="$T/ulogd.log"
loglevel=3
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_inpflow_NFCT.so"
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_filter_IP2STR.so"
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_output_JSON.so"
stack=ct1:NFCT,ip2str1:IP2STR,json1:JSON

[ct1]
# every NEW and DESTROY event as it comes, as the other two see them
hash_enable=0
event_mask=0x00000005
# 4 MiB like the others; ulogd applies a size only when it is below the maximum
netlink_socket_buffer_size=4194304
netlink_socket_buffer_maxsize=4194305

[json1]
file="$MEM/ulogd.json"
sync=0
CONF
  $inA ulogd -c "$T/ulogd.conf" >/dev/null 2>"$T/ulogd.err" &
  local ul=$!; PIDS+=($ul)
  sleep 2
  local p
  for p in $agent $ct $ul; do kill -0 $p 2>/dev/null || { cat "$T"/*.err "$T/ulogd.log" >&2; echo "bench-peers: a listener did not start" >&2; return 1; }; done
  local a0 c0 u0 idle
  a0=$(cpu_us $agent) c0=$(cpu_us $ct) u0=$(cpu_us $ul) idle=$(rss $agent)
  churn "$inA" "$T/gen.out"
  # Let the last flows time out, then end whatever is left so every flow
  # has its DESTROY before the counts are read.
  sleep 3
  $inA conntrack -F >/dev/null 2>&1 || true
  sleep 3
  local a1 c1 u1 ah ch uh
  a1=$(cpu_us $agent) c1=$(cpu_us $ct) u1=$(cpu_us $ul)
  ah=$(hwm $agent) ch=$(hwm $ct) uh=$(hwm $ul)
  kill -TERM $agent 2>/dev/null || true; kill -TERM $ct 2>/dev/null || true; kill -TERM $ul 2>/dev/null || true
  wait $agent || true; wait $ct || true; wait $ul || true
  wc -l <"$MEM/conntrack.out" >"$T/conntrack.count" || true
  wc -l <"$MEM/ulogd.json" >"$T/ulogd.count" || true
  rm -f "$MEM"/*
  cleanup
  python3 - "$T" "$run" "$US_PER_S" "$FLOWS" "$SECONDS_" "$a1" "$a0" "$c1" "$c0" "$u1" "$u0" "$ah" "$ch" "$uh" "$idle" >>"$RESULTS" <<'PY'
import json, sys
T, run, us_per_s, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
a1, a0, c1, c0, u1, u0, ah, ch, uh, idle = map(int, sys.argv[6:16])
flows = int(open(f"{T}/gen.out").read().split()[0])
hb = [json.loads(l) for l in open(f"{T}/agent.out") if '"agent-heartbeat"' in l]
hb = hb[-1] if hb else {}
def count(path):
    try:
        return int(open(path).read().strip() or 0)
    except FileNotFoundError:
        return 0
def lines(path, *needles):
    try:
        return sum(1 for l in open(path, errors="replace") if any(n in l for n in needles))
    except FileNotFoundError:
        return 0
def tool(cpu_us, seen, enobufs, peak):
    cpu = cpu_us / us_per_s
    return {"cpu_s": round(cpu, 3), "seen": seen, "enobufs": enobufs, "rss_peak_kb": peak,
            "cpu_us_per_event": round(cpu / seen * 1e6, 2) if seen else None}
print(json.dumps({"scenario": "flows", "run": run, "rate": rate, "seconds": secs,
    "flows_generated": flows, "events_generated": 2 * flows,
    "agent": dict(tool(a1 - a0, hb.get("event_ct_new", 0) + hb.get("event_ct_destroy", 0),
                       hb.get("event_netlink_enobufs"), ah), rss_idle_kb=idle),
    "conntrack": tool(c1 - c0, count(f"{T}/conntrack.count"),
                      lines(f"{T}/conntrack.err", "ENOBUFS"), ch),
    "ulogd2": tool(u1 - u0, count(f"{T}/ulogd.count"),
                   lines(f"{T}/ulogd.log", "losing events", "Maximum buffer size"), uh)}))
PY
}

# ---------------------------------------------------------------- table read
run_dump() {
  local run=$1 T=$TMP/dump$1
  mkdir -p "$T"
  make_pair
  local inA="ip netns exec $A" inB="ip netns exec $B"
  # Idle UDP connections that stay for the whole scenario, one datagram
  # each, dropped quietly on the far side.
  $inA sysctl -qw net.netfilter.nf_conntrack_udp_timeout=600
  printf 'table inet t {\n chain i { type filter hook input priority 0; udp dport 1024-65535 drop; }\n}\n' |
    $inB nft -f -
  $inA python3 - "$B_ADDR" "$ENTRIES" <<'PY'
import socket, sys
dst, n = sys.argv[1], int(sys.argv[2])
socks, i = [], 0
while i < n:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    for port in range(1024, 65536):
        if i >= n:
            break
        s.sendto(b"x", (dst, port))
        i += 1
    socks.append(s)
PY
  local have
  have=$($inA conntrack -C)
  /usr/bin/time -f '%e %U %S %M' -o "$T/agent.time" $inA "$BUILD/bench/peers/bench_peers_dump" 3 >"$T/agent.json"
  /usr/bin/time -f '%e %U %S %M' -o "$T/conntrack.time" $inA conntrack -L -o extended >"$MEM/ct.out" 2>/dev/null
  wc -l <"$MEM/ct.out" >"$T/conntrack.count"
  rm -f "$MEM"/*
  # Then the agent itself, reading this table every 10 s while --flows new
  # flows a second arrive for --seconds (they time out after a second, so the
  # table keeps its size): its event socket must lose nothing. The heartbeat
  # comes every second; the last one before the end is read.
  printf 'table inet churn {\n ct timeout short {\n  protocol udp\n  l3proto ip\n  policy = { unreplied : 1, replied : 1 }\n }\n chain o {\n  type filter hook output priority -150\n  udp dport 20000-59999 ct timeout set "short"\n }\n}\n' |
    $inA nft -f -
  UPDATES=1 write_agent_config "$T/agent.yaml" true false
  sed -i 's/^heartbeat_seconds: 3600$/heartbeat_seconds: 1/' "$T/agent.yaml"
  $inA "$AGENT_BIN" -config "$T/agent.yaml" >"$T/agent.out" 2>"$T/agent.err" &
  local agent=$!; PIDS+=($agent)
  sleep 2
  kill -0 $agent 2>/dev/null || { cat "$T/agent.err" >&2; echo "bench-peers: the agent did not start" >&2; return 1; }
  local a0 a1
  a0=$(cpu_us $agent)
  churn "$inA" "$T/gen.out"
  sleep 3
  a1=$(cpu_us $agent)
  kill -TERM $agent 2>/dev/null || true; wait $agent || true
  cleanup
  python3 - "$T" "$run" "$have" "$US_PER_S" "$a1" "$a0" >>"$RESULTS" <<'PY'
import json, sys
T, run, have = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
us_per_s, a1, a0 = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
flows = int(open(f"{T}/gen.out").read().split()[0])
beats = [json.loads(l) for l in open(f"{T}/agent.out") if '"agent-heartbeat"' in l]
# The last heartbeat before the stop's flush of the table.
hb = beats[-2] if len(beats) >= 2 else (beats[-1] if beats else {})
agent = json.load(open(f"{T}/agent.json"))
wall, user, sys_, peak = open(f"{T}/conntrack.time").read().split()[-4:]
n = int(open(f"{T}/conntrack.count").read().strip() or 0)
cpu_ms = (float(user) + float(sys_)) * 1e3
steady = agent["reads"][-1]
print(json.dumps({"scenario": "dump", "run": run, "entries": have,
    "agent": {"first_read": agent["reads"][0], "steady_read": steady,
              "cpu_us_per_entry": steady["cpu_us_per_entry"], "wall_ms": steady["wall_ms"],
              "rss_peak_kb": agent["rss_peak_kb"], "tracked": agent["tracked"]},
    "conntrack": {"listed": n, "wall_ms": round(float(wall) * 1e3, 1), "cpu_ms": round(cpu_ms, 1),
                  "cpu_us_per_entry": round(cpu_ms * 1e3 / n, 3) if n else None,
                  "rss_peak_kb": int(peak)},
    "churn": {"flows_generated": flows, "ct_new": hb.get("event_ct_new"),
              "enobufs": hb.get("event_netlink_enobufs"), "reads": hb.get("event_update_dumps"),
              "entries_read": hb.get("event_update_entries"),
              "agent_cpu_s": round((a1 - a0) / us_per_s, 3)}}))
PY
}

# ---------------------------------------------------------------- DNS flood
run_flood() {
  local run=$1 pps=$2 T=$TMP/flood$1-$2
  mkdir -p "$T"
  make_pair
  local inA="ip netns exec $A" inB="ip netns exec $B"
  # Spoofed sources a second: tracking them would fill a conntrack table
  # that nothing here reads.
  printf 'table inet fwflood {\n chain pre { type filter hook prerouting priority raw; meta l4proto udp notrack; }\n}\n' |
    $inA nft -f -
  start_dns_agents "$T" "$inA"
  local agent=$AGENT_PID enr=$SECOND_PID
  $inA tcpdump -i eth0 -n -w /dev/null udp port 53 2>"$T/tcpdump.err" &
  local tcpd=$!; PIDS+=($tcpd)
  sleep 2
  local p
  for p in $agent $tcpd ${enr/#0/}; do kill -0 $p 2>/dev/null || { cat "$T"/*.err >&2; echo "bench-peers: a capture did not start" >&2; return 1; }; done
  local mac
  mac=$(ip -n "$A" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  local a0 t0 idle e0=0 e1=0 eh=0
  a0=$(cpu_us $agent) t0=$(cpu_us $tcpd) idle=$(rss $agent)
  [ "$enr" = 0 ] || e0=$(cpu_us $enr)
  perf_start $agent "flood-$run-$pps"
  [ "$enr" = 0 ] || perf_start $enr "flood-$run-$pps-$SECOND"
  local senders=() i k=$FLOOD_SENDERS
  [ "$k" != auto ] || k=$(((pps + 199999) / 200000))
  for ((i = 0; i < k; i++)); do
    $inB "$BUILD/flood-sender" eth0 "$mac" "$A_ADDR" "$FLOOD_SECONDS" $((pps / k)) \
      "$FLOOD_NAMES" "$FLOOD_SOURCES" "$FLOOD_RESPONSES" >"$T/sent.$i" &
    senders+=($!); PIDS+=($!)
  done
  for p in "${senders[@]}"; do wait "$p" || true; done
  sleep 2
  perf_stop "flood-$run-$pps"
  local a1 t1 ah th
  a1=$(cpu_us $agent) t1=$(cpu_us $tcpd) ah=$(hwm $agent) th=$(hwm $tcpd)
  if [ "$enr" != 0 ]; then
    e1=$(cpu_us $enr) eh=$(hwm $enr)
    kill -TERM $enr 2>/dev/null || true; wait $enr || true
  fi
  kill -TERM $agent 2>/dev/null || true; kill -INT $tcpd 2>/dev/null || true
  wait $agent || true; wait $tcpd || true
  cleanup
  AGGREGATE=$AGGREGATE SECOND=$SECOND python3 - "$T" "$run" "$US_PER_S" "$pps" "$k" "$FLOOD_NAMES" "$FLOOD_SOURCES" "$FLOOD_RESPONSES" "$a1" "$a0" "$t1" "$t0" "$ah" "$th" "$idle" "$e1" "$e0" "$eh" >>"$RESULTS" <<'PY'
import json, os, re, sys
T, run, us_per_s, pps, senders, names, sources, responses = sys.argv[1], *map(int, sys.argv[2:9])
a1, a0, t1, t0, ah, th, idle, e1, e0, eh = map(int, sys.argv[9:19])
sent, secs = 0, 0.0
for i in range(senders):
    f = open(f"{T}/sent.{i}").read().split()
    sent += int(f[1]); secs = max(secs, float(f[3]))
hb = [json.loads(l) for l in open(f"{T}/agent.out") if '"agent-heartbeat"' in l]
hb = hb[-1] if hb else {}
terr = open(f"{T}/tcpdump.err").read()
def num(pat, text, default=0):
    m = re.search(pat, text)
    return int(m.group(1)) if m else default
def tool(cpu_us, seen, drops, peak):
    cpu = cpu_us / us_per_s
    return {"cpu_s": round(cpu, 3), "seen": seen, "drops": drops, "rss_peak_kb": peak,
            "ns_per_packet": round(cpu / seen * 1e9, 1) if seen else None,
            "cpu_s_per_100k": round(cpu / seen * 1e5, 4) if seen else None}
row = {"scenario": "flood", "run": run, "pps": pps, "senders": senders, "names": names,
    "sources": sources, "responses": bool(responses), "aggregate": os.environ["AGGREGATE"] == "true",
    "packets_generated": sent, "seconds": round(secs, 3),
    "pps_achieved": round(sent / secs) if secs else None,
    "agent": dict(tool(a1 - a0, hb.get("event_dns_emitted", 0), hb.get("event_dropped_packets"), ah),
                  rss_idle_kb=idle, agg_overflows=hb.get("event_agg_overflows")),
    "tcpdump": tool(t1 - t0, num(r"(\d+) packets captured", terr),
                    num(r"(\d+) packets dropped by kernel", terr), th)}
if os.path.exists(f"{T}/agent-enriched.out"):
    ehb = [json.loads(l) for l in open(f"{T}/agent-enriched.out") if '"agent-heartbeat"' in l]
    ehb = ehb[-1] if ehb else {}
    row["agent_enriched"] = tool(e1 - e0, ehb.get("event_dns_emitted", 0), ehb.get("event_dropped_packets"), eh)
    row["second"] = os.environ["SECOND"]
print(json.dumps(row))
PY
}

# ---------------------------------------------------------------- parser
run_parse() {
  local out
  local args=(1 "$PARSE_ROUNDS")
  [ "$CORPUS" = builtin ] || args+=(--corpus "$CORPUS")
  out=$("$BUILD/bench/peers/bench_peers_parse" "${args[@]}")
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); d.update(scenario="parse", run=int(sys.argv[2])); print(json.dumps(d))' \
    "$out" "$1" >>"$RESULTS"
}

for r in $(seq 1 "$RUNS"); do
  if want dns; then echo "bench-peers: dns run $r ($QPS q/s, $SECONDS_ s)" >&2; run_dns "$r"; fi
  if want flows; then echo "bench-peers: flows run $r ($FLOWS flows/s, $SECONDS_ s)" >&2; run_flows "$r"; fi
  if want parse; then echo "bench-peers: parse run $r" >&2; run_parse "$r"; fi
  if want dump; then echo "bench-peers: table read run $r ($ENTRIES entries)" >&2; run_dump "$r"; fi
  if want flood; then
    for pps in ${FLOOD_PPS//,/ }; do
      echo "bench-peers: flood run $r ($pps frames/s, $FLOOD_NAMES names, $FLOOD_SECONDS s)" >&2
      run_flood "$r" "$pps"
    done
  fi
done

python3 "$ROOT/bench/peers/report.py" "$RESULTS" "$BUILD/bench-peers.json" \
  "${REV:-$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo +work-tree)}"
