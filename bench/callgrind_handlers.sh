#!/usr/bin/env bash
# Instructions per message of the agent's handlers, counted by callgrind: every
# case of the handler benchmark (bench/agent_handlers.cc) runs under
# `valgrind --tool=callgrind`, and the handler's inclusive instruction count
# over its calls is printed, with the share of the parts it calls (the parser,
# the aggregator) and the benchmark's own allocations per message.
#
#   bench/callgrind_handlers.sh [--build DIR] [--src DIR] [--filter REGEX] [--min-time S]
#
# DIR (default build-callgrind) is a Release build with benchmarks on; made
# from --src (default this tree) when it holds none yet, so the same script
# counts main's build and a branch's: run it once per build directory.
# Instruction counts do not depend on the machine's load, unlike the
# benchmark's times, so a before/after pair needs no quiet machine.
# --filter picks cases by the benchmark's names (default: all); --min-time is
# the benchmark's time per case (default 0.05 s, about ten thousand calls
# under callgrind). The count includes the untimed call with which each of
# the benchmark's runs makes its row, about 5000 instructions once a run: under
# three a message at these numbers of calls. Writes DIR/callgrind-handlers.json
# too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=build-callgrind SRC=$ROOT FILTER=. MINTIME=0.05
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --src) SRC=$2; shift 2 ;;
    --filter) FILTER=$2; shift 2 ;;
    --min-time) MINTIME=$2; shift 2 ;;
    *) echo "callgrind: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in valgrind cmake ninja python3; do
  command -v "$tool" >/dev/null || {
    echo "callgrind: $tool missing; run: bash scripts/install-deps.sh peers" >&2
    exit 1
  }
done

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_TESTS=OFF -DFW_BENCH=ON \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
fi
ninja -C "$BUILD" -j2 bench_agent_handlers >/dev/null
BIN=$(readlink -f "$BUILD/bench/bench_agent_handlers")

TMP=$(mktemp -d /tmp/fw-callgrind-XXXXXX)
trap 'rm -rf "$TMP"' EXIT

mapfile -t CASES < <("$BIN" --benchmark_list_tests | grep -E -- "$FILTER" || true)
[ ${#CASES[@]} -gt 0 ] || { echo "callgrind: no case matches $FILTER" >&2; exit 1; }
i=0
for c in "${CASES[@]}"; do
  i=$((i + 1))
  echo "callgrind: $c" >&2
  # The whole run is counted (no --toggle-collect: calls into a function are
  # only counted where their caller is collected too); the handler's figure
  # is its inclusive count, divided by its calls.
  valgrind --tool=callgrind --callgrind-out-file="$TMP/out.$i" --dump-instr=no \
    "$BIN" --benchmark_filter="^$c\$" --benchmark_min_time="$MINTIME" \
    --benchmark_format=json >"$TMP/bench.$i" 2>"$TMP/valgrind.$i" || {
    cat "$TMP/valgrind.$i" >&2
    exit 1
  }
  printf '%s\n' "$c" >"$TMP/case.$i"
done

# What was measured: the build's own source tree (which may not be --src when
# the build directory existed), and its revision where it is a git tree.
BUILT_FROM=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD/CMakeCache.txt")
# (A tree exported into a build directory inside a checkout is not that
# checkout's revision.)
REVISION="not a git tree"
if [ "$(git -C "$BUILT_FROM" rev-parse --show-toplevel 2>/dev/null)" = "$BUILT_FROM" ]; then
  REVISION=$(git -C "$BUILT_FROM" rev-parse --short HEAD)
  git -C "$BUILT_FROM" diff --quiet HEAD -- src || REVISION+="+work-tree"
fi
python3 - "$TMP" "$i" "$BUILD/callgrind-handlers.json" "$BUILT_FROM" "$REVISION" <<'PY'
import json, re, sys

tmp, n, out, src, rev = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
# The handler each benchmark drives, and the parts of it shown apart (the
# parser's entry points and the aggregator's adds; names that a build lacks
# are left out).
HANDLERS = {"BM_OnDNS": "agent::DNSHandler::onDNS(", "BM_OnFlow": "agent::FlowHandler::onFlow("}
PARTS = ["dnsparse::ParseInto(", "dnsparse::Parse(", "agg::Aggregator::AddDNS(",
         "agg::Aggregator::AddFlow("]


def inclusive(path):
    """Calls and inclusive Ir of every called function, summed over its callers."""
    names, calls, cost = {}, {}, {}
    target, pending = None, None
    for line in open(path, errors="replace"):
        # Names are given once, with their number, by whichever line names
        # the function first (fn= or cfn=); later lines give the number alone.
        m = re.match(r"fn=\((\d+)\) (.*)", line.rstrip("\n"))
        if m:
            names[m.group(1)] = m.group(2)
        if line.startswith("cfn="):
            m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
            if m:
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                target = names.get(m.group(1))
            else:
                target = line[4:].rstrip("\n")
        elif line.startswith("calls="):
            pending = int(line[6:].split()[0])
        elif pending is not None:
            # The line after calls= holds the call's inclusive cost: the
            # position, then Ir (the only event collected).
            fields = line.split()
            if target is not None and len(fields) >= 2:
                calls[target] = calls.get(target, 0) + pending
                cost[target] = cost.get(target, 0) + int(fields[-1])
            pending = None
    return calls, cost


rows = []
for i in range(1, n + 1):
    case = open(f"{tmp}/case.{i}").read().strip()
    calls, cost = inclusive(f"{tmp}/out.{i}")
    handler = HANDLERS.get(case.split("/")[0])
    h = next((k for k in calls if handler and k.startswith(handler)), None)
    if h is None or calls[h] == 0:
        sys.exit(f"callgrind: no calls of {handler} in {case}")
    per = cost[h] / calls[h]
    # A message looked at ahead first (the "ahead" cases) is parsed there:
    # that call's work is the message's too.
    if case.startswith("BM_OnDNS"):
        la = next((k for k in calls if k.startswith("agent::DNSHandler::lookAhead(")), None)
        if la is not None:
            per += cost[la] / calls[h]
    parts = {}
    for p in PARTS:
        for k in calls:
            if k.startswith(p):
                parts[p.rstrip("(")] = round(cost[k] / calls[h], 1)
    bench = json.load(open(f"{tmp}/bench.{i}"))["benchmarks"]
    allocs = bench[-1].get("allocs_per_op") if bench else None
    rows.append({"case": case, "calls": calls[h], "ir_per_message": round(per, 1),
                 "parts_ir_per_message": parts, "allocs_per_op": allocs})

print(f"handler instructions per message (callgrind), built from {src} ({rev})")
w = max(len(r["case"]) for r in rows) + 2
print(f"  {'case':<{w}}{'Ir/msg':>9}{'calls':>9}{'allocs/op':>11}  parts (Ir/msg)")
for r in rows:
    parts = ", ".join(f"{k} {v:.0f}" for k, v in r["parts_ir_per_message"].items())
    allocs = "-" if r["allocs_per_op"] is None else f"{r['allocs_per_op']:.2f}"
    print(f"  {r['case']:<{w}}{r['ir_per_message']:>9.0f}{r['calls']:>9}{allocs:>11}  {parts}")
with open(out, "w") as f:
    json.dump({"source": src, "revision": rev, "cases": rows}, f, indent=1)
print(f"written to {out}")
PY
