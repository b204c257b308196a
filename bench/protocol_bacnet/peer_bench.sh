#!/usr/bin/env bash
# Our BACnet/IP collection side by side with bacnet-stack's ReadPropertyMultiple client, both
# reading the present values of 1,000 analog inputs from bacnet-stack's server (bacserv), 92 per
# request. bacnet-stack is built from its archive on a scratch copy at -O2 (its Makefiles default
# to -Os; bacserv gets the 1,000 analog inputs from a one-line edit of that copy), and the client
# loop (peer/rpm_loop.c) takes the library's own request and decode path, the one of its bacrpm
# tool; it is a benchmark peer only.
# Usage: bench/protocol_bacnet/peer_bench.sh [ARCHIVE] [BUILD_DIR]
#   ARCHIVE    default ../shared/peers/bacnet-stack-1c636cb.tar.gz beside the checkout
#   BUILD_DIR  our Release benchmark build (default build/bench; built here if missing)
# PAIRS (5), SECONDS_PER_RUN (3), CLIENT_CORES (2,3: both clients), SERVER_CORE (4), PORT (47901).
# Prints one line per run, then the medians over pairs and the ratio ours / bacnet-stack.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
archive=${1:-$root/../shared/peers/bacnet-stack-1c636cb.tar.gz}
build=${2:-$root/build/bench}
pairs=${PAIRS:-5}
secs=${SECONDS_PER_RUN:-3}
client_cores=${CLIENT_CORES:-2,3}
server_core=${SERVER_CORE:-4}
port=${PORT:-47901}
points=1000
group=92
py=/usr/bin/python3

scratch=$build/bench-peers/bacnet-stack-scratch
bs=$scratch/bacnet-stack
if [ ! -x "$bs/bin/bacserv" ] || [ ! -x "$scratch/rpm_loop" ] ||
    [ "$root/bench/protocol_bacnet/peer/rpm_loop.c" -nt "$scratch/rpm_loop" ] ||
    [ "$0" -nt "$scratch/rpm_loop" ]; then
    rm -rf "$scratch"
    mkdir -p "$scratch"
    tar xzf "$archive" -C "$scratch"
    # bacserv's objects: analog inputs 1..1000 next to its examples.
    sed -i "s|^    Device_Init(NULL);\$|    Device_Init(NULL);\n    for (i = 1; i <= $points; i++) {\n        Analog_Input_Create(i);\n    }|" \
        "$bs/apps/server/main.c"
    grep -q 'Analog_Input_Create(i)' "$bs/apps/server/main.c"
    make -C "$bs/apps" BACDL=bip BBMD=none BACNET_PORT=linux OPTIMIZATION=-O2 -j "${JOBS:-3}" server \
        >"$scratch/build.log" 2>&1 ||
        { echo "bacnet-stack build failed: see $scratch/build.log" >&2; exit 1; }
    # The same defines as the library's own build.
    gcc -O2 -DBACDL_BIP=1 -DBBMD_ENABLED=0 -DWEAK_FUNC= -DINTRINSIC_REPORTING -DPRINT_ENABLED=1 -DBACAPP_ALL \
        -DBACNET_PROTOCOL_REVISION=28 -I"$bs/src" -I"$bs/ports/linux" -I"$bs/ports/posix" \
        "$root/bench/protocol_bacnet/peer/rpm_loop.c" -L"$bs/apps/lib" -lbacnet -lpthread -lm -lrt -o "$scratch/rpm_loop"
fi

ours=$build/bench/protocol_bacnet/protocol_bacnet_bench
if [ ! -x "$ours" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRANVEX_TESTS=OFF -DRANVEX_BENCH=ON >&2
    cmake --build "$build" -j "${JOBS:-3}" --target protocol_bacnet_bench >&2
fi

BACNET_IFACE=lo BACNET_IP_PORT=$port taskset -c "$server_core" "$bs/bin/bacserv" 7049 >"$scratch/bacserv.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
sleep 1
kill -0 "$server"

runs=$scratch/runs.txt
: >"$runs"
for ((i = 1; i <= pairs; i++)); do
    out=$(RANVEX_BACNET_PEER=127.0.0.1:$port taskset -c "$client_cores" "$ours" \
        --benchmark_filter=BM_ExternalPeer_1000Reals --benchmark_min_time="$secs" --benchmark_format=json 2>/dev/null)
    echo "$out" | "$py" -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
if b.get("error_occurred"): sys.exit("ours: " + b.get("error_message", "error"))
print("ours %.0f %.3f" % (b["points/s"], b["cpu_ms/cycle"]))' >>"$runs"
    BACNET_IFACE=lo BACNET_IP_PORT=$((port + 1)) taskset -c "$client_cores" "$scratch/rpm_loop" 127.0.0.1 "$port" \
        "$points" "$group" "$secs" | awk '{ print "peer", $2, $4 }' >>"$runs"
    tail -n 2 "$runs" >&2
done

"$py" - "$runs" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
ours = [(float(r[1]), float(r[2])) for r in rows if r[0] == "ours"]
peer = [(float(r[1]), float(r[2])) for r in rows if r[0] == "peer"]
n = min(len(ours), len(peer))
ratio = statistics.median(ours[i][0] / peer[i][0] for i in range(n))
print("bacnet 1000 Reals, 92 per RPM, ours: points/s %.0f, CPU %.2f us/point" %
      (statistics.median(o[0] for o in ours), statistics.median(o[1] for o in ours)))
print("bacnet 1000 Reals, 92 per RPM, bacnet-stack loop: points/s %.0f, CPU %.2f us/point" %
      (statistics.median(p[0] for p in peer), statistics.median(p[1] for p in peer)))
print("bacnet points/s ours / bacnet-stack (median over %d pairs): %.2f" % (n, ratio))
print("bacnet CPU per point ours / bacnet-stack (median over %d pairs): %.2f" %
      (n, statistics.median(ours[i][1] / peer[i][1] for i in range(n))))
PY
