#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Soak benchmark of os350-host (not a test): builds the host optimised and
# runs it against its simulated PLC with faults for a fixed number of
# exchanges, reporting its memory at the start and at the end.
#
#   bench/soak.sh                          100,000 exchanges
#   SOAK_EXCHANGES=20000 bench/soak.sh     fewer
#   bench/soak.sh --sim-delay 1            other host options replace the faults
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build-bench}
exchanges=${SOAK_EXCHANGES:-100000}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major") python3

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOS350_QT_MAJOR="$qt_major" \
    -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-host ostrel_os350 >/dev/null

# Faults: 2 % of replies lost, 2 % damaged, a short timeout so that the lost
# ones cost little; one repeat before a give-up.
faults=(--sim-drop 2 --sim-corrupt 2 --sim-draws 7 --timeout 20 --retries 1 --baud 115200)
if [[ $# -gt 0 ]]; then
    faults=("$@")
fi
/usr/bin/python3 bench/soak.py --host "$build_dir/host/os350-host" \
    --variables examples/variables.csv --exchanges "$exchanges" -- "${faults[@]}"
