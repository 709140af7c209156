#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The host's own time per exchange against a plain libmodbus client loop, over
# a socat pseudo-terminal pair at 115200 baud to a libmodbus RTU server,
# 10-register reads.
#
#   bench/host_latency.sh [POLLS]        (default 5000 per run, 3 rounds)
#
# Each round runs, against the same server: the plain client loop (no pause
# between polls), the same loop sleeping the 1.75 ms inter-frame silence
# before each poll, and os350-host --cycles POLLS --json on one variable of
# 10 registers. The last row gives the medians of the rounds' figures.
#
# * time, medians compared with medians: the host's cycle (one request per
#   cycle, from its cycle events) against the paused loop's cycle (its pause
#   and its poll), and the host's own time per exchange (its cycle minus the
#   nominal 1.75 ms silence: oversleeping counts as the host's) against the
#   plain loop's poll;
# * processor time per exchange (user and system, a run's total over its
#   exchanges): the host's, from the difference between a run of POLLS
#   cycles and one of POLLS/10 (so that loading the library and starting up
#   cancel out), against the paused loop's per poll; with --json (a line per
#   cycle, which the loop does not write) and with --quiet (no output per
#   cycle).
#
# Means are shown beside the medians of the times; on a shared machine the
# medians are the steadier figure. OS350_HOST_UNDER_TEST=PATH measures
# another os350-host build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/station_line_setup.sh

polls=${1:-5000}
os350_bench_build os350_modbus_poll_loop
client=$build_dir/tests/e2e/os350_modbus_poll_loop
os350_bench_line
printf 'name, area, address, count\nr, 7, 1, 10\n' >"$tmp/variables.csv"

json() { /usr/bin/python3 -c "import json,sys; d=json.loads(sys.stdin.readlines()[-1]); print($1)"; }

# Runs the host for $1 cycles with the output option $2 (--json or --quiet):
# the median and mean cycle time in ms (the first cycle, which includes the
# start, left out; 0 without cycle events) and its processor time in ms,
# user and system, of all its threads.
run_host() {
    /usr/bin/python3 - "$1" "$host" "$tmp/variables.csv" --serial "$tmp/host" --baud 115200 \
        --parity none "$2" <<'PY'
import json, os, statistics, subprocess, sys
cycles, command = sys.argv[1], sys.argv[2:]
p = subprocess.Popen(command + ["--cycles", cycles], stdout=subprocess.PIPE, text=True)
events = (json.loads(line) for line in p.stdout if line.startswith("{"))
ms = [e["ms"] for e in events if e.get("event") == "cycle"][1:] or [0]
_, status, usage = os.wait4(p.pid, 0)
p.returncode = os.waitstatus_to_exitcode(status)
cpu = (usage.ru_utime + usage.ru_stime) * 1000
print("%f,%f,%f" % (statistics.median(ms), statistics.mean(ms), cpu))
PY
}

# Prints rows of figures (JSON lists, one per line of the file $2) as one row
# of the table labelled $1: their medians, column by column.
show() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[2])]
f = [statistics.median(column) for column in zip(*rows)]
pair = lambda m, a: ("%.3f (%.3f)" % (m, a)).ljust(16)
print("%-7s" % sys.argv[1] + "".join(pair(f[i], f[i + 1]) for i in range(0, 10, 2)) +
      ("%.2fx" % f[10]).ljust(11) + ("%.3fx" % f[11]).ljust(14) + ("%.1f" % f[12]).ljust(12) +
      ("%.1f" % f[13]).ljust(10) + ("%.2fx" % f[14]).ljust(12) + ("%.1f" % f[15]).ljust(11) +
      "%.2fx" % f[16])
PY
}

echo "times in ms, median (mean); processor time in µs per exchange"
echo "round  plain loop      paused loop     paused cycle    host cycle      host own        own/plain  cycle/paused  cpu paused  cpu json  json/paused cpu quiet  quiet/paused"
for round in $(seq "$rounds"); do
    plain=$("$client" "$tmp/host" "$polls" --baud 115200 --parity N |
        json '"%f,%f" % (d["medianUs"]/1000, d["usPerPoll"]/1000)')
    paused=$("$client" "$tmp/host" "$polls" --baud 115200 --parity N --pause-us 1750 |
        json '"%f,%f,%f,%f,%f" % (d["medianUs"]/1000, d["usPerPoll"]/1000, d["cycleMedianUs"]/1000, d["cycleUs"]/1000, d["cpuUsPerPoll"])')
    cycle=$(run_host "$polls" --json)
    short=$(run_host $((polls / 10)) --json)
    quiet=$(run_host "$polls" --quiet)
    quiet_short=$(run_host $((polls / 10)) --quiet)
    /usr/bin/python3 -c "
import json
(pm, pa), (qm, qa, qcm, qca, qcpu), (cm, ca, cpu), (_, _, cpu0) = ($plain), ($paused), ($cycle), ($short)
(_, _, qu), (_, _, qu0) = ($quiet), ($quiet_short)
per = lambda long, short: (long - short) * 1000 / ($polls - $polls // 10)
hcpu, hquiet = per(cpu, cpu0), per(qu, qu0)
print(json.dumps([pm, pa, qm, qa, qcm, qca, cm, ca, cm - 1.75, ca - 1.75, (cm - 1.75) / pm,
                  cm / qcm, qcpu, hcpu, hcpu / qcpu, hquiet, hquiet / qcpu]))" >>"$tmp/rounds"
    show "$round" <(tail -n 1 "$tmp/rounds")
done
show median "$tmp/rounds"
