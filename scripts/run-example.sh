#!/usr/bin/env bash
# Installs what is missing, builds the driver and prints the request frames
# it builds for sample variables of every area type.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major")

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOS350_QT_MAJOR="$qt_major" >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-print-frames >/dev/null
"$build_dir/examples/os350-print-frames"
