#!/usr/bin/env bash
# Two collector builds side by side: GET /ping (http_bench.sh) and the paged queries
# (api_wrk/run.sh, CASES=paged), the two binaries in turns for ROUNDS rounds, each run in a
# network namespace of its own. RANVEX_CPUS / WRK_CPUS pin as in those scripts (default 0,1 and 2-5);
# PERF_STAT=1 reaches api_wrk/run.sh.
# Usage: bench/http/compare.sh BEFORE_BINARY AFTER_BINARY [ROUNDS] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
before=${1:?before binary}
after=${2:?after binary}
rounds=${3:-3}
seconds=${4:-10}
export RANVEX_CPUS=${RANVEX_CPUS:-0,1} WRK_CPUS=${WRK_CPUS:-2-5}
for round in $(seq "$rounds"); do
    for side in before after; do
        bin=$before
        [[ $side == after ]] && bin=$after
        echo "== round $round, $side, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%H:%M:%S) UTC"
        "$root/tests/e2e/in_netns.sh" bash "$here/http_bench.sh" "$bin" "$seconds" | grep -v idle
        DURATION=${seconds}s CASES=paged "$root/tests/e2e/in_netns.sh" bash "$root/bench/api_wrk/run.sh" "$bin" |
            grep -v '^fill'
    done
done
