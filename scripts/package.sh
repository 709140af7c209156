#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (Release, stripped, with Debian's hardening
# flags) for one Qt major and checks them:
#   - each package's fields: its own synopsis, Multi-Arch: same for the
#     library and the development files, the library's symbols file (the
#     exact symbols the library exports) and shlibs for its SONAME;
#   - lintian --pedantic -I: no tag but the overrides the packages carry
#     (cmake/debian/*/lintian-overrides.in, each with its reason);
#   - the documentation: copyright, changelog.gz (CHANGELOG.md) and
#     changelog.Debian.gz everywhere, README.md and docs/ beside the
#     development files and the host, the host's manual pages with their
#     sections;
#   - the host's systemd unit with systemd-analyze verify (against the
#     unpacked packages) and its systemd-analyze security exposure;
#   - a consumer and the example host built against the unpacked development
#     package, and the packaged os350-host run on its own.
#
#   scripts/package.sh                  Qt 6: library, -dev and os350-host
#   OS350_QT_MAJOR=5 scripts/package.sh Qt 5: library and -dev
#
# The packages are left in $OS350_BUILD_DIR (default build-package-qtN).
# OS350_PACKAGE_MAINTAINER sets the Maintainer field.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

qt_major=${OS350_QT_MAJOR:-6}
build_dir=${OS350_BUILD_DIR:-build-package-qt$qt_major}

# shellcheck disable=SC2046
os350_require $(os350_build_packages "$qt_major") dpkg-dev file lintian systemd man-db

fail() {
    echo "package check: $*" >&2
    exit 1
}

# Debian's build flags with every hardening feature (bindnow, relro, PIE,
# fortify, stack protector); the preprocessor's go with the compiler's,
# since CMake reads no CPPFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
unset DEB_BUILD_MAINT_OPTIONS

maintainer=()
if [ -n "${OS350_PACKAGE_MAINTAINER:-}" ]; then
    maintainer=(-DOS350_PACKAGE_MAINTAINER="$OS350_PACKAGE_MAINTAINER")
fi
systemd=OFF
[ "$qt_major" = 6 ] && systemd=ON
rm -rf "$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DOS350_QT_MAJOR="$qt_major" -DOS350_BUILD_TESTS=OFF -DOS350_BUILD_EXAMPLES=OFF \
    -DOS350_WARNINGS_AS_ERRORS=ON -DOS350_SYSTEMD="$systemd" \
    -DCMAKE_STRIP="$PWD/cmake/debian/strip" "${maintainer[@]}" >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" >/dev/null
(cd "$build_dir" && cpack -G DEB >/dev/null)

