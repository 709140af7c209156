#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Read requests and cycle time per cycle of os350-host on 500 variables of
# two registers each at one station, with one station (the driver merges
# the reads) and with --multi-station (the host plans them), over a socat
# pseudo-terminal pair at 115200 baud to a libmodbus RTU server.
#
#   bench/planned_reads.sh [CYCLES]       (default 50 per run, 3 rounds)
#
# Each round runs both modes against the same server; the requests per
# cycle come from the summary's per-station request counter over its
# cycles, the cycle time is the median of the cycle events (the first one,
# which includes the start, left out). The last row gives the medians over
# the rounds and the ratio of the cycle times. OS350_HOST_UNDER_TEST=PATH
# measures another os350-host build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/station_line_setup.sh

cycles=${1:-50}
os350_bench_build
os350_bench_line
/usr/bin/python3 -c "
print('name, area, address, count, station')
for i in range(500):
    print('r%d, 7, %d, 2, 1' % (i, 2 * i + 1))" >"$tmp/variables.csv"

# Runs the host for $1 cycles with the extra options $2...: requests per
# cycle and the median cycle time in ms.
run_host() {
    local n=$1
    shift
    /usr/bin/python3 - "$n" "$host" "$tmp/variables.csv" --serial "$tmp/host" --baud 115200 \
        --parity none --json "$@" <<'PY'
import json, statistics, subprocess, sys
cycles, command = sys.argv[1], sys.argv[2:]
out = subprocess.run(command + ["--cycles", cycles], stdout=subprocess.PIPE, text=True,
                     check=True).stdout
events = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
ms = [e["ms"] for e in events if e.get("event") == "cycle"][1:]
summary = [e for e in events if e.get("event") == "summary"][-1]
requests = sum(s["requests"] for s in summary["stations"]) / summary["cycles"]
print("%.1f %.2f" % (requests, statistics.median(ms)))
PY
}

echo "planned_reads: 500 variables of 2 registers, $cycles cycles per run, $rounds rounds"
printf '%-8s %14s %14s %16s %16s %8s\n' round "one: requests" "one: cycle ms" \
    "several: requests" "several: cycle ms" ratio
results=()
for round in $(seq "$rounds"); do
    read -r one_requests one_ms < <(run_host "$cycles")
    read -r many_requests many_ms < <(run_host "$cycles" --multi-station)
    ratio=$(/usr/bin/python3 -c "print('%.3f' % ($many_ms / $one_ms))")
    printf '%-8s %14s %14s %16s %16s %8s\n' "$round" "$one_requests" "$one_ms" \
        "$many_requests" "$many_ms" "$ratio"
    results+=("$one_requests $one_ms $many_requests $many_ms $ratio")
done
printf '%s\n' "${results[@]}" | /usr/bin/python3 -c "
import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
m = [statistics.median(c) for c in zip(*rows)]
print('%-8s %14.1f %14.2f %16.1f %16.2f %8.3f' % ('median', *m))"
