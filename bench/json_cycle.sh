#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long os350-host takes to poll a million variables once against its
# simulated PLC and write the cycle as a JSON line, and its peak memory
# meanwhile (a benchmark, not a test).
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
