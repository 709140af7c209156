#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the driver and the reference host, and
# runs os350-host against the built-in simulated PLC with the example
# variables for three cycles: one write after the first cycle, read back in
# the next, and a one-off read with its callback outcome.
#
#   scripts/run-example.sh [ARGS...]        examples/variables.csv, raw words and bits
#   scripts/run-example.sh meter [ARGS...]  examples/meter.csv, typed and scaled values
#
# Extra arguments go to os350-host, e.g. --trace or --json.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major")

# Progress goes to the error stream, so that the output stays the host's own
# (e.g. JSON lines with --json).
if [ ! -x "$build_dir/host/os350-host" ]; then
    echo "building os350-host in $build_dir/, first run takes a few minutes" >&2
else
    echo "bringing os350-host in $build_dir/ up to date" >&2
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOS350_QT_MAJOR="$qt_major" >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-host >/dev/null
echo "running os350-host against the simulated PLC" >&2
if [ "${1:-}" = meter ]; then
    shift
    # The meter's registers: 230.4 as a float32 (0x43666666), 123456789 Wh
    # as a uint32 least significant word first (0xCD15, 0x075B), -55 tenths
    # (0xFFC9); the setpoint register (area 7 address 11 is register 10)
    # 215 tenths. The write sets the setpoint to 22.5, read back in cycle 2.
    exec "$build_dir/host/os350-host" examples/meter.csv --cycles 3 \
        --sim-registers 0=0x4366,0x6666,0xCD15,0x075B,0xFFC9 --sim-registers 10=215 \
        --write setpoint=22.5 --once energy "$@"
fi
exec "$build_dir/host/os350-host" examples/variables.csv --cycles 3 \
    --write setpoints=1234,42 --write markers=0,1 --once data "$@"
