#!/usr/bin/env bash
# Instructions per DNS packet in the handler benchmark (bench_agent_enrich),
# every enrichment off and on, counted by callgrind in HandlePacket (the
# per-packet work, set-up excluded), so
# that the figure does not move with the load of a shared machine.
#
# Usage: bench/enrich_cost.sh <path to bench_agent_enrich>
set -euo pipefail
bin=${1:?usage: enrich_cost.sh <bench_agent_enrich>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

declare -A label=([0]="all off" [1]="names + health" [2]="names only" [3]="health only")
# Each case: the benchmark, and the arguments after enrich:N.
for shape in "BM_DnsPacket aggregate:1/compressed:0" "BM_DnsPacket aggregate:1/compressed:1" \
             "BM_DnsPacket aggregate:0/compressed:1" "BM_DnsPacketOneAddress aggregate:1"; do
  read -r bench args <<<"$shape"
  echo "$bench $args"
  declare -A ir=()
  for arg in 0 1 2 3; do
    out="$tmp/cg.$arg"
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" \
      --benchmark_filter="$bench/enrich:$arg/$args\$" \
      --benchmark_min_time=1 >/dev/null 2>&1
    # Each call site of HandlePacket: a "calls=N" line, then one whose second
    # field is the inclusive instruction count of those N calls.
    read -r calls total < <(awk '
      /HandlePacket/ && match($0, /\([0-9]+\)/) { id = substr($0, RSTART, RLENGTH) }
      /^cfn=/ { incall = (id != "" && index($0, "cfn=" id) == 1) }
      /^calls=/ && incall { split($1, a, "="); n += a[2]; getline; ir += $2; incall = 0 }
      END { print n, ir }' "$out")
    ir[$arg]=$((total / calls))
    printf '  %-16s %8d instructions per packet (%d packets)\n' "${label[$arg]}" "${ir[$arg]}" \
      "$calls"
  done
  for arg in 1 2 3; do
    awk -v a="${ir[$arg]}" -v b="${ir[0]}" -v l="${label[$arg]}" \
      'BEGIN { printf "  %-16s %+6.1f%%, %+5d instructions against all off\n", l, (a / b - 1) * 100, a - b }'
  done
done
