#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (Release, stripped) for one Qt major and checks
# them: lists their contents, runs lintian (errors fail, see
# cmake/debian/runtime/lintian-overrides.in for the accepted tags), and builds and runs
# a consumer against the unpacked development package.
#
#   scripts/package.sh                  Qt 6: library, -dev and os350-host
#   OS350_QT_MAJOR=5 scripts/package.sh Qt 5: library and -dev
#
# The packages are left in $OS350_BUILD_DIR (default build-package-qtN).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build-package-qt$qt_major}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major") dpkg-dev file lintian

rm -rf "$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DOS350_QT_MAJOR="$qt_major" -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF \
    -DOS350_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" >/dev/null
(cd "$build_dir" && cpack -G DEB >/dev/null)

shopt -s nullglob
debs=("$build_dir"/*.deb)
expected=2
[ "$qt_major" = 6 ] && expected=3
if [ ${#debs[@]} -ne $expected ]; then
    echo "expected $expected packages, found ${#debs[@]}: ${debs[*]}" >&2
    exit 1
fi

for deb in "${debs[@]}"; do
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Depends
    dpkg-deb -c "$deb" | awk '{print $1, $3, $6, $7, $8}'
done

# Errors fail; warnings and notes are shown. Accepted tags are overridden in
# the packages themselves (/usr/share/lintian/overrides/).
echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"

# The development package, unpacked with the library into a scratch root,
# must build and run a consumer by itself.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root"
done
echo "== consumer built against the unpacked development package"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake -S tests/consumers -B "$root/build" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DOS350_QT_MAJOR="$qt_major" >/dev/null
cmake --build "$root/build" >/dev/null
LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$root/build/consumer_find_package"
echo "== example host built against the unpacked development package"
cmake -S "$root/usr/share/doc/libostrel-os350-qt$qt_major-dev/examples" -B "$root/example" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DOS350_QT_MAJOR="$qt_major" >/dev/null
cmake --build "$root/example" >/dev/null
if [ "$qt_major" = 6 ]; then
    echo "== os350-host from its package"
    "$root/usr/bin/os350-host" --version
fi
echo "packages for Qt $qt_major: ok"
