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
/usr/bin/python3 - "$lines" "$dir/vars.csv" <<'PY'
import sys
count, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("name, area, address, count\n")
    for i in range(count):
        f.write("var%d, %d, %d, 1\n" % (i, 5 + i % 5, i % 32 + 1))
    f.write("last, 5, 40, 1\n")
PY
echo "read_variables: $lines variables, $(stat -c %s "$dir/vars.csv") bytes"
status=0
/usr/bin/time -f "read_variables: %e s, peak RSS %M KiB" \
    "$build_dir/host/os350-host" "$dir/vars.csv" --serial "$dir/none" 2>"$dir/err" || status=$?
grep -v -e "past its end" -e "^Command exited" "$dir/err" || true
if [[ $status -ne 2 ]] || ! grep -q "past its end" "$dir/err"; then
    echo "read_variables: unexpected result (exit $status)" >&2
    exit 1
fi
