#!/bin/bash
# SPDX-License-Identifier: MIT
# A short report of os350-host line captures (--capture): the packets by
# event, CRC errors, exception replies by code, timeouts, the link's
# changes, and the turnaround (request written to reply taken) as
# percentiles. Reads the captures with tshark and the Lua dissector beside
# the script or in tools/wireshark (OS350_CAPTURE_LUA names another copy).
#
#   scripts/capture-report.sh FILE [FILE...]
#
# Several files (a rotated set, oldest first) are read as one capture.
set -euo pipefail

if [ $# -lt 1 ] || [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
    echo "usage: $0 FILE [FILE...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# The dissector beside the script (as installed) or in the source tree.
lua=${OS350_CAPTURE_LUA:-}
if [ -z "$lua" ]; then
    lua=$here/os350_capture.lua
    [ -r "$lua" ] || lua=$here/../tools/wireshark/os350_capture.lua
fi
command -v tshark >/dev/null || { echo "$0: tshark is not installed" >&2; exit 2; }
[ -r "$lua" ] || { echo "$0: no Lua dissector at $lua (set OS350_CAPTURE_LUA)" >&2; exit 2; }
for f in "$@"; do
    [ -r "$f" ] || { echo "$0: cannot read $f" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per packet: time, event, exchange, unit, function, CRC status,
# exception code, malformed, the first expert message (a frame shorter than
# its byte count says is an "Unreassembled fragment" to Wireshark).
for f in "$@"; do
    if ! tshark -r "$f" -X "lua_script:$lua" \
        -o 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","8","os350capture","0",""' \
        -o mbrtu.crc_verification:TRUE -T fields -E separator=/t -E occurrence=f \
        -e frame.time_epoch -e os350capture.event -e os350capture.exchange \
        -e mbrtu.unit_id -e modbus.func_code -e mbrtu.crc16.status \
        -e modbus.exception_code -e _ws.malformed -e _ws.expert.message \
        >>"$work/fields" 2>"$work/errors"; then
        echo "$0: tshark could not read $f:" >&2
        grep -v '^Running as user' "$work/errors" >&2 || true
        exit 1
    fi
done
touch "$work/fields"

awk -F'\t' -v turn="$work/turnaround" '
BEGIN {
    split("request reply echo discarded late stray timeout link-down link-up", name, " ")
}
{
    packets++
    e = $2 + 0
    count[e]++
    if (first == "") first = $1
    last = $1
    # Frames with bytes: a bad CRC (status 0) or an exception reply.
    if ($6 == "0") crcBad[e]++
    if (e <= 5 && ($8 != "" || $9 ~ /Unreassembled|Malformed/)) cut[e]++
    if ($7 != "" && e == 1) exceptions[$7]++
    # A new run begins its numbers again.
    if (e == 8 && $3 == 0) delete sent
    if (e == 0) sent[$3] = $1
    if (e == 1 && ($3 in sent)) printf "%.3f\n", ($1 - sent[$3]) * 1000 > turn
}
END {
    if (packets == 0) { print "no packets"; exit }
    printf "packets      %d over %.3f s\n", packets, last - first
    line = ""
    for (i = 0; i <= 8; i++)
        if (count[i] > 0) line = line sprintf(" %s %d", name[i + 1], count[i])
    print "events      " line
    bad = 0; line = ""
    for (i = 0; i <= 5; i++)
        if (crcBad[i] > 0) { bad += crcBad[i]; line = line sprintf(" %s %d", name[i + 1], crcBad[i]) }
    printf "CRC errors   %d%s\n", bad, (bad ? " (" substr(line, 2) ")" : "")
    bad = 0; line = ""
    for (i = 0; i <= 5; i++)
        if (cut[i] > 0) { bad += cut[i]; line = line sprintf(" %s %d", name[i + 1], cut[i]) }
    printf "cut short    %d%s\n", bad, (bad ? " (" substr(line, 2) ")" : "")
    line = ""; n = 0
    for (c in exceptions) { n += exceptions[c]; line = line sprintf(" code %s: %d", c, exceptions[c]) }
    printf "exceptions   %d%s\n", n, line
    printf "timeouts     %d\n", count[6] + 0
    printf "link         %d down, %d up\n", count[7] + 0, count[8] + 0
}' "$work/fields"

# The turnaround's percentiles, nearest rank.
if [ -s "$work/turnaround" ]; then
    sort -n "$work/turnaround" >"$work/sorted"
    awk '{ v[NR] = $1 }
    function at(p,   r) { r = int((p * NR + 99) / 100); if (r < 1) r = 1; return v[r] }
    END {
        printf "turnaround   %d replies: min %s / p50 %s / p90 %s / p99 %s / max %s ms\n",
            NR, v[1], at(50), at(90), at(99), v[NR]
    }' "$work/sorted"
else
    echo "turnaround   no replies"
fi
