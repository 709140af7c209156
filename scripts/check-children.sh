#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that no process a test run started is still alive.
#
#   scripts/check-children.sh FILE...
#
# Each FILE holds the lines the tests' child processes recorded when they
# started (OS350_TEST_CHILDREN): PID, start time and name. A process counts
# as left behind when /proc still shows that PID with that start time (a
# later process that reuses the number is not mistaken for it) and it is not
# a zombie. Children get a few seconds to finish dying; whatever is still
# there then is listed, killed, and the script fails.
set -euo pipefail

alive() {
    local pid=$1 start=$2 stat rest
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    rest=${stat##*) }
    # shellcheck disable=SC2086
    set -- $rest
    [ "$1" != Z ] && [ "${20}" = "$start" ]
}

leftovers() {
    local file pid start name
    for file in "$@"; do
        [ -f "$file" ] || continue
        while read -r pid start name; do
            [ -n "$pid" ] || continue
            if alive "$pid" "$start"; then
                echo "$pid $start $name"
            fi
        done <"$file"
    done
}

left=$(leftovers "$@")
for _ in $(seq 50); do
    [ -z "$left" ] && break
    sleep 0.1
    left=$(leftovers "$@")
done
if [ -n "$left" ]; then
    echo "processes started by the tests are still running:" >&2
    while read -r pid start name; do
        echo "    PID $pid ($name): $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
        kill -KILL -- "$pid" 2>/dev/null || true
    done <<<"$left"
    exit 1
fi
count=$(cat "$@" 2>/dev/null | wc -l)
echo "no process left behind (${count// /} started by the tests)"
