#!/usr/bin/env bash
# Threads and resident memory of the collector with 1,000 devices pushing periodically and
# with 10,000 idle WebSocket clients on /websocket/alarm, plus the WebSocket fan-out
# benchmark, for this tree and for a base checkout side by side, in one run.
#
#   bench/scale/live_cost.sh BASE_CHECKOUT     (e.g. a worktree of the commit before a change)
#
# Environment: GATEWAYS (100) x SLAVES (10) devices, PERIOD (push period ms, 1000), CLIENTS
# (10000), SECONDS (sampling window, 20), MIN_TIME (fan-out, 2). Loopback only: every figure
# runs in a network namespace of its own.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BASE="$(cd "${1:?base checkout}" && pwd)"
NETNS="$ROOT/tests/e2e/in_netns.sh"
PY=/usr/bin/python3
OUT="$ROOT/build/scale/results"
mkdir -p "$OUT" "$ROOT/build/scale/bin"
# 10,000 clients need as many descriptors in the collector and in the client process.
ulimit -n "$(ulimit -Hn)"

build() {  # tree -> binaries in tree/build/livecost
    local tree="$1" dir="$1/build/livecost"
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$tree" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRANVEX_TESTS=OFF -DRANVEX_BENCH=ON >/dev/null
    fi
    cmake --build "$dir" --target ranvex ws_fanout_bench -j "${JOBS:-2}" >/dev/null
}
build "$ROOT"
build "$BASE"
FARM="$ROOT/build/scale/bin/farm"
g++ -std=c++2b -O2 -Wall -Wextra -o "$FARM.tmp" "$HERE/farm.cpp" $(pkg-config --cflags --libs libmodbus) -lpthread
mv -f "$FARM.tmp" "$FARM"

echo "machine: nproc $(nproc), $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), fd limit $(ulimit -n)"
stamp=$(date -u +%Y%m%d-%H%M)
for side in base new; do
    tree="$ROOT"
    [ "$side" = base ] && tree="$BASE"
    bin="$tree/build/livecost/src/cmd/ranvex/ranvex"
    echo "== $side: $(git -C "$tree" log --oneline -1)"
    "$NETNS" "$PY" "$HERE/live_cost.py" push --binary "$bin" --farm "$FARM" --gateways "${GATEWAYS:-100}" \
        --slaves "${SLAVES:-10}" --period "${PERIOD:-1000}" --seconds "${SECONDS_WINDOW:-20}" \
        --out "$OUT/push-$side-$stamp.json"
    "$NETNS" "$PY" "$HERE/live_cost.py" ws --binary "$bin" --clients "${CLIENTS:-10000}" \
        --seconds "${SECONDS_WINDOW:-20}" --out "$OUT/ws-$side-$stamp.json"
    "$NETNS" "$tree/build/livecost/bench/ws_fanout/ws_fanout_bench" --benchmark_min_time="${MIN_TIME:-2}" 2>/dev/null |
        grep -E '^(BM_|Benchmark|-)' | tee "$OUT/fanout-$side-$stamp.txt"
done
