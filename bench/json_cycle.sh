#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long os350-host takes to poll a million variables once against its
# simulated PLC and write the cycle as a JSON line, and its peak memory
# meanwhile; the exchange thread's time per cycle with and without the
# lines; the line's cost per variable in-process (a benchmark, not a test).
#
#   bench/json_cycle.sh            1,000,000 variables
#   bench/json_cycle.sh 100000     fewer
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/variable_file_setup.sh

lines=${1:-1000000}
os350_bench_host

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
os350_bench_variables "$lines" "$dir/vars.csv"
echo "json_cycle: $lines variables"
/usr/bin/time -f "json_cycle: read, one cycle and its JSON line: %e s, peak RSS %M KiB" \
    "$build_dir/host/os350-host" "$dir/vars.csv" --cycles 1 --json >"$dir/out.json"
/usr/bin/time -f "json_cycle: read only (no link): %e s, peak RSS %M KiB" \
    "$build_dir/host/os350-host" "$dir/vars.csv" --cycles 1 --serial "$dir/none" \
    2>&1 >/dev/null | grep json_cycle || true
echo "json_cycle: $(stat -c %s "$dir/out.json") bytes of output"

# The exchange thread's time per cycle with the cycle lines and without them
# (--quiet): the lines are written on another thread, so the difference is
# what taking the values costs. Medians of the summary's cycleMs.
for mode in "--json" "--json --quiet"; do
    # shellcheck disable=SC2086
    "$build_dir/host/os350-host" "$dir/vars.csv" --cycles 30 $mode >"$dir/cycles.json"
    echo "json_cycle: $mode: exchange thread $(tail -n 1 "$dir/cycles.json" |
        /usr/bin/python3 -c 'import json,sys; o=json.load(sys.stdin); print("%.2f ms per cycle (median), %d cycle lines dropped" % (o["cycleMs"]["median"], o["droppedCycles"]))')"
done
# The line itself, in-process (Google Benchmark, 100,000 variables).
os350_require libbenchmark-dev
cmake -S . -B "$build_dir" -DOS350_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-bench-json >/dev/null
"$build_dir/bench/os350-bench-json"
