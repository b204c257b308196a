#!/usr/bin/env bash
# Requests per second, p99 and the collector's peak memory for query routes of the running collector,
# with 1 and 64 connections. The peak (VmHWM) is reset before each case, so each figure is that case's own.
# usage: bench/api_wrk/run.sh [ranvex binary]   (needs wrk; port 8820 must be free: run it through
#        tests/e2e/in_netns.sh to get a namespace of its own)
# RANVEX_CPUS and WRK_CPUS (taskset lists, e.g. 0,1 and 2-5) pin the collector and wrk apart; CASES=paged
# runs only the paged queries and the small list. PERF_STAT=1 adds the collector's system calls and
# context switches per request (perf stat), figures that the machine's load moves far less than CPU time.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BIN="${1:-$ROOT/build/bench/src/cmd/ranvex/ranvex}"
DURATION="${DURATION:-10s}"
PORT=8820
# another run (e.g. an end-to-end test) may hold the port for a while
for _ in $(seq "${WAIT_PORT:-60}"); do ss -ltn "sport = :$PORT" | grep -q LISTEN || break; sleep 1; done
if ss -ltn "sport = :$PORT" | grep -q LISTEN; then echo "port $PORT is taken" >&2; exit 2; fi
DIR="$(mktemp -d)"
cp "$BIN" "$DIR/ranvex"
cat > "$DIR/config.yaml" <<'YAML'
zap:
  level: error
  format: console
  director: log
  log-in-console: false
sqlite:
  path: db
  log-mode: error
system:
  env: bench
YAML
PIN_RANVEX=() PIN_WRK=()
[[ -z ${RANVEX_CPUS:-} ]] || PIN_RANVEX=(taskset -c "$RANVEX_CPUS")
[[ -z ${WRK_CPUS:-} ]] || PIN_WRK=(taskset -c "$WRK_CPUS")
(cd "$DIR" && exec "${PIN_RANVEX[@]}" ./ranvex -c config.yaml </dev/null >stdout.txt 2>&1) &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$DIR"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/ping" >/dev/null && break; sleep 0.2; done
t0=$(date +%s.%N)
if [[ ${CASES:-all} == paged ]]; then /usr/bin/python3 "$HERE/fill.py" $PORT --no-points; else /usr/bin/python3 "$HERE/fill.py" $PORT; fi
echo "fill: 100 instances, 100 models, 100 devices, $([[ ${CASES:-all} == paged ]] && echo 0 || echo 10000) points in $(echo "$(date +%s.%N) - $t0" | bc) s"
run() { # name path body connections
    local out
    echo 5 > /proc/$PID/clear_refs  # VmHWM restarts from the current resident size
    local cpu0 cpu1 stat="$DIR/perf-stat.txt" perf=
    rm -f "$stat"
    if [[ ${PERF_STAT:-0} == 1 ]]; then
        perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$PID" -o "$stat" >/dev/null 2>&1 &
        perf=$!
        sleep 0.2
    fi
    cpu0=$(awk '{print $14 + $15}' /proc/$PID/stat)
    out=$(BODY="$3" "${PIN_WRK[@]}" wrk -t "$(( $4 < 4 ? $4 : 4 ))" -c "$4" -d "$DURATION" --latency -s "$HERE/post.lua" \
        "http://127.0.0.1:$PORT$2")
    cpu1=$(awk '{print $14 + $15}' /proc/$PID/stat)
    if [[ -n $perf ]]; then kill -INT "$perf"; wait "$perf" || true; fi
    local total
    total=$(awk '/requests in/ {print $1}' <<<"$out")
    printf '%-40s c=%-3s %12s req/s  p99 %-8s  collector CPU %s us/request\n' "$1" "$4" \
        "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
        "$(awk -v c="$((cpu1 - cpu0))" -v n="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", n ? c * 1e6 / hz / n : 0}')"
    if [[ -s $stat ]]; then
        awk -F, -v n="$total" '/raw_syscalls/ {s = $1} /context-switches/ {c = $1}
            END {if (n) printf "  system calls %.2f, context switches %.2f per request\n", s / n, c / n}' "$stat"
    fi
    grep -E 'Non-2xx|Socket errors' <<<"$out" | sed 's/^ */  /' || true
    echo "  collector VmHWM during the case: $(awk '/VmHWM/ {print $2, $3}' /proc/$PID/status)," \
        "VmRSS after: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)," \
        "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}
PAGE='{"page":{"pageNum":3,"pageSize":10},"params":{}}'
for c in 1 64; do
    run "POST /deviceModel/queryByPage (10 of 100)" /deviceModel/queryByPage "$PAGE" $c
    run "POST /alarm/queryByPage (empty page)" /alarm/queryByPage "$PAGE" $c
    run "POST /pi/queryAll (100 instances)" /pi/queryAll '{}' $c
    [[ ${CASES:-all} == paged ]] && continue
    run "POST /point/queryByParams device_code" /point/queryByParams '{"device_code":"dev-42"}' $c
    run "POST /point/queryByParams {} (all 10000)" /point/queryByParams '{}' $c
done
