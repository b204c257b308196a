#!/usr/bin/env bash
# GET /ping throughput and p99 latency through wrk with 1 and 64 connections, and the
# resident memory of the idle collector after start-up. Loopback only.
# Usage: http_bench.sh PATH/TO/ranvex [SECONDS]
# RANVEX_CPUS and WRK_CPUS (taskset lists, e.g. 0,1 and 2-5) pin the collector and wrk apart.
# Prints lines "name<TAB>value" for run_all.sh.
set -euo pipefail

binary=${1:?path of the ranvex executable}
seconds=${2:-10}
port=8820

command -v wrk >/dev/null || { echo "SKIP: wrk is not installed (Debian package wrk)" >&2; exit 0; }
if ss -Hltn "sport = :$port" | grep -q .; then
    echo "SKIP: port $port is taken" >&2
    exit 0
fi

dir=$(mktemp -d /tmp/ranvex_http_bench_XXXXXX)
pid=
cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid"
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

cp "$binary" "$dir/ranvex"
cat >"$dir/config.yaml" <<'YAML'
zap:
  level: error
  format: console
  prefix: "[bench]"
  director: log
  show-line: true
  encode-level: LowercaseLevelEncoder
  max-size: 10
  max-backups: 2
  max-age: 1
  log-in-console: false
sqlite:
  path: db
  log-mode: error
system:
  env: bench
YAML

# The program root is the executable's folder unless it lies inside TEMP or TMP.
pin_ranvex=() pin_wrk=()
[[ -z ${RANVEX_CPUS:-} ]] || pin_ranvex=(taskset -c "$RANVEX_CPUS")
[[ -z ${WRK_CPUS:-} ]] || pin_wrk=(taskset -c "$WRK_CPUS")
(cd "$dir" && exec "${pin_ranvex[@]}" env -u TEMP -u TMP -u GVA_CONFIG ./ranvex -c "$dir/config.yaml" </dev/null >"$dir/stdout.txt" 2>&1) &
pid=$!

up=
for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || { echo "ranvex exited; output:" >&2; cat "$dir/stdout.txt" >&2; exit 1; }
    if [[ $(curl -s -m 1 "http://127.0.0.1:$port/ping" || true) == pong ]]; then up=1; break; fi
    sleep 0.1
done
[[ -n $up ]] || { echo "GET /ping never answered pong" >&2; exit 1; }
# Another collector may have taken the port meanwhile: measure only our own.
if ! ss -Hltnp "sport = :$port" | grep -q "pid=$pid,"; then
    echo "SKIP: port $port is served by another process" >&2
    exit 0
fi

# Idle: let start-up work settle, then read the resident set.
sleep 3
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
printf 'http idle VmRSS (KiB)\t%s\n' "$rss_kib"

# wrk's latency is printed as e.g. 52.00us, 1.20ms, 1.01s: converted to microseconds.
to_us() {
    awk -v v="$1" 'BEGIN {
        n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
        if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 0;
        printf "%.0f", n * f }'
}

for conns in 1 64; do
    threads=$(( conns < 4 ? conns : 4 ))
    cpu0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    out=$("${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$port/ping")
    cpu1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    total=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
    printf 'http GET /ping %d conn (req/s)\t%s\n' "$conns" "$rps"
    printf 'http GET /ping %d conn p99 (us)\t%s\n' "$conns" "$(to_us "$p99")"
    printf 'http GET /ping %d conn collector CPU (us/request)\t%s\n' "$conns" \
        "$(awk -v c="$((cpu1 - cpu0))" -v n="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", n ? c * 1e6 / hz / n : 0}')"
    [[ -z $errors ]] || printf 'http GET /ping %d conn errors\t%s\n' "$conns" "$(tr '\n' ' ' <<<"$errors")"
done
