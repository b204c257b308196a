#!/usr/bin/env bash
# Builds (Release) and runs the live fan-out benchmark; log lines of the collector are dropped.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRANVEX_TESTS=OFF -DRANVEX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 3 --target ws_fanout_bench >/dev/null
"$BUILD/bench/ws_fanout/ws_fanout_bench" --benchmark_min_time="${MIN_TIME:-2}" 2>/dev/null | grep -E '^(BM_|Benchmark|-)'
