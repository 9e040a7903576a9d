#!/usr/bin/env bash
# The metrics endpoint under ThreadSanitizer: the HTTP library's thread calls
# the snapshot source while the test's thread changes what it reads.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-ci-tsan  # shared with the other thread-sanitized checks
cmake -S . -B "$BUILD" -G Ninja -DFW_SANITIZE=thread -DFW_WERROR=ON -DFW_BENCH=OFF >/dev/null
ninja -C "$BUILD" -j2 metrics_test
TSAN_OPTIONS=halt_on_error=1 "$BUILD"/tests/metrics/metrics_test --gtest_brief=1
