#!/usr/bin/env bash
# Scale and cost figures of the collector against a libmodbus gateway farm, side by side
# with collectd's modbus plugin. Builds a Release ranvex in build/scale and the farm, then
# runs each figure in a network namespace of its own and prints its table.
#
#   bench/scale/run.sh [poll|memory|startup|all]    (default all)
#
# Environment: RUNS (paired poll runs, 3), SECONDS_PER_RUN (poll window, 120), GATEWAYS (20),
# MEMORY_MINUTES (60), MEMORY_GATEWAYS (100), STARTUP_RUNS (5), LEVEL (collector log level,
# error). Needs collectd-core (Debian) for the paired comparison, libmodbus-dev, curl.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="$ROOT/build/scale"
WHAT="${1:-all}"
OUT="$BUILD/results"
NETNS="$ROOT/tests/e2e/in_netns.sh"
PY=/usr/bin/python3
mkdir -p "$OUT" "$BUILD/bin"

if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRANVEX_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target ranvex -j 2
BIN="$BUILD/src/cmd/ranvex/ranvex"
FARM="$BUILD/bin/farm"
g++ -std=c++2b -O2 -Wall -Wextra -o "$FARM.tmp" "$HERE/farm.cpp" $(pkg-config --cflags --libs libmodbus) -lpthread
mv -f "$FARM.tmp" "$FARM"

echo "machine: nproc $(nproc), $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
stamp=$(date -u +%Y%m%d-%H%M)

if [ "$WHAT" = poll ] || [ "$WHAT" = all ]; then
    cd_flag=--collectd
    if [ ! -x /usr/sbin/collectd ]; then
        echo "collectd is not installed (apt-get install collectd-core): collector alone" >&2
        cd_flag=
    fi
    for i in $(seq "${RUNS:-3}"); do
        echo "== poll run $i"
        "$NETNS" "$PY" "$HERE/scale.py" poll --binary "$BIN" --farm "$FARM" --gateways "${GATEWAYS:-20}" \
            --seconds "${SECONDS_PER_RUN:-120}" --level "${LEVEL:-error}" $cd_flag --out "$OUT/poll-$stamp-$i.json"
    done
fi

if [ "$WHAT" = startup ] || [ "$WHAT" = all ]; then
    echo "== start-up"
    "$NETNS" "$PY" "$HERE/scale.py" startup --binary "$BIN" --farm "$FARM" --runs "${STARTUP_RUNS:-5}" --level "${LEVEL:-error}" \
        --out "$OUT/startup-$stamp.json"
fi

if [ "$WHAT" = memory ] || [ "$WHAT" = all ]; then
    echo "== memory (${MEMORY_MINUTES:-60} minutes)"
    "$NETNS" "$PY" "$HERE/scale.py" memory --binary "$BIN" --farm "$FARM" --gateways "${MEMORY_GATEWAYS:-100}" \
        --minutes "${MEMORY_MINUTES:-60}" --level "${LEVEL:-error}" --out "$OUT/memory-$stamp.json"
fi
