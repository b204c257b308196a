#!/usr/bin/env bash
# Builds the Release benchmark configuration, runs every benchmark and prints one table.
# Usage: bench/run_all.sh [BUILD_DIR]   (default build/bench; JOBS sets build parallelism)
# Results (JSON per benchmark binary) are kept in BUILD_DIR/bench-results.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
jobs=${JOBS:-3}
min_time=${BENCH_MIN_TIME:-1}
reps=${BENCH_REPETITIONS:-3}
py=/usr/bin/python3

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRANVEX_TESTS=OFF -DRANVEX_BENCH=ON >&2
cmake --build "$build" -j "$jobs" >&2

# The libmodbus test peer is part of the test tree, which this configuration leaves out.
mkdir -p "$build/bench-peers"
if g++ -O2 -o "$build/bench-peers/ranvex_libmodbus_slave" "$root/tests/peers/modbus/libmodbus_slave.cpp" \
    $(pkg-config --cflags --libs libmodbus); then
    export RANVEX_MODBUS_TEST_PEER=$build/bench-peers/ranvex_libmodbus_slave
fi

results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"

# Every benchmark binary below build/bench/, whoever added it.
mapfile -t binaries < <(find "$build/bench" -type f -perm -u+x -name '*_bench' | sort)
for bin in "${binaries[@]}"; do
    name=$(basename "$bin")
    echo "running $name" >&2
    "$bin" --benchmark_min_time="$min_time" --benchmark_repetitions="$reps" \
        --benchmark_report_aggregates_only=true --benchmark_format=json \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json >/dev/null 2>"$results/$name.err" ||
        echo "$name failed: see $results/$name.err" >&2
done

echo "running http" >&2
bash "$root/bench/http/http_bench.sh" "$build/src/cmd/ranvex/ranvex" 10 >"$results/http.tsv" 2>"$results/http.err" ||
    echo "http failed: see $results/http.err" >&2

# IEC 104 against lib60870, when its sources are at hand (LIB60870_SOURCE or ../shared/peers).
echo "running iec104 vs lib60870" >&2
bash "$root/bench/iec104_peer/run.sh" "" "$build" >"$results/iec104_peer.tsv" 2>"$results/iec104_peer.err" ||
    echo "iec104 vs lib60870 skipped or failed: see $results/iec104_peer.err" >&2

# BACnet against bacnet-stack's server and RPM client loop, when its archive is here.
bacnet_stack=${BACNET_STACK_ARCHIVE:-$root/../shared/peers/bacnet-stack-1c636cb.tar.gz}
if [ -f "$bacnet_stack" ]; then
    echo "running bacnet peer pairs" >&2
    bash "$root/bench/protocol_bacnet/peer_bench.sh" "$bacnet_stack" "$build" >"$results/bacnet_peer.txt" \
        2>"$results/bacnet_peer.err" || echo "bacnet peer pairs failed: see $results/bacnet_peer.err" >&2
fi

"$py" - "$results" <<'PY'
import glob, json, os, sys

results = sys.argv[1]
STANDARD = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second"}
rows = []
medians = {}
context = None
for path in sorted(glob.glob(os.path.join(results, "*.json"))):
    with open(path) as f:
        data = json.load(f)
    context = context or data.get("context", {})
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            rows.append((name, "error", b.get("error_message", "")))
            continue
        medians[name] = b
        unit = b.get("time_unit", "ns")
        rows.append((name, "real time", "%.1f %s" % (b["real_time"], unit)))
        rows.append((name, "cpu time", "%.1f %s" % (b["cpu_time"], unit)))
        if "items_per_second" in b:
            rows.append((name, "items/s", "%.0f" % b["items_per_second"]))
        for k, v in b.items():
            if k not in STANDARD and isinstance(v, (int, float)):
                rows.append((name, k, ("%.2f" if abs(v) < 100 else "%.0f") % v))

def ratio(label, num, den):
    a, b = medians.get(num), medians.get(den)
    if a and b and "items_per_second" in a and "items_per_second" in b:
        rows.append((label, "ratio", "%.2f" % (a["items_per_second"] / b["items_per_second"])))

ratio("modbus 125 registers, loop slave: ours / libmodbus", "BM_RanvexTcpClient/loop_slave_125/real_time",
      "BM_LibmodbusClient/loop_slave_125/real_time")
ratio("modbus 100 registers, test peer: ours / libmodbus", "BM_RanvexTcpClient/test_peer_100/real_time",
      "BM_LibmodbusClient/test_peer_100/real_time")

for tsv in ("http.tsv", "iec104_peer.tsv"):
    path = os.path.join(results, tsv)
    if not os.path.exists(path):
        continue
    for line in open(path):
        if "\t" in line:
            k, v = line.rstrip("\n").split("\t", 1)
            rows.append((k, "", v))

bacnet = os.path.join(results, "bacnet_peer.txt")
if os.path.exists(bacnet):
    for line in open(bacnet):
        if ": " in line:
            k, v = line.rstrip("\n").rsplit(": ", 1)
            rows.append((k, "", v))

if context:
    print("host: %s, %s CPUs, load average %s" % (context.get("host_name", "?"), context.get("num_cpus", "?"),
          ", ".join("%.1f" % x for x in context.get("load_avg", []))))
w = max(len(r[0]) for r in rows) if rows else 10
for name, metric, value in rows:
    print("%-*s  %-10s  %s" % (w, name, metric, value))
PY
