#!/usr/bin/env bash
# The agent under a spoofed DNS flood: how much memory it takes at most.
#
#   bench/flood/run.sh [--build DIR] [--seconds S] [--pps N] [--senders K] [--max-keys N]
#
# Root only. A namespace pair joined by a veth (eth0 on both sides) is made
# here and removed on exit, whatever happens; the host's own namespace is never
# touched. The agent runs in the first namespace with its default settings
# (aggregation on, max_keys 20000, 5000 events/s) except that it writes to
# standard output; K senders (bench/flood/sender.c, default 1) in the second
# namespace write UDP/53 queries for random names from random IPv4 sources to
# the agent's address, every one a new aggregation key, for S seconds (default
# 20) at N frames/s each (default 0: as fast as the kernel takes them).
#
# Prints the frames sent and the rate, what the agent saw and dropped, its peak
# RSS (VmHWM, also sampled every half second while the flood runs), and the
# last heartbeat's overflow count (early drains plus keys refused at the
# tables' ceiling), against max_keys.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

BUILD=build-flood SECONDS_=20 PPS=0 SENDERS=1 MAXKEYS=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --seconds) SECONDS_=$2; shift 2 ;;
    --pps) PPS=$2; shift 2 ;;
    --senders) SENDERS=$2; shift 2 ;;
    --max-keys) MAXKEYS=$2; shift 2 ;;
    *) echo "flood: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "flood: run as root (namespaces, packet sockets)" >&2; exit 1; }
for tool in ip nft cc cmake ninja python3; do
  command -v "$tool" >/dev/null || { echo "flood: $tool missing" >&2; exit 1; }
done

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_TESTS=OFF -DFW_BENCH=OFF \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
fi
ninja -C "$BUILD" -j2 tnw-ferrowatch >/dev/null
AGENT_BIN=$(readlink -f "$BUILD/tnw-ferrowatch")

TMP=$(mktemp -d /tmp/fw-flood-XXXXXX)
cc -O2 -Wall -o "$TMP/sender" "$ROOT/bench/flood/sender.c"
PIDS=() NSS=()
. "$ROOT/bench/lib/netns.sh"
cleanup() {
  set +e
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -KILL "${PIDS[$i]}" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in "${NSS[@]}"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

A=fwfloodA$$ B=fwfloodB$$ A_ADDR=198.51.100.1 B_ADDR=198.51.100.2
netns_pair "$A" "$B" vfa$$ vfb$$ "$A_ADDR" "$B_ADDR"
A_MAC=$(ip -n "$A" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')

mkdir -p "$TMP/spool"
{
  echo "host_name: flood"
  echo "output:"
  echo "  mode: stdout"
  echo "  spool_dir: $TMP/spool"
  if [ -n "$MAXKEYS" ]; then echo "aggregate:"; echo "  max_keys: $MAXKEYS"; fi
} >"$TMP/agent.yaml"
# Only the heartbeats are kept; the summaries go by (at the rate limit).
ip netns exec "$A" "$AGENT_BIN" -config "$TMP/agent.yaml" 2>"$TMP/agent.err" |
  grep --line-buffered '"agent-heartbeat"' >"$TMP/heartbeats" &
PIDS+=($!)
sleep 2
agent=$(ip netns pids "$A" | head -n 1)
[ -n "$agent" ] && kill -0 "$agent" 2>/dev/null || {
  cat "$TMP/agent.err" >&2
  echo "flood: the agent did not start" >&2
  exit 1
}
idle=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")

senders=()
for ((i = 0; i < SENDERS; i++)); do
  ip netns exec "$B" "$TMP/sender" eth0 "$A_MAC" "$A_ADDR" "$SECONDS_" "$PPS" >"$TMP/sent.$i" &
  senders+=($!); PIDS+=($!)
done
peak_rss=0
while kill -0 "${senders[0]}" 2>/dev/null; do
  r=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
  [ "$r" -gt "$peak_rss" ] && peak_rss=$r
  sleep 0.5
done
for p in "${senders[@]}"; do wait "$p" || true; done
sleep 2
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
kill -TERM "$agent"
for _ in $(seq 1 100); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done

python3 - "$TMP" "$SENDERS" "$idle" "$peak_rss" "$hwm" "${MAXKEYS:-20000}" <<'PY'
import json, sys
tmp, senders, idle, peak, hwm, maxkeys = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:7])
sent, secs = 0, 0.0
for i in range(senders):
    f = open(f"{tmp}/sent.{i}").read().split()
    sent += int(f[1]); secs = max(secs, float(f[3]))
hbs = [json.loads(l) for l in open(f"{tmp}/heartbeats")]
hb = hbs[-1] if hbs else {}
print(f"frames sent        {sent} in {secs:.1f} s = {sent / secs:,.0f} frames/s ({senders} sender(s))")
print(f"agent saw          {hb.get('event_dns_emitted', 0)} DNS messages, "
      f"{hb.get('event_dropped_packets', 0)} dropped by the kernel")
print(f"max_keys           {maxkeys} (ceiling {maxkeys + max(1, maxkeys // 4)})")
print(f"agg overflows      {hb.get('event_agg_overflows', 0)} (early drains + refused keys)")
print(f"events dropped     {hb.get('event_dropped_output', 0)} by the output (rate limit, queue)")
print(f"RSS                idle {idle / 1024:.1f} MB, peak sampled {peak / 1024:.1f} MB, "
      f"VmHWM {hwm / 1024:.1f} MB")
PY
