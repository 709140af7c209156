#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the driver DLL and its unit tests for 32-bit Windows with
# MinGW-w64 against Qt 5 and runs the tests under wine with ctest. Installs
# what is missing when run as root.
#
# Qt for Windows is not packaged by Debian, so QtCore and QtTest are built
# once from Debian's Qt 5 source package into a cache folder outside the
# checkout and reused by later runs; a new Qt source version or a new MinGW
# compiler builds them again. The cache also holds wine's own 32-bit prefix.
# (scripts/windows-env.sh, shared with scripts/package-windows.sh.)
#
#   scripts/test-windows.sh                  build folder build-win32/
#   OS350_BUILD_DIR=other scripts/test-windows.sh
#   OS350_CACHE_DIR=/some/where scripts/test-windows.sh
#                                            default ${XDG_CACHE_HOME:-~/.cache}/ostrel_os350
#   OS350_JOBS=2 scripts/test-windows.sh     parallel build jobs (default: usable cores)
# Extra arguments are passed on to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-env.sh

build_dir=${OS350_BUILD_DIR:-build-win32}

os350_windows_qt

# --- the DLL and the tests ----------------------------------------------------

os350_windows_configure "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOS350_BUILD_TESTS=ON "$@"
cmake --build "$build_dir" -j "$jobs"

# --- wine -------------------------------------------------------------------

# The test programs find Qt and MinGW's runtime DLLs through WINEPATH.
runtime_dirs=(
    "$qt_prefix/bin"
    "$(dirname "$($triple-g++-posix -print-file-name=libstdc++-6.dll)")"
    "$(dirname "$($triple-g++-posix -print-file-name=libwinpthread-1.dll)")"
)
WINEPATH=""
for d in "${runtime_dirs[@]}"; do
    WINEPATH+="${WINEPATH:+;}$(windows_path "$d")"
done
export WINEPATH
os350_windows_wine "$build_dir"

# The tests, then the example host under wine against a libmodbus station
# on a pseudo-terminal mapped to a COM port.
os350_run_interruptible ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
os350_run_interruptible scripts/check-windows-serial.sh \
    "$build_dir/examples/windows_serial_host.exe"
