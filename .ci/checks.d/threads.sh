#!/usr/bin/env bash
# The other threaded parts under ThreadSanitizer: the aggregator and the
# enrichment tables (written by capture threads while other threads look rows
# up, drain or expire them, and grow their indexes meanwhile), the capture
# on the real kernel (rings closed under load), the conntrack hand-off queue,
# the table lock, the run-time library loader, and the DNS signals' tables
# (observed by every read thread while the main thread ends windows).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-ci-tsan  # shared with the other thread-sanitized checks
cmake -S . -B "$BUILD" -G Ninja -DFW_SANITIZE=thread -DFW_WERROR=ON -DFW_BENCH=OFF >/dev/null
tests=(agg/test_agg enrich/test_enrich capture/test_capture_kernel flows/test_flows base/test_base
  signals/test_signals)
ninja -C "$BUILD" -j2 "${tests[@]##*/}"
for t in "${tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "$BUILD/tests/$t" --gtest_brief=1
done
