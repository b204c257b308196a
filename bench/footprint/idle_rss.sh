#!/usr/bin/env bash
# Idle resident memory of collectors side by side: each case is started in a network
# namespace of its own (tests/e2e/in_netns.sh, so the fixed port 8820 never clashes), asked
# for /ping until it answers, left idle, then its VmRSS and the mappings of a few libraries
# are read. The cases run in turns, ROUNDS times, so that the machine's load hits them alike.
# Usage: idle_rss.sh [-r ROUNDS] [-s SETTLE_SECONDS] NAME=BINARY[,ENV=VALUE...] ...
# Prints "name<TAB>round<TAB>VmRSS KiB<TAB>libraries mapped" per run and a median per case.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
netns="$here/../../tests/e2e/in_netns.sh"
rounds=5
settle=3
while getopts "r:s:" o; do
    case $o in
    r) rounds=$OPTARG ;;
    s) settle=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# > 0)) || { echo "usage: $0 [-r ROUNDS] [-s SECONDS] NAME=BINARY[,ENV=VALUE...] ..." >&2; exit 2; }

work=$(mktemp -d /tmp/ranvex_idle_rss_XXXXXX)
trap 'rm -rf "$work"' EXIT

# One run: prints "rss_kib<TAB>libs".
run_case() {
    local binary=$1
    shift
    local dir
    dir=$(mktemp -d "$work/run_XXXXXX")
    cp "$binary" "$dir/ranvex"
    cat >"$dir/config.yaml" <<'YAML'
zap:
  level: error
  format: console
  prefix: "[bench]"
  director: log
  max-size: 10
  max-backups: 2
  max-age: 1
  log-in-console: false
sqlite:
  path: db
  log-mode: error
YAML
    cat >"$dir/probe.sh" <<PROBE
set -u
cd "$dir"
env -u TEMP -u TMP -u GVA_CONFIG $* ./ranvex -c "$dir/config.yaml" </dev/null >"$dir/stdout.txt" 2>&1 &
pid=\$!
for _ in \$(seq 300); do
    kill -0 \$pid 2>/dev/null || { echo "exited"; exit 1; }
    [ "\$(curl -s -m 1 http://127.0.0.1:8820/ping || true)" = pong ] && break
    sleep 0.1
done
sleep $settle
rss=\$(awk '/^VmRSS:/ {print \$2}' /proc/\$pid/status)
libs=\$(grep -oE 'lib(crypto|ssl|zip|tcmalloc[a-z_]*|profiler)\.so[.0-9]*' /proc/\$pid/maps | sort -u | tr '\n' ' ')
printf '%s\t%s\n' "\$rss" "\${libs:-none}"
kill -TERM \$pid
for _ in \$(seq 50); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -KILL \$pid 2>/dev/null || true
PROBE
    sh "$netns" sh "$dir/probe.sh"
    rm -rf "$dir"
}

declare -A samples
for ((r = 1; r <= rounds; r++)); do
    for spec in "$@"; do
        name=${spec%%=*}
        rest=${spec#*=}
        IFS=, read -r binary envs <<<"$rest"
        out=$(run_case "$binary" ${envs//,/ })
        printf '%s\t%s\t%s\n' "$name" "$r" "$out"
        samples[$name]+="${out%%$'\t'*} "
    done
done
for spec in "$@"; do
    name=${spec%%=*}
    median=$(tr ' ' '\n' <<<"${samples[$name]}" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    printf 'median\t%s\t%s KiB\n' "$name" "$median"
done
