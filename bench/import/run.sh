#!/usr/bin/env bash
# Import time and peak memory of the running collector for a generated workbook
# (100 instances, 1,000 devices, 50,000 points), or for the workbook named by WORKBOOK
# (bench/import/make_hostile_workbook.py writes two that are costly to read).
#   usage: [WORKBOOK=file.xlsx] bench/import/run.sh [ranvex binary]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BIN="${1:-$ROOT/build/bench/src/cmd/ranvex/ranvex}"
PORT=8820
DIR="$(mktemp -d)"
t0=$(date +%s.%N)
if [ -n "${WORKBOOK:-}" ]; then cp "$WORKBOOK" "$DIR/bench.xlsx"; else /usr/bin/python3 "$HERE/make_workbook.py" "$DIR/bench.xlsx"; fi
echo "workbook: $(stat -c %s "$DIR/bench.xlsx") bytes, written in $(echo "$(date +%s.%N) - $t0" | bc) s"
for _ in $(seq "${WAIT_PORT:-60}"); do ss -ltn "sport = :$PORT" | grep -q LISTEN || break; sleep 1; done
if ss -ltn "sport = :$PORT" | grep -q LISTEN; then echo "port $PORT is taken" >&2; rm -rf "$DIR"; exit 2; fi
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
echo "VmHWM before upload: $(awk '/VmHWM/ {print $2, $3}' /proc/$PID/status)"
t0=$(date +%s.%N)
answer=$(curl -sf -F "file=@$DIR/bench.xlsx" "http://127.0.0.1:$PORT/config/import")
id=$(/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1])["data"]; print(d.get("id", d.get("ID")))' "$answer")
while :; do
    rec=$(curl -sf "http://127.0.0.1:$PORT/config/queryRecord/$id")
    state=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"].get("state"))' "$rec")
    [ "$state" = 1 ] && break
    sleep 0.05
done
echo "import: $(echo "$(date +%s.%N) - $t0" | bc) s from upload to state 1"
echo "VmHWM after import: $(awk '/VmHWM/ {print $2, $3}' /proc/$PID/status)"
result=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"].get("result"))' "$rec")
echo "result: $(printf '%s' "$result" | wc -c) bytes, $(printf '%s\n' "$result" | wc -l) lines; log: $(cat "$DIR"/log/*.log 2>/dev/null | wc -l) lines"
echo "configuration database: $(du -b "$DIR/db/ranvex.db" | cut -f1) bytes"
printf '%s\n' "$result" | head -12
count() { curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$PORT$1" |
    /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"] or []))'; }
devices=0
for i in $(seq 0 99); do
    n=$(curl -sf "http://127.0.0.1:$PORT/device/queryByPi/pi-$i" |
        /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"] or []))')
    devices=$((devices + n))
done
echo "stored: $(count /pi/queryAll) instances, $devices devices, $(count /point/queryByParams) points"
