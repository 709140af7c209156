#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The host's own time per exchange against a plain libmodbus client loop, over
# a socat pseudo-terminal pair to a libmodbus RTU server, 10-register reads.
#
#   bench/host_latency.sh [POLLS]        (default 5000 per run, 3 rounds)
#
# Each round runs, against the same server: the plain client loop (no pause
# between polls), the same loop sleeping the 1.75 ms inter-frame silence
# between polls (its time per poll leaves the pauses out), and os350-host
# --cycles POLLS --json on one variable of 10 registers. The host's own time
# per exchange is its cycle time (one request per cycle, from the cycle
# events) minus the nominal 1.75 ms silence: oversleeping counts as the
# host's time. Medians are
# compared (the host's cycle, the loop's poll), and means are shown beside
# them; on a shared machine the medians are the steadier figure.
# OS350_HOST_UNDER_TEST=PATH measures another os350-host build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

polls=${1:-5000}
rounds=${OS350_ROUNDS:-3}
build_dir=${OS350_BUILD_DIR:-build-latency}
qt_major=${OS350_QT_MAJOR:-6}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major") socat python3
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOS350_QT_MAJOR="$qt_major" \
    -DOS350_BUILD_TESTS=ON -DOS350_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-host ostrel_os350 \
    os350_peer_modbus_rtu_server os350_modbus_poll_loop >/dev/null
host=${OS350_HOST_UNDER_TEST:-$build_dir/host/os350-host}
server=$build_dir/tests/e2e/os350_peer_modbus_rtu_server
client=$build_dir/tests/e2e/os350_modbus_poll_loop

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

socat "pty,raw,echo=0,link=$tmp/station" "pty,raw,echo=0,link=$tmp/host" &
pids+=($!)
for _ in $(seq 100); do [ -e "$tmp/station" ] && [ -e "$tmp/host" ] && break; sleep 0.05; done
"$server" "$tmp/station" --parity N >"$tmp/server.out" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$tmp/server.out" 2>/dev/null && break; sleep 0.05; done
printf 'name, area, address, count\nr, 7, 1, 10\n' >"$tmp/variables.csv"

json() { /usr/bin/python3 -c "import json,sys; d=json.loads(sys.stdin.readlines()[-1]); print($1)"; }

echo "times in ms, median (mean)"
echo "round  plain loop      loop with pauses  host cycle      host own        own / plain"
for round in $(seq "$rounds"); do
    plain=$("$client" "$tmp/host" "$polls" --parity N |
        json '"%f,%f" % (d["medianUs"]/1000, d["usPerPoll"]/1000)')
    paused=$("$client" "$tmp/host" "$polls" --parity N --pause-us 1750 |
        json '"%f,%f" % (d["medianUs"]/1000, d["usPerPoll"]/1000)')
    # The cycle events carry each cycle's time; the first one is left out
    # (it includes the start).
    cycle=$("$host" "$tmp/variables.csv" --serial "$tmp/host" --parity none --cycles "$polls" \
        --json | /usr/bin/python3 -c "
import json, statistics, sys
ms = [e['ms'] for e in map(json.loads, sys.stdin) if e.get('event') == 'cycle'][1:]
print('%f,%f' % (statistics.median(ms), statistics.mean(ms)))")
    /usr/bin/python3 -c "
(pm, pa), (qm, qa), (cm, ca) = ($plain), ($paused), ($cycle)
fmt = lambda m, a: ('%.3f (%.3f)' % (m, a)).ljust(16)
own = (cm - 1.75, ca - 1.75)
print('%5d  %s%s  %s%s%.2fx' % ($round, fmt(pm, pa), fmt(qm, qa), fmt(cm, ca), fmt(*own), own[0] / pm))"
done
