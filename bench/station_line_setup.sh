# SPDX-License-Identifier: MIT
# Sourced by the benchmarks that run os350-host against a libmodbus RTU
# server over a socat pseudo-terminal pair at 115200 baud: installs what
# they need, builds the host optimised with the server, and starts the line.
#
#   os350_bench_build [TARGET...]   builds os350-host, the library, the server
#                                   and the extra targets; sets host, server
#   os350_bench_line                starts socat and the server (parity N);
#                                   the host's end is $tmp/host
# Everything started is ended on exit, $tmp and the files listed in
# cleanup_files removed.

source scripts/require.sh

rounds=${OS350_ROUNDS:-3}
build_dir=${OS350_BUILD_DIR:-build-latency}
qt_major=${OS350_QT_MAJOR:-6}

os350_bench_build() {
    # shellcheck disable=SC2046
    os350_require $(os350_build_packages "$qt_major") socat python3
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOS350_QT_MAJOR="$qt_major" \
        -DOS350_BUILD_TESTS=ON -DOS350_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-host ostrel_os350 \
        os350_peer_modbus_rtu_server "$@" >/dev/null
    host=${OS350_HOST_UNDER_TEST:-$build_dir/host/os350-host}
    server=$build_dir/tests/e2e/os350_peer_modbus_rtu_server
}

tmp=$(mktemp -d)
pids=()
cleanup_files=()
os350_bench_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
    [ ${#cleanup_files[@]} -eq 0 ] || rm -f "${cleanup_files[@]}"
}
trap os350_bench_cleanup EXIT

os350_bench_line() {
    socat "pty,raw,echo=0,link=$tmp/station" "pty,raw,echo=0,link=$tmp/host" &
    pids+=($!)
    for _ in $(seq 100); do [ -e "$tmp/station" ] && [ -e "$tmp/host" ] && break; sleep 0.05; done
    [ -e "$tmp/host" ] || { echo "socat made no pseudo-terminal pair" >&2; exit 1; }
    "$server" "$tmp/station" --baud 115200 --parity N >"$tmp/server.out" &
    pids+=($!)
    for _ in $(seq 100); do grep -q ready "$tmp/server.out" 2>/dev/null && break; sleep 0.05; done
    grep -q ready "$tmp/server.out" || {
        echo "the libmodbus station did not start:" >&2
        cat "$tmp/server.out" >&2
        exit 1
    }
}
