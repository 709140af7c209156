#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Windows example host under wine against a libmodbus RTU station on
# a pseudo-terminal and checks what it did, not only how it ended:
#
#   scripts/check-windows-serial.sh path/to/windows_serial_host.exe
#
# For each run a socat pseudo-terminal pair joins the two: the station (the libmodbus
# server of tests/peers, station 5, 19200 baud, even parity) on one end, a
# wine COM port mapped to the other. The host must print the station's
# initial pattern for every cycle and for the one-off read, and the station's
# log must show the write with its values. Then three runs that must fail
# with a clear message: a station that does not answer, no driver DLL beside
# the program, a DLL without the driver's entry points (whose file version
# from its version resource must be printed first).
#
# The wine environment is the caller's (WINEPREFIX, WINEARCH, WINEDEBUG,
# WINEDLLOVERRIDES, WINEPATH, a running wineserver); the prefix must exist.
# Nothing is added to WINEPATH: the program and the DLLs beside it must be
# enough, with what the caller's WINEPATH gives.
#
# OS350_PEER_LIBMODBUS_SERVER: a built tests/peers/modbus_rtu_server.c to use
# instead of compiling it here.
set -euo pipefail

if [ $# -ne 1 ] || [ "$1" = --help ]; then
    echo "usage: $0 path/to/windows_serial_host.exe" >&2
    exit 2
fi
exe=$(realpath -e -- "$1") || { echo "no such program: $1" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/require.sh"
os350_require socat libmodbus-dev pkg-config gcc gcc-mingw-w64-i686-posix \
    binutils-mingw-w64-i686 python3 wine

prefix=${WINEPREFIX:-$HOME/.wine}
dosdevices="$prefix/dosdevices"
if [ ! -d "$dosdevices" ]; then
    echo "no wine prefix at $prefix (no dosdevices folder): run wineboot first" >&2
    exit 1
fi

station=5
work=$(mktemp -d)
socat_pid=
server_pid=
com_link=
line=0

# Ends the line of the last start_line: socat first, for the station ends
# when its device goes away (it waits for requests through signals).
stop_line() {
    local pid
    for pid in $socat_pid $server_pid; do
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    socat_pid=
    server_pid=
    # The COM port only if it is still the one made here.
    if [ -n "$com_link" ] && [ -L "$com_link" ] &&
        [ "$(readlink "$com_link")" = "$work/line$line/host-end" ]; then
        rm -f "$com_link"
    fi
    com_link=
}
host_pid=
cleanup() {
    if [ -n "$host_pid" ]; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    stop_line
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

server=${OS350_PEER_LIBMODBUS_SERVER:-}
if [ -z "$server" ]; then
    server="$work/modbus_rtu_server"
    # shellcheck disable=SC2046
    cc -O2 -o "$server" "$root/tests/peers/modbus_rtu_server.c" \
        $(pkg-config --cflags --libs libmodbus)
fi

# A new line for every run of the host: a socat pseudo-terminal pair, the
# station on one end and a free wine COM port (set in $port) on the other.
# A pseudo-terminal cannot be reused: Linux ptys keep no parity setting, and
# a second SetCommState with the same parity finds nothing else to change,
# which the kernel refuses (EINVAL, wine's ERROR_INVALID_PARAMETER).
start_line() {
    line=$((line + 1))
    local dir="$work/line$line"
    mkdir "$dir"
    # Emptied here, before the station starts, so that the wait below
    # cannot see the previous station's "ready".
    : >"$work/writes.jsonl"
    : >"$work/server.out"
    socat pty,raw,echo=0,link="$dir/host-end" pty,raw,echo=0,link="$dir/station-end" \
        2>"$dir/socat.err" &
    socat_pid=$!
    for _ in $(seq 100); do
        [ -L "$dir/host-end" ] && [ -L "$dir/station-end" ] && break
        kill -0 "$socat_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ ! -L "$dir/host-end" ] || [ ! -L "$dir/station-end" ]; then
        echo "socat made no pseudo-terminal pair:" >&2
        cat "$dir/socat.err" >&2
        exit 1
    fi

    "$server" "$dir/station-end" --station "$station" --baud 19200 --parity E \
        --log "$work/writes.jsonl" >"$work/server.out" 2>&1 &
    server_pid=$!
    for _ in $(seq 200); do
        grep -qx ready "$work/server.out" 2>/dev/null && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    if ! grep -qx ready "$work/server.out"; then
        echo "the libmodbus station did not start:" >&2
        cat "$work/server.out" >&2
        exit 1
    fi

    # The first COM number without a device in the prefix; ln fails when
    # another run took it meanwhile, and the next is tried.
    port=
    local n
    for n in $(seq 1 256); do
        [ -e "$dosdevices/com$n" ] || [ -L "$dosdevices/com$n" ] && continue
        if ln -s "$dir/host-end" "$dosdevices/com$n" 2>/dev/null; then
            port=COM$n
            com_link="$dosdevices/com$n"
            break
        fi
    done
    if [ -z "$port" ]; then
        echo "no free COM port in $dosdevices" >&2
        exit 1
    fi
}

# Runs the host with the arguments given; its output in $work/$name.out and
# .err, its exit code in $work/$name.rc.
run_host() {
    local name=$1 program=$2
    shift 2
    local rc=0
    # In the background, so that a SIGTERM or Ctrl-C is handled at once.
    timeout 120 wine "$program" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    host_pid=$!
    wait "$host_pid" || rc=$?
    host_pid=
    # Windows line ends
    sed -i 's/\r$//' "$work/$name.out" "$work/$name.err"
    echo "$rc" >"$work/$name.rc"
}

show() {
    local f
    for f in "$@"; do
        echo "--- $(basename "$f"):" >&2
        if [ -s "$f" ]; then cat "$f" >&2; else echo "(empty)" >&2; fi
    done
}

# --- the run that must succeed ---------------------------------------------------

start_line
run_host good "$exe" "$port" --baud 19200 --parity E --station "$station" --cycles 3 \
    --write 20=4660,43981
if ! /usr/bin/python3 - "$work" "$station" <<'PY'; then
import json
import re
import sys

work, station = sys.argv[1], int(sys.argv[2])
out = open(f"{work}/good.out").read()
rc = int(open(f"{work}/good.rc").read())
problems = []
if rc != 0:
    problems.append(f"exit code {rc}, not 0")

# The station's initial pattern: holding register at 0-based address a holds
# (station * 4096 + a) mod 65536, coil a is on when a + station is a
# multiple of 3.
registers = [(station * 4096 + a) % 65536 for a in range(10)]
coils = "".join("1" if (a + station) % 3 == 0 else "0" for a in range(16))
once = [(station * 4096 + a) % 65536 for a in range(100, 104)]

cycles = re.findall(r"^cycle (\d+)  registers: ([\d ]+)  coils: ([01]+)$", out, re.M)
if [int(c[0]) for c in cycles] != [1, 2, 3]:
    problems.append(f"cycles printed: {[c[0] for c in cycles]}, not 1, 2, 3")
for number, values, bits in cycles:
    if [int(v) for v in values.split()] != registers:
        problems.append(f"cycle {number}: registers {values}, not {registers}")
    if bits != coils:
        problems.append(f"cycle {number}: coils {bits}, not {coils}")
if f"write of registers 20..21 at station {station}: done (result 1)" not in out:
    problems.append("no completed write printed")
m = re.search(r"^one-off read 2/1: done  registers 101\.\.104: ([\d ]+)$", out, re.M)
if not m:
    problems.append("no successful one-off read printed by the callback")
elif [int(v) for v in m.group(1).split()] != once:
    problems.append(f"one-off read: {m.group(1)}, not {once}")
if not re.search(r"^driver .*: (file version \d+\.\d+\.\d+\.\d+|no version resource)$", out, re.M):
    problems.append("no line about the driver's version resource")
if "all done: 3 cycles" not in out:
    problems.append("no final line")

# Exactly the one write, as function 16 at 0-based address 19.
try:
    writes = [json.loads(line) for line in open(f"{work}/writes.jsonl") if line.strip()]
except FileNotFoundError:
    writes = []
expected = {"station": station, "function": 16, "address": 19, "values": [4660, 43981]}
if writes != [expected]:
    problems.append(f"the station's log of writes: {writes}, not [{expected}]")

if problems:
    print("the Windows example host on a COM port:", *problems, sep="\n    ", file=sys.stderr)
    sys.exit(1)
PY
    show "$work/good.out" "$work/good.err" "$work/server.out" "$work/writes.jsonl"
    exit 1
fi
echo "windows_serial_host on $port: 3 cycles of the station's values, the write in its log," \
    "the one-off read's callback"

# --- runs that must fail -----------------------------------------------------------

# Checks that run $1 ended with exit code 1 and said $2 (a regular
# expression) on its error output.
expect_failure() {
    local name=$1 pattern=$2 what=$3
    local rc
    rc=$(cat "$work/$name.rc")
    if [ "$rc" != 1 ] || ! grep -Eq "$pattern" "$work/$name.err"; then
        echo "$what: exit code $rc (not 1), or no message matching '$pattern'" >&2
        show "$work/$name.out" "$work/$name.err" "$work/server.out"
        exit 1
    fi
}

# Nobody answers for station 6: every exchange gives up, and nothing is
# written.
stop_line
start_line
run_host silent "$exe" "$port" --station 6 --cycles 1 --timeout 200
expect_failure silent "^FAILED: .*the write failed with result [0-9]+.*the one-off read failed" \
    "a station that does not answer"
if [ -s "$work/writes.jsonl" ]; then
    echo "a station that does not answer: the log has writes" >&2
    show "$work/writes.jsonl"
    exit 1
fi
stop_line

# The program alone in a folder, with the other DLLs that were beside it but
# not the driver.
mkdir "$work/alone"
cp "$exe" "$work/alone/"
for dll in "$(dirname "$exe")"/*.dll; do
    [ -e "$dll" ] || continue
    case "$(basename "$dll")" in
    ostrel_os350*) ;;
    *) cp "$dll" "$work/alone/" ;;
    esac
done
# It stops before it opens a port.
run_host no-driver "$work/alone/$(basename "$exe")" COM1
expect_failure no-driver "cannot load the driver" "no driver DLL beside the program"

# A DLL of the driver's name with only its first entry point, and a version
# resource: the program says its file version before it looks for the entry
# points.
dll_name=ostrel_os350-qt5.dll
for dll in "$(dirname "$exe")"/ostrel_os350*.dll; do
    [ -e "$dll" ] && dll_name=$(basename "$dll")
done
cat >"$work/stub.c" <<'C'
__declspec(dllexport) void *SetComInfo(void *info) { return info; }
C
cat >"$work/stub.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 7,6,5,4
PRODUCTVERSION 7,6,5,4
BEGIN
END
RC
i686-w64-mingw32-windres "$work/stub.rc" -O coff -o "$work/stub.res"
i686-w64-mingw32-gcc-posix -shared -o "$work/alone/$dll_name" "$work/stub.c" "$work/stub.res"
run_host stub "$work/alone/$(basename "$exe")" COM1
expect_failure stub "has no entry point RegistCallBackFuncIntf" \
    "a DLL without the driver's entry points"
if ! grep -q "^driver .*: file version 7\.6\.5\.4\$" "$work/stub.out"; then
    echo "a DLL with a version resource: its file version 7.6.5.4 not printed" >&2
    show "$work/stub.out" "$work/stub.err"
    exit 1
fi
echo "windows_serial_host: a silent station, no driver and a DLL without its entry points" \
    "each end with exit code 1 and a message; a DLL's file version read"
