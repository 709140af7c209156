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
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build-bench}
lines=${1:-1000000}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major") python3 time

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOS350_QT_MAJOR="$qt_major" \
    -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-host ostrel_os350 >/dev/null

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Every variable inside the single-station cache: one word of areas 5 to 9.
/usr/bin/python3 - "$lines" "$dir/vars.csv" <<'PY'
import sys
count, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("name, area, address, count\n")
    for i in range(count):
        f.write("var%d, %d, %d, 1\n" % (i, 5 + i % 5, i % 32 + 1))
PY
echo "json_cycle: $lines variables"
/usr/bin/time -f "json_cycle: read, one cycle and its JSON line: %e s, peak RSS %M KiB" \
    "$build_dir/host/os350-host" "$dir/vars.csv" --cycles 1 --json >"$dir/out.json"
/usr/bin/time -f "json_cycle: read only (no link): %e s, peak RSS %M KiB" \
    "$build_dir/host/os350-host" "$dir/vars.csv" --cycles 1 --serial "$dir/none" \
    2>&1 >/dev/null | grep json_cycle || true
echo "json_cycle: $(stat -c %s "$dir/out.json") bytes of output"
