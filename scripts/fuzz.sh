#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and libFuzzer into build/fuzz and runs each one
# for a bounded time. New findings go to build/fuzz/crashes/<harness>/; the script
# exits non-zero when any harness found a crash.
#   FUZZ_SECONDS  time per harness (default 60)
#   FUZZ_TARGETS  harness names to run (default: all), e.g. "modbus_answers xlsx_workbook"
#   FUZZ_JOBS     harnesses run at once (default 3)
#   FUZZ_WORK     folder of the grown corpora, findings and logs (default build/fuzz)
#   FUZZ_BUILD_ONLY=1  build the harnesses and stop
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${ROOT}/build/fuzz"
WORK="${FUZZ_WORK:-$BUILD}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS="${FUZZ_JOBS:-3}"
ALL="modbus_answers modbus_point_values modbus_link_tcp modbus_link_rtu modbus_link_ascii rocketmq_frame rocketmq_route multipart_form xlsx_workbook xlsx_parts config_workbook config_yaml value_placeholder arith_formula request_binding request_target iec104_asdu iec104_apci dianzong_frames bacnet_datagram"
TARGETS="${FUZZ_TARGETS:-$ALL}"

CXX_BIN="$(command -v clang++-14 || command -v clang++ || true)"
C_BIN="$(command -v clang-14 || command -v clang || true)"
if [[ -z "$CXX_BIN" || -z "$C_BIN" ]]; then
    echo "fuzz: clang is required (Debian clang-14, libclang-rt-14-dev)" >&2
    exit 2
fi

# clang 14 with libstdc++ 12 leaves <expected> and <source_location> empty; the
# compatibility headers fill them in for this build only.
COMPAT="${ROOT}/tests/fuzz/compat"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="$C_BIN" -DCMAKE_CXX_COMPILER="$CXX_BIN" \
    -DCMAKE_CXX_FLAGS="-O1 -isystem ${COMPAT} -fsanitize=fuzzer-no-link" \
    -DCMAKE_C_FLAGS="-O1 -fsanitize=fuzzer-no-link" \
    -DRANVEX_SANITIZE=ON -DRANVEX_TESTS=ON -DRANVEX_FUZZ_ENGINE=libfuzzer >"${BUILD}.configure.log" 2>&1 ||
    { cat "${BUILD}.configure.log" >&2; exit 2; }

BINARIES=()
for t in $TARGETS; do BINARIES+=("fuzz_${t}"); done
cmake --build "$BUILD" -j "$JOBS" --target "${BINARIES[@]}"
[[ "${FUZZ_BUILD_ONLY:-0}" == 1 ]] && exit 0

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
    local t="$1"
    local work="${WORK}/corpus/${t}" crashes="${WORK}/crashes/${t}"
    mkdir -p "$work" "$crashes"
    # Inputs grown by earlier runs are kept in the work folder; the seeds stay read-only.
    if "${BUILD}/tests/fuzz/fuzz_${t}" "$work" "${ROOT}/tests/fuzz/corpus/${t}" \
        -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="${crashes}/" -print_final_stats=1 >"${WORK}/${t}.log" 2>&1; then
        echo "fuzz_${t}: no crash in ${SECONDS_EACH}s"
    else
        echo "fuzz_${t}: FINDING, see ${WORK}/${t}.log and ${crashes}/"
        return 1
    fi
}

failed=0
pids=()
names=()
for t in $TARGETS; do
    run_one "$t" &
    pids+=("$!")
    names+=("$t")
    while (( $(jobs -rp | wc -l) >= JOBS )); do wait -n || failed=1; done
done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || failed=1; done

if (( failed )); then
    echo "fuzz: findings in ${WORK}/crashes" >&2
    exit 1
fi
echo "fuzz: no findings"
