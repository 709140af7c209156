# SPDX-License-Identifier: MIT
# Sourced by the benchmarks that run os350-host on a large variable file:
# installs what they need, builds the host optimised and writes the file.
#
#   os350_bench_host                       builds; sets build_dir
#   os350_bench_variables LINES PATH [EXTRA]
#       LINES variables inside the single-station cache (one word of areas
#       5 to 9 each), then the line EXTRA if given.

source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build-bench}

os350_bench_host() {
    # shellcheck disable=SC2046
    os350_require $(os350_build_packages "$qt_major") python3 time
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOS350_QT_MAJOR="$qt_major" \
        -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build_dir" -j "$(os350_jobs)" --target os350-host ostrel_os350 >/dev/null
}

os350_bench_variables() {
    /usr/bin/python3 - "$1" "$2" "${3:-}" <<'PY'
import sys
count, path, extra = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(path, "w") as f:
    f.write("name, area, address, count\n")
    for i in range(count):
        f.write("var%d, %d, %d, 1\n" % (i, 5 + i % 5, i % 32 + 1))
    if extra:
        f.write(extra + "\n")
PY
}
