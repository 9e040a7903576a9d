#!/usr/bin/env bash
# Agent checks: the systemd unit passes `systemd-analyze verify` (on a copy
# whose paths name the built binary) and its exposure rating is printed; then
# the handler tests run under the thread sanitizer.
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
sed "s|/usr/local/bin/tnw-ferrowatch|$bin|g" packaging/tnw-ferrowatch.service \
  > "$tmp/tnw-ferrowatch.service"
systemd-analyze verify "$tmp/tnw-ferrowatch.service"
systemd-analyze security --offline=true "$tmp/tnw-ferrowatch.service" | tail -n 1

# The agent's handlers, reload and flushes on several threads at once under
# the thread sanitizer: only the one test binary is built.
cmake -S . -B build-ci-tsan-agent -G Ninja -DFW_SANITIZE=thread -DFW_BENCH=OFF >/dev/null
ninja -C build-ci-tsan-agent -j2 agent_test
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/agent/tsan.supp" \
  build-ci-tsan-agent/tests/agent/agent_test --gtest_brief=1
