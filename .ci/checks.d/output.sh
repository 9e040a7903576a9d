#!/usr/bin/env bash
# The output writer under ThreadSanitizer: its queue, counters and rate limit
# are shared by producer threads and the writer thread.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-ci-tsan  # shared with the other thread-sanitized checks
cmake -S . -B "$BUILD" -G Ninja -DFW_SANITIZE=thread -DFW_WERROR=ON -DFW_BENCH=OFF >/dev/null
ninja -C "$BUILD" -j2 output_writer_test
TSAN_OPTIONS=halt_on_error=1 "$BUILD"/tests/output/output_writer_test
