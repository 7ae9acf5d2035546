#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one; extra arguments go to
# each benchmark binary (e.g. --benchmark_filter=...).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh" >&2
cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF \
  -DTESSEL_BENCH=ON >&2
cmake --build "$here/build/bench" >&2
for b in "$here"/build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done
