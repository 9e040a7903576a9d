#!/usr/bin/env bash
# The shared tables under ThreadSanitizer: the aggregator and the enrichment
# tables are written by capture threads while other threads look rows up,
# drain or expire them, and grow their indexes meanwhile.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-ci-tsan  # shared with the other thread-sanitized checks
cmake -S . -B "$BUILD" -G Ninja -DFW_SANITIZE=thread -DFW_WERROR=ON -DFW_BENCH=OFF >/dev/null
ninja -C "$BUILD" -j2 test_agg test_enrich
TSAN_OPTIONS=halt_on_error=1 "$BUILD"/tests/agg/test_agg --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1 "$BUILD"/tests/enrich/test_enrich --gtest_brief=1
