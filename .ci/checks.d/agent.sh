#!/usr/bin/env bash
# Agent checks: the systemd unit passes `systemd-analyze verify` (on a copy
# whose paths name the built binary) and its exposure rating stays at or below
# 1.9 (1.8 when the service began to run as its own user, plus the 0.1 that
# allowing capset costs, so that the process can drop its capabilities); then
# the handler tests (and the connection-update tests) run under the thread
# sanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=""
for d in build-ci build; do
  if [ -x "$d/tnw-ferrowatch" ]; then bin="$PWD/$d/tnw-ferrowatch"; break; fi
done
if [ -z "$bin" ]; then
  echo "agent.sh: no built tnw-ferrowatch found" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|/usr/sbin/tnw-ferrowatch|$bin|g" packaging/tnw-ferrowatch.service \
  > "$tmp/tnw-ferrowatch.service"
# The man pages named by Documentation= are not installed on the build host.
systemd-analyze verify --man=no "$tmp/tnw-ferrowatch.service"
exposure=$(systemd-analyze security --offline=true "$tmp/tnw-ferrowatch.service" | tail -n 1)
echo "$exposure"
level=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$exposure")
if ! awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 1.9) }'; then
  echo "agent.sh: exposure rose above 1.9" >&2
  exit 1
fi

# The agent's handlers, reload and flushes on several threads at once under
# the thread sanitizer: only the one test binary is built.
# One thread-sanitized tree serves every check, so the libraries they share
# are compiled once.
BUILD=build-ci-tsan
cmake -S . -B "$BUILD" -G Ninja -DFW_SANITIZE=thread -DFW_WERROR=ON -DFW_BENCH=OFF >/dev/null
# The connection-update table and handler, fed by the event and dump threads
# at once, run the same way.
ninja -C "$BUILD" -j2 agent_test agent_updates_test
for t in agent_test agent_updates_test; do
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/agent/tsan.supp" \
    "$BUILD"/tests/agent/$t --gtest_brief=1
done
