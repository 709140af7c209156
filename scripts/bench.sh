#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the benchmarks (optimised) and runs them.
# Extra arguments go to the benchmark program, e.g. --benchmark_filter=Rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build-bench}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major") $(os350_test_packages) libbenchmark-dev

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOS350_QT_MAJOR="$qt_major" \
    -DOS350_BUILD_BENCHMARKS=ON -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-bench os350-bench-mqtt \
    os350-bench-mqtt-latency os350-bench-json os350-bench-plan os350-bench-typed \
    os350-bench-capture >/dev/null
"$build_dir/bench/os350-bench" "$@"
# The MQTT publish path; it starts its own broker.
"$build_dir/bench/os350-bench-mqtt" --benchmark_enable_random_interleaving=true "$@"
# The JSON cycle line of 100,000 variables.
"$build_dir/bench/os350-bench-json" "$@"
# Planning the cyclic reads of 100,000 variables with several stations.
"$build_dir/bench/os350-bench-plan" "$@"
# Typed values: decoding a cycle's registers and encoding writes.
"$build_dir/bench/os350-bench-typed" "$@"
# A push into the capture writer's queue while its thread drains it.
"$build_dir/bench/os350-bench-capture" "$@"
# End to end with the simulated PLC: value change to MQTT message.
"$build_dir/bench/os350-bench-mqtt-latency"
