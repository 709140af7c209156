#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long os350-host takes to read and check a variable file of a million
# lines, and its peak memory meanwhile (a benchmark, not a test). The file's
# last line lies past the single-station cache, so the host stops after the
# checks with exit status 2, before any link is opened.
#
#   bench/read_variables.sh            1,000,000 variables
#   bench/read_variables.sh 100000     fewer
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/variable_file_setup.sh

lines=${1:-1000000}
os350_bench_host

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
os350_bench_variables "$lines" "$dir/vars.csv" "last, 5, 40, 1"
echo "read_variables: $lines variables, $(stat -c %s "$dir/vars.csv") bytes"
status=0
/usr/bin/time -f "read_variables: %e s, peak RSS %M KiB" \
    "$build_dir/host/os350-host" "$dir/vars.csv" --serial "$dir/none" 2>"$dir/err" || status=$?
grep -v -e "past its end" -e "^Command exited" "$dir/err" || true
if [[ $status -ne 2 ]] || ! grep -q "past its end" "$dir/err"; then
    echo "read_variables: unexpected result (exit $status)" >&2
    exit 1
fi
