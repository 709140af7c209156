#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Qt 5 and the Qt 6 builds of the library into one temporary
# prefix (checking that they share no file), then builds and runs outside
# the project, for each Qt major:
#   - a consumer found through the CMake package (find_package),
#   - one built by a plain compiler line from the pkg-config module,
#   - one that loads the library at run time (dlopen) and resolves the
#     entry points by name,
#   - the snippet of docs/integrating.md that fills in ComInfo,
#   - the installed example host, also run over a pseudo-terminal against a
#     libmodbus station,
# each driving a few exchanges with canned replies and checking the cache.
# Last, the installed os350-host (Qt 6) must refuse the Qt 5 library.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

# shellcheck disable=SC2046
os350_require $(os350_build_packages 5) $(os350_build_packages 6) socat

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
src=$(pwd)

for qt in 6 5; do
    build=${OS350_BUILD_DIR:-build-consumers}-qt$qt
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOS350_QT_MAJOR="$qt" \
        -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF -DOS350_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build "$build" -j "$(os350_jobs)" >/dev/null
    # Each build alone first, to compare what they install.
    DESTDIR=$work/alone-qt$qt cmake --install "$build" --prefix /p >/dev/null
    (cd "$work/alone-qt$qt" && find . ! -type d | sort) >"$work/files-qt$qt"
    cmake --install "$build" --prefix "$prefix" >/dev/null
done
shared=$(comm -12 "$work/files-qt5" "$work/files-qt6")
if [ -n "$shared" ]; then
    echo "the Qt 5 and Qt 6 installations share files:" >&2
    echo "$shared" >&2
    exit 1
fi
echo "Qt 5 and Qt 6 installed side by side: $(wc -l <"$work/files-qt5") + $(wc -l <"$work/files-qt6") files, none shared"

# The guide's ComInfo snippet, exactly as the guide shows it.
awk '/<!-- compiled by scripts\/test-consumers.sh -->/ {on=1; next}
     on && /^```cpp/ {copy=1; next}
     copy && /^```/ {exit}
     copy {print}' docs/integrating.md >"$work/guide_snippet.cpp"
if [ ! -s "$work/guide_snippet.cpp" ]; then
    echo "no snippet found in docs/integrating.md" >&2
    exit 1
fi

libdir=$(cd "$prefix" && ls -d lib*/ | head -n1)
libdir=$prefix/${libdir%/}
export PKG_CONFIG_PATH=$libdir/pkgconfig
cd "$work"
for qt in 5 6; do
    pkg=ostrel_os350-qt$qt
    echo "== Qt $qt: $(pkg-config --modversion "$pkg") from $(pkg-config --variable=pcfiledir "$pkg")"

    cmake -S "$src/tests/consumers" -B "cmake-qt$qt" -DCMAKE_PREFIX_PATH="$prefix" \
        -DOS350_QT_MAJOR="$qt" >/dev/null
    cmake --build "cmake-qt$qt" >/dev/null
    "./cmake-qt$qt/consumer_find_package"

    # shellcheck disable=SC2046
    g++ -std=c++17 -fPIC -Wall -Wextra -Werror -DCONSUMER_NAME='"pkg-config"' \
        "$src/tests/consumers/consumer_linked.cpp" -o "pkgconfig-qt$qt" \
        $(pkg-config --cflags --libs "$pkg") -Wl,-rpath,"$libdir"
    "./pkgconfig-qt$qt"

    # Headers only: the library is loaded by path at run time.
    # shellcheck disable=SC2046
    g++ -std=c++17 -fPIC -Wall -Wextra -Werror "$src/tests/consumers/consumer_dlopen.cpp" \
        -o "dlopen-qt$qt" $(pkg-config --cflags "$pkg") $(pkg-config --libs "Qt${qt}Core") -ldl
    "./dlopen-qt$qt" "$libdir/libostrel_os350-qt$qt.so.0.1"

    # shellcheck disable=SC2046
    g++ -std=c++17 -fPIC -Wall -Wextra -Werror guide_snippet.cpp -o "snippet-qt$qt" \
        $(pkg-config --cflags --libs "$pkg") -Wl,-rpath,"$libdir"
    "./snippet-qt$qt"

    cmake -S "$prefix/share/doc/libostrel-os350-qt$qt-dev/examples" -B "example-qt$qt" \
        -DCMAKE_PREFIX_PATH="$prefix" -DOS350_QT_MAJOR="$qt" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
    cmake --build "example-qt$qt" >/dev/null
    status=0
    "./example-qt$qt/serial_host" /nonexistent/port </dev/null >/dev/null 2>&1 || status=$?
    [ "$status" = 1 ] || { echo "example host: exit $status without a port, expected 1" >&2; exit 1; }
done

# The example host over a serial line: a pseudo-terminal pair (socat) with a
# libmodbus station on the other end, new for each run (socat ends when the
# host closes its side). The host must show the station's values and, after
# the write typed on its standard input, the written one.
gcc -std=c11 -Wall -Wextra -Werror "$src/tests/consumers/rtu_station.c" -o rtu_station \
    $(pkg-config --cflags --libs libmodbus)
for qt in 5 6; do
    rm -f "$work/plc" "$work/line"
    socat pty,raw,echo=0,link="$work/plc" pty,raw,echo=0,link="$work/line" 2>socat.log &
    pids+=($!)
    for _ in $(seq 50); do [ -e "$work/line" ] && [ -e "$work/plc" ] && break; sleep 0.1; done
    ./rtu_station "$work/plc" 2>station.log &
    pids+=($!)
    status=0
    { sleep 3; echo "3=1234"; sleep 3; echo q; } |
        timeout 60 "./example-qt$qt/serial_host" "$work/line" 19200 >example.txt || status=$?
    kill "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
    wait "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
    if [ "$status" != 0 ] || ! grep -q "registers: 101 102 103 104 105 106 107 108 109 110  coils: 1010101010101010" example.txt ||
        ! grep -q "registers: 101 102 1234 104 " example.txt; then
        echo "example host for Qt $qt (exit $status) did not show the station's values" >&2
        cat example.txt station.log socat.log >&2
        exit 1
    fi
    echo "example host for Qt $qt: polled a station over a serial line and wrote a register"
done

echo "== os350-host (Qt 6) and the Qt 5 library"
"$prefix/bin/os350-host" --version | tee version.txt
grep -qx "library: $libdir/libostrel_os350-qt6.so.0.1" version.txt
grep -q "^library version: 0.1.0 (Qt 6\." version.txt
status=0
"$prefix/bin/os350-host" --version --library "$libdir/libostrel_os350-qt5.so.0.1" >version.txt || status=$?
grep -q "^library version: 0.1.0 (Qt 5\." version.txt && [ "$status" = 1 ] ||
    { echo "os350-host --version of the Qt 5 library: exit $status" >&2; cat version.txt >&2; exit 1; }
status=0
"$prefix/bin/os350-host" "$src/examples/variables.csv" --cycles 1 \
    --library "$libdir/libostrel_os350-qt5.so.0.1" >out.txt 2>err.txt || status=$?
if [ "$status" != 1 ] || ! grep -q "is built for Qt 5, but this os350-host uses Qt 6" err.txt; then
    echo "os350-host took the Qt 5 library: exit $status" >&2
    cat out.txt err.txt >&2
    exit 1
fi
cat err.txt
"$prefix/bin/os350-host" "$src/examples/variables.csv" --cycles 1 >/dev/null
echo "consumers: 2 Qt majors x 5 consumers passed"
