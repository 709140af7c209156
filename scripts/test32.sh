#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and its unit tests for 32-bit x86 against Debian's i386
# Qt 5 (multiarch) and runs them, so that the record layouts are checked as
# a 32-bit host sees them. Installs what is missing when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

build_dir=${OS350_BUILD_DIR:-build-i386}

os350_require_architecture i386
os350_require cmake make g++ g++-multilib qtbase5-dev-tools qtbase5-dev:i386

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOS350_QT_MAJOR=5 \
    -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 \
    -DCMAKE_PREFIX_PATH=/usr/lib/i386-linux-gnu/cmake -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu \
    -DOS350_BUILD_TESTS=ON -DOS350_BUILD_EXAMPLES=OFF -DOS350_BUILD_HOST=OFF \
    -DOS350_WARNINGS_AS_ERRORS=ON "$@"
cmake --build "$build_dir" -j "$(os350_jobs)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(os350_jobs)"
