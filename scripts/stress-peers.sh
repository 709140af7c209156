#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the timing-bound scenarios (ctest label "peers": the peer and MQTT
# scenarios) again and again on two cores that two busy loops keep loaded,
# as on a shared CI machine, and stops at the first run that fails.
#
#   scripts/stress-peers.sh                 20 runs on CPUs 0 and 1
#   OS350_STRESS_RUNS=5 OS350_STRESS_CPUS=2,3 scripts/stress-peers.sh
#
# Builds the plain build in build/ (OS350_BUILD_DIR) first. After each run,
# no process started by the tests may still be alive. Prints the slowest
# time of each scenario over all runs, from which the scenarios' timeouts
# in tests/e2e/CMakeLists.txt are sized.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

runs=${OS350_STRESS_RUNS:-20}
cpus=${OS350_STRESS_CPUS:-0,1}
build_dir=${OS350_BUILD_DIR:-build}

# shellcheck disable=SC2046
os350_require $(os350_build_packages 6) $(os350_test_packages) $(os350_peer_packages) util-linux
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOS350_BUILD_TESTS=ON >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" >/dev/null

busy=()
stop_busy() {
    local pid
    for pid in "${busy[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap stop_busy EXIT
IFS=, read -ra cpu_list <<<"$cpus"
for cpu in "${cpu_list[@]}"; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    busy+=($!)
done

log_dir=$(cd "$build_dir" && pwd)/stress
rm -rf "$log_dir"
mkdir -p "$log_dir"
export OS350_TEST_CHILDREN=$log_dir/children.txt
start=$(date +%s)
for run in $(seq "$runs"); do
    : >"$OS350_TEST_CHILDREN"
    if ! taskset -c "$cpus" ctest --test-dir "$build_dir" -L peers --output-on-failure \
        >"$log_dir/run-$run.log" 2>&1; then
        cat "$log_dir/run-$run.log"
        echo "run $run of $runs failed (log: $log_dir/run-$run.log)" >&2
        exit 1
    fi
    scripts/check-children.sh "$OS350_TEST_CHILDREN" >/dev/null
    echo "run $run of $runs passed ($(($(date +%s) - start)) s so far)"
done
echo "slowest time of each scenario over $runs runs:"
sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\1 \2/p' "$log_dir"/run-*.log |
    sort -k1,1 -k2,2nr | awk '$1 != last { printf "    %-45s %6.1f s\n", $1, $2; last = $1 }'
echo "$runs runs in a row passed on CPUs $cpus with ${#cpu_list[@]} busy loops"
