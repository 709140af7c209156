#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Windows release, ostrel_os350-qt5-<version>-win32.zip, and
# checks it: the driver DLL (Release, stripped) with the Qt5Core.dll it is
# linked with, neither needing a MinGW runtime DLL; the headers; the GNU and
# the MSVC import library and the module-definition file; the example host
# on a COM port with its source; the licences and a README.
#
# Checks: with an independent PE reader, the DLL's exports (exactly the
# entry points and the constructor symbols, undecorated), that every file
# imports only DLLs the release ships or Windows has, the version resource,
# that nothing carries debug sections. Then, unpacked into an empty folder
# and run under wine with no other DLL folder: a program linked by an
# MSVC-style linker (lld-link) against the MSVC import library calls the
# driver, and the example host reads, writes and once-reads a libmodbus RTU
# server through a wine COM port on a pseudo-terminal.
#
# Qt for Windows and the wine prefix come from the cache that
# scripts/test-windows.sh uses (built on the first run).
#
#   scripts/package-windows.sh          build folder build-win32-release/,
#                                       the zip in build-package-win32/
#   OS350_BUILD_DIR=... OS350_PACKAGE_DIR=... OS350_CACHE_DIR=... OS350_JOBS=...
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-env.sh

build_dir=${OS350_BUILD_DIR:-build-win32-release}
package_dir=${OS350_PACKAGE_DIR:-build-package-win32}
# zip and unzip; the PE reader; clang and lld-link for the MSVC-style link;
# socat and libmodbus for the COM port scenario.
os350_require zip unzip python3 python3-pefile clang lld socat libmodbus-dev pkg-config

os350_windows_qt

# --- the release build --------------------------------------------------------

os350_windows_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOS350_BUILD_TESTS=OFF \
    -DOS350_BUILD_EXAMPLES=ON
cmake --build "$build_dir" -j "$jobs" --target ostrel_os350 windows_serial_host

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
name=ostrel_os350-qt5
dll=$name.dll
qt_release=$(sed -n 's/^set(PACKAGE_VERSION \(.*\))$/\1/p' \
    "$qt_prefix/lib/cmake/Qt5Core/Qt5CoreConfigVersion.cmake")
release=$name-$version-win32
for f in "$build_dir/$dll" "$build_dir/lib$name.dll.a" "$build_dir/$name.lib" \
    "$build_dir/$name.def" "$build_dir/examples/windows_serial_host.exe" \
    "$qt_prefix/bin/Qt5Core.dll" "$qt_prefix/licenses/LICENSE.LGPL3" \
    "$qt_prefix/licenses/BUILD.txt"; do
    [ -e "$f" ] || { echo "missing for the release: $f" >&2; exit 1; }
done

# --- the folder and the zip ---------------------------------------------------

stage="$package_dir/$release"
rm -rf "$package_dir"
mkdir -p "$stage"/{bin,include,lib,examples,Qt}
install -m 644 "$build_dir/$dll" "$qt_prefix/bin/Qt5Core.dll" "$stage/bin/"
install -m 755 "$build_dir/examples/windows_serial_host.exe" "$stage/bin/"
$triple-strip --strip-all "$stage/bin/$dll" "$stage/bin/windows_serial_host.exe"
install -m 644 driver/entry_points.h driver/records.h driver/areas.h driver/result_codes.h \
    driver/export.h "$build_dir/include/os350_version.h" "$stage/include/"
install -m 644 "$build_dir/lib$name.dll.a" "$build_dir/$name.lib" "$build_dir/$name.def" \
    "$stage/lib/"
install -m 644 examples/windows_serial_host.cpp "$stage/examples/"
install -m 644 "$qt_prefix/licenses/LICENSE.LGPL3" "$qt_prefix/licenses/LICENSE.GPL3" \
    "$stage/Qt/"

# Text files with Windows line ends.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf LICENSE "$stage/LICENSE.txt"
crlf CHANGELOG.md "$stage/CHANGELOG.md"
export VERSION=$version QT_VERSION=$qt_release
export QT_BUILD QT_SOURCE_VERSION
QT_BUILD=$(cat "$qt_prefix/licenses/BUILD.txt")
# The source package version the cached Qt was built from (its folder's key).
QT_SOURCE_VERSION=$qt_version
fill() {
    /usr/bin/python3 -c '
import os, re, sys
text = open(sys.argv[1]).read()
print(re.sub(r"@([A-Z_]+)@", lambda m: os.environ[m.group(1)], text), end="")' "$1"
}
fill cmake/windows/README-windows.txt >"$package_dir/readme.tmp"
crlf "$package_dir/readme.tmp" "$stage/README-windows.txt"
fill cmake/windows/Qt-README.txt >"$package_dir/readme.tmp"
crlf "$package_dir/readme.tmp" "$stage/Qt/README.txt"
rm "$package_dir/readme.tmp"

zip_file="$package_dir/$release.zip"
(cd "$package_dir" && TZ=UTC zip -q -X -r "$release.zip" "$release")
log "made $zip_file ($(stat -c %s "$zip_file") bytes)"

# --- checks -------------------------------------------------------------------

os350_windows_wine "$build_dir"
# No DLL folder of this machine: the release must bring what it needs.
export WINEPATH=""
unset QT_FORCE_STDERR_LOGGING

# Unpacked into an empty folder, the zip gives exactly the staged files.
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/os350-release.XXXXXX")
trap 'stop_wine; rm -rf "$unpacked"' EXIT
unzip -q "$zip_file" -d "$unpacked"
diff <(cd "$stage" && find . -type f | sort) <(cd "$unpacked/$release" && find . -type f | sort)
root="$unpacked/$release"

/usr/bin/python3 scripts/check-windows-release.py "$root" "$dll" "$version" driver/exports.map \
    "$WINEPREFIX/drive_c/windows/system32"

# A program linked by an MSVC-style linker against the MSVC import library,
# with no C runtime (kernel32's import library from MinGW for ExitProcess).
probe_dir="$unpacked/probe"
mkdir -p "$probe_dir"
clang --target=i686-pc-windows-msvc -O1 -c tests/windows/msvc_link_probe.c -o "$probe_dir/probe.obj"
lld-link /nologo /entry:probeStart /subsystem:console /nodefaultlib /safeseh:no \
    "/out:$root/bin/msvc_link_probe.exe" "$probe_dir/probe.obj" "$root/lib/$name.lib" \
    "/usr/$triple/lib/libkernel32.a"
status=0
timeout 120 wine "$root/bin/msvc_link_probe.exe" || status=$?
rm -f "$root/bin/msvc_link_probe.exe"
if [ "$status" -ne 38 ]; then
    echo "the program linked against $name.lib exited with $status, not 38" >&2
    exit 1
fi
log "a program linked by lld-link against $name.lib called the driver"

# The example host from the unpacked release, on a wine COM port.
os350_run_interruptible scripts/check-windows-serial.sh "$root/bin/windows_serial_host.exe"
log "checked $zip_file"
