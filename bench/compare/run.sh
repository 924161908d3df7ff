#!/usr/bin/env bash
# Builds the comparison (with the library it measures) and runs both halves:
# the in-process benchmark with its ratio table, then the process timings.
# Extra arguments go to the benchmark program (Google Benchmark flags,
# --props=PATH). Install the peers first with setup.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${MENSURA_COMPARE_BUILD:-$root/build-compare}"

cmake -S "$root/bench/compare" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# Repetitions run in random order, so that a burst of other work on the
# machine does not fall on one side of a pair only.
"$build/compare" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_color=false "$@"
echo
"$root/bench/compare/process_times.sh" --tool "$build/mensura/tools/mensura"
