#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What --capture costs the line: os350-host's cycle time with and without a
# capture, over a socat pseudo-terminal pair at 115200 baud to a libmodbus
# RTU server, one read of 10 registers a cycle; and the capture's dropped
# packets, which must stay 0 there.
#
#   bench/capture.sh [CYCLES]        (default 5000 per run, 3 rounds)
#
# Each round runs the host twice against the same server, alternating which
# goes first: without --capture and with --capture FILE (a file on the
# build's disk, OS350_CAPTURE_DIR for another folder). Per run: the median
# and mean cycle time in ms (from the cycle events, the first left out), the
# processor time of all the host's threads in µs per cycle, and with the
# capture the packets written and dropped (from the summary). The last row
# gives the medians of the rounds. OS350_HOST_UNDER_TEST=PATH measures
# another os350-host build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/station_line_setup.sh

cycles=${1:-5000}
os350_bench_build
capture_dir=${OS350_CAPTURE_DIR:-$build_dir}
capture=$capture_dir/bench-capture.pcap
cleanup_files+=("$capture")
os350_bench_line
printf 'name, area, address, count\nr, 7, 1, 10\n' >"$tmp/variables.csv"

# Runs the host for $cycles cycles with the extra arguments given: a JSON
# list of the median and mean cycle time in ms, the processor time in µs per
# cycle, and the capture's packets and dropped packets (-1 without one).
run_host() {
    /usr/bin/python3 - "$cycles" "$host" "$tmp/variables.csv" --serial "$tmp/host" --baud 115200 \
        --parity none --json "$@" <<'PY'
import json, os, statistics, subprocess, sys
cycles, command = sys.argv[1], sys.argv[2:]
p = subprocess.Popen(command + ["--cycles", cycles], stdout=subprocess.PIPE, text=True)
events = [json.loads(line) for line in p.stdout if line.startswith("{")]
ms = [e["ms"] for e in events if e.get("event") == "cycle"][1:] or [0]
summary = [e for e in events if e.get("event") == "summary"][-1]
_, status, usage = os.wait4(p.pid, 0)
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit("os350-host failed")
cpu = (usage.ru_utime + usage.ru_stime) * 1e6 / int(cycles)
c = summary.get("capture", {"packets": -1, "dropped": -1})
print(json.dumps([statistics.median(ms), statistics.mean(ms), cpu, c["packets"], c["dropped"]]))
PY
}

show() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[2])]
f = [statistics.median(column) for column in zip(*rows)]
print("%-7s" % sys.argv[1] + ("%.3f (%.3f)" % (f[0], f[1])).ljust(18) + ("%.1f" % f[2]).ljust(10) +
      ("%.3f (%.3f)" % (f[5], f[6])).ljust(18) + ("%.1f" % f[7]).ljust(10) +
      ("%+.3f" % (f[5] - f[0])).ljust(12) + ("%d" % f[8]).ljust(10) + "%d" % f[9])
PY
}

echo "cycle times in ms, median (mean); processor time in µs per cycle"
echo "round  without capture   cpu       with capture      cpu       difference  packets   dropped"
for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
        without=$(run_host)
        with=$(run_host --capture "$capture")
    else
        with=$(run_host --capture "$capture")
        without=$(run_host)
    fi
    /usr/bin/python3 -c "import json; print(json.dumps($without + $with))" >>"$tmp/rounds"
    show "$round" <(tail -n 1 "$tmp/rounds")
done
show median "$tmp/rounds"
