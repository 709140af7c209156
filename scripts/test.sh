#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the driver and runs every test.
#
#   scripts/test.sh                       Qt 6, build folder build/
#   OS350_QT_MAJOR=5 scripts/test.sh      Qt 5
#   OS350_SANITIZE=address,undefined scripts/test.sh
#   OS350_SANITIZE=thread scripts/test.sh
#   OS350_BUILD_DIR=other scripts/test.sh
# Extra arguments are passed on to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
sanitize=${OS350_SANITIZE:-}
build_dir=${OS350_BUILD_DIR:-build}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major") $(os350_test_packages)
# The host's peer scenarios are timing-bound: they run in the plain build
# only, not under the sanitizers, where their timing means nothing.
ctest_filter=()
if [ -z "$sanitize" ]; then
    # shellcheck disable=SC2046
    os350_require $(os350_peer_packages)
else
    ctest_filter=(-LE peers)
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOS350_QT_MAJOR="$qt_major" \
    -DOS350_SANITIZE="$sanitize" -DOS350_BUILD_TESTS=ON -DOS350_WARNINGS_AS_ERRORS=ON "$@"
cmake --build "$build_dir" -j "$(os350_jobs)"

if [[ "$sanitize" == *address* ]]; then
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
fi
if [[ "$sanitize" == *undefined* ]]; then
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
if [[ "$sanitize" == *thread* ]]; then
    # Qt Core is not built with the sanitizer; the suppressions cover only
    # its reference counting (see the file) and are added to any options given.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$(pwd)/tests/tsan.supp"
fi
# Every process a test starts records its PID here; none may outlive the run.
children="$(cd "$build_dir" && pwd)/test-children.txt"
: >"$children"
export OS350_TEST_CHILDREN=$children
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(os350_jobs)" "${ctest_filter[@]}" || status=$?
scripts/check-children.sh "$children" || status=1
exit "$status"
