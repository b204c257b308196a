#!/usr/bin/env bash
# Requests per second and p99 of two query routes of the running collector, with 1 and 64 connections.
# usage: bench/api_wrk/run.sh [ranvex binary]   (needs wrk; port 8820 must be free)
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
(cd "$DIR" && exec ./ranvex -c config.yaml </dev/null >stdout.txt 2>&1) &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$DIR"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/ping" >/dev/null && break; sleep 0.2; done
t0=$(date +%s.%N)
/usr/bin/python3 "$HERE/fill.py" $PORT
echo "fill: 100 instances, 100 devices, 10000 points in $(echo "$(date +%s.%N) - $t0" | bc) s"
run() { # name path body connections
    local out
    out=$(BODY="$3" wrk -t "$(( $4 < 4 ? $4 : 4 ))" -c "$4" -d "$DURATION" --latency -s "$HERE/post.lua" \
        "http://127.0.0.1:$PORT$2")
    printf '%-40s c=%-3s %12s req/s  p99 %s\n' "$1" "$4" \
        "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")"
    grep -E 'Non-2xx|Socket errors' <<<"$out" | sed 's/^ */  /' || true
    echo "  collector VmHWM so far: $(awk '/VmHWM/ {print $2, $3}' /proc/$PID/status)"
}
for c in 1 64; do
    run "POST /pi/queryAll (100 instances)" /pi/queryAll '{}' $c
    run "POST /point/queryByParams device_code" /point/queryByParams '{"device_code":"dev-42"}' $c
    run "POST /point/queryByParams {} (all 10000)" /point/queryByParams '{}' $c
done
