#!/usr/bin/env bash
# IEC 104 side by side with lib60870: a lib60870 outstation floods M_ME_NC_1 units
# (FLOOD units of 48 short floats over OBJECTS addresses, after the answer to the
# station interrogation) to either the collector's IEC 104 path (iec104_peer_client)
# or lib60870's own CS104 client decoding every element. Both sides and the
# outstation are pinned to the same cores; PAIRS alternating pairs; prints the
# medians and the ratios as tab-separated lines.
# Usage: bench/iec104_peer/run.sh [LIB60870_ARCHIVE_OR_FOLDER] [BUILD_DIR]
#   env: CORES (default the last two), PAIRS (5), OBJECTS (1000), FLOOD (20000), JOBS (3),
#        OURS (another build of iec104_peer_client, to compare builds)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
src=${1:-${LIB60870_SOURCE:-}}
if [ -z "$src" ]; then
    for c in "$root"/../shared/peers/lib60870-*.tar.gz /work/shared/peers/lib60870-*.tar.gz; do
        [ -e "$c" ] && src=$c && break
    done
fi
[ -n "$src" ] && [ -e "$src" ] || { echo "no lib60870 source given" >&2; exit 2; }
build=${2:-$root/build/bench}
jobs=${JOBS:-3}
pairs=${PAIRS:-5}
objects=${OBJECTS:-1000}
flood=${FLOOD:-20000}
n=$(nproc)
cores=${CORES:-$((n > 1 ? n - 2 : 0)),$((n - 1))}
want=$((objects + 48 * flood))
peers=$build/bench-peers/lib60870
mkdir -p "$peers"

# lib60870 from its sources, in the scratch folder only.
if [ -d "$src" ]; then
    lib=$src
else
    rm -rf "$peers/src" && mkdir -p "$peers/src"
    tar xzf "$src" -C "$peers/src"
    lib=$(dirname "$(find "$peers/src" -path '*/lib60870-C/CMakeLists.txt' | head -1)")
fi
[ -f "$lib/CMakeLists.txt" ] || lib=$lib/lib60870-C
cmake -S "$lib" -B "$peers/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF >&2
cmake --build "$peers/build" --target lib60870 -j "$jobs" >&2
archive=$(find "$peers/build" -name liblib60870.a | head -1)
for p in outstation client; do
    gcc -O2 -o "$peers/lib60870_$p" "$root/bench/iec104_peer/lib60870_$p.c" -I"$lib/src/inc/api" -I"$lib/src/hal/inc" \
        "$archive" -lpthread
done
cmake --build "$build" --target iec104_peer_client -j "$jobs" >&2
ours=${OURS:-$(find "$build/bench" -type f -name iec104_peer_client | head -1)}

port=$((20000 + $$ % 20000))
# One run: a fresh outstation, then the given client; prints "values/s cpu-ms-per-1000".
once() {
    port=$((port + 1))
    local out="$peers/outstation.$port"
    taskset -c "$cores" "$peers/lib60870_outstation" "$port" "$objects" "$flood" >"$out" &
    local station=$!
    for _ in $(seq 1 500); do grep -q ready "$out" 2>/dev/null && break; sleep 0.02; done
    taskset -c "$cores" "$@" "$port" "$want" || echo "failed"
    for _ in $(seq 1 250); do kill -0 "$station" 2>/dev/null || break; sleep 0.02; done
    kill "$station" 2>/dev/null || true
    wait "$station" 2>/dev/null || true
    rm -f "$out"
}

results=$peers/runs.tsv
: >"$results"
for i in $(seq 1 "$pairs"); do
    echo "iec104 pair $i of $pairs" >&2
    echo "ours $(once "$ours")" >>"$results"
    echo "lib60870 $(once "$peers/lib60870_client")" >>"$results"
done

/usr/bin/python3 - "$results" "$cores" <<'PY'
import statistics, sys
runs = {"ours": [], "lib60870": []}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) == 3:
        runs[f[0]].append((float(f[1]), float(f[2])))
if not runs["ours"] or not runs["lib60870"]:
    print("iec104 vs lib60870\tfailed")
    sys.exit(1)
med = {k: (statistics.median(v[0] for v in r), statistics.median(v[1] for v in r)) for k, r in runs.items()}
tag = "iec104 flood vs lib60870 (cores %s, %d pairs)" % (sys.argv[2], len(runs["ours"]))
print("%s: ours values/s\t%.0f" % (tag, med["ours"][0]))
print("%s: lib60870 values/s\t%.0f" % (tag, med["lib60870"][0]))
print("%s: ours cpu ms per 1000\t%.3f" % (tag, med["ours"][1]))
print("%s: lib60870 cpu ms per 1000\t%.3f" % (tag, med["lib60870"][1]))
print("%s: ratio values/s ours/lib60870\t%.2f" % (tag, med["ours"][0] / med["lib60870"][0]))
print("%s: ratio cpu ours/lib60870\t%.2f" % (tag, med["ours"][1] / med["lib60870"][1]))
PY