shopt -s nullglob
debs=("$build_dir"/*.deb)
expected=2
[ "$qt_major" = 6 ] && expected=3
if [ ${#debs[@]} -ne $expected ]; then
    fail "expected $expected packages, found ${#debs[@]}: ${debs[*]}"
fi

for deb in "${debs[@]}"; do
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Multi-Arch Depends
    dpkg-deb -c "$deb" | awk '{print $1, $3, $6, $7, $8}'
done

field() { dpkg-deb -f "$1" "$2"; }
deb_of() {
    local d
    for d in "${debs[@]}"; do
        [ "$(field "$d" Package)" = "$1" ] && { echo "$d"; return; }
    done
    fail "no package $1"
}
lib_pkg=libostrel-os350-qt$qt_major-0.1
dev_pkg=libostrel-os350-qt$qt_major-dev
lib_deb=$(deb_of "$lib_pkg")
dev_deb=$(deb_of "$dev_pkg")

echo "== fields"
synopses=$(for deb in "${debs[@]}"; do field "$deb" Description | head -n 1; done)
[ "$(sort -u <<<"$synopses" | wc -l)" -eq ${#debs[@]} ] || fail "packages share a synopsis: $synopses"
for deb in "$lib_deb" "$dev_deb"; do
    [ "$(field "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
    [ "$(field "$deb" Section | wc -l)" -eq 1 ] || fail "$(basename "$deb"): Section spans lines"
done

# The packages unpacked into one scratch root, control files apart.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/control"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -e "$deb" "$root/control/$(field "$deb" Package)"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libfile=$(find "$root/usr/lib/$multiarch" -name "libostrel_os350-qt$qt_major.so.0.1.*" -type f)

echo "== symbols and shlibs"
symbols="$root/control/$lib_pkg/symbols"
[ -f "$symbols" ] || fail "$lib_pkg has no symbols file"
# dpkg-gensymbols -c4 fails when the library's exports and the file differ
# in any way (a symbol added, gone or of another version).
dpkg-gensymbols -c4 -q -p"$lib_pkg" -v"$(field "$lib_deb" Version)" -I"$symbols" \
    -e"$libfile" -O"$root/symbols.generated" ||
    fail "the symbols file does not match the library's exports"
# Any package of the SONAME from this one on (not this version alone).
grep -qx "libostrel_os350-qt$qt_major 0.1 $lib_pkg (>= $(field "$lib_deb" Version))" \
    "$root/control/$lib_pkg/shlibs" ||
    fail "shlibs: $(cat "$root/control/$lib_pkg/shlibs")"

echo "== documentation"
for deb in "${debs[@]}"; do
    pkg=$(field "$deb" Package)
    for f in copyright changelog.gz changelog.Debian.gz; do
        [ -f "$root/usr/share/doc/$pkg/$f" ] || fail "$pkg has no $f"
    done
    cmp -s <(gzip -dc "$root/usr/share/doc/$pkg/changelog.gz") CHANGELOG.md ||
        fail "$pkg: changelog.gz is not CHANGELOG.md"
done
docs_for=("$dev_pkg")
[ "$qt_major" = 6 ] && docs_for+=(os350-host)
for pkg in "${docs_for[@]}"; do
    for f in README.md docs/*.md; do
        cmp -s "$root/usr/share/doc/$pkg/$f" "$f" || fail "$pkg does not carry $f"
    done
done

echo "== lintian"
# --pedantic -I shows every tag down to the pedantic ones; any tag fails but
# the ones overridden in the packages themselves (/usr/share/lintian/overrides/).
lintian --pedantic -I --fail-on error,warning,info,pedantic --tag-display-limit 0 "${debs[@]}"

echo "== consumer built against the unpacked development package"
cmake -S tests/consumers -B "$root/build" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DOS350_QT_MAJOR="$qt_major" >/dev/null
cmake --build "$root/build" >/dev/null
LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$root/build/consumer_find_package"
echo "== example host built against the unpacked development package"
cmake -S "$root/usr/share/doc/$dev_pkg/examples" -B "$root/example" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DOS350_QT_MAJOR="$qt_major" >/dev/null
cmake --build "$root/example" >/dev/null

if [ "$qt_major" = 6 ]; then
    echo "== manual pages"
    for page in man1/os350-host.1 man5/os350-host.conf.5; do
        file="$root/usr/share/man/$page.gz"
        [ -f "$file" ] || fail "no $page"
        sections=(NAME SYNOPSIS DESCRIPTION "SEE ALSO")
        [ "$page" = man1/os350-host.1 ] && sections+=(OPTIONS FILES ENVIRONMENT "EXIT STATUS")
        for s in "${sections[@]}"; do
            gzip -dc "$file" | grep -qx "\.SH \"\?$s\"\?" || fail "$page has no $s section"
        done
        warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page: $warnings"
    done

    echo "== systemd unit"
    unit="$root/lib/systemd/system/os350-host@.service"
    [ -f "$unit" ] || fail "no os350-host@.service"
    # verify needs the units the service depends on: the system's, beside it.
    cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
    systemd-analyze verify --root="$root" --man=no os350-host@line3.service
    systemd-analyze security --offline=yes --root="$root" os350-host@line3.service | tail -n 1
    exposure=$(systemd-analyze security --offline=yes --root="$root" os350-host@line3.service |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
        fail "the unit's exposure level is $exposure (more than 2.0)"

    echo "== os350-host from its package"
    host=("$root/usr/bin/os350-host" --library "$root/usr/lib/$multiarch/libostrel_os350-qt6.so.0.1")
    "${host[@]}" --version
    # The unit's command line, with a configuration for the simulated PLC.
    conf="$root/line3.conf"
    printf 'variables = %s\ncycles = 2\nquiet\n' \
        "$root/usr/share/doc/os350-host/examples/variables.csv" >"$conf"
    "${host[@]}" --config "$conf"
fi
echo "packages for Qt $qt_major: ok"
