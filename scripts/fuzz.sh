#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the fuzz targets with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each one for a
# bounded time, starting from the committed inputs in fuzz/corpus. Fails on any crash or
# broken invariant.
#
#   scripts/fuzz.sh            60 seconds per target
#   OS350_FUZZ_SECONDS=3600 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

seconds=${OS350_FUZZ_SECONDS:-60}
build_dir=${OS350_BUILD_DIR:-build-fuzz}

# shellcheck disable=SC2046
os350_require $(os350_build_packages 6) clang-14 libclang-rt-14-dev

CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOS350_BUILD_FUZZERS=ON -DOS350_SANITIZE=address,undefined \
    -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF -DOS350_BUILD_HOST=OFF >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target fuzz_replies fuzz_calls fuzz_variables fuzz_json >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in replies calls variables json; do
    # New inputs go to a scratch folder; the committed ones stay as they are.
    work=$(mktemp -d)
    echo "== fuzz_$target for ${seconds}s"
    status=0
    "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=1024 \
        -print_final_stats=1 "$work" "fuzz/corpus/$target" >"$work.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$work.log"
        echo "fuzz_$target failed (exit $status)" >&2
        rm -rf "$work" "$work.log"
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work.log"
    rm -rf "$work" "$work.log"
done
