# SPDX-License-Identifier: MIT
# What the Windows scripts share, sourced by test-windows.sh and
# package-windows.sh: the packages they need, QtCore and QtTest for
# win32-g++ built once from Debian's Qt 5 source package into a cache folder
# outside the checkout, and a wine of its own for the programs built.
#
# It sets cache_dir (OS350_CACHE_DIR, default
# ${XDG_CACHE_HOME:-~/.cache}/ostrel_os350), jobs and triple. A script then
# calls
#   os350_windows_qt          sets qt_prefix (building Qt when needed) and
#                             holds the cache's lock until the script ends
#   os350_windows_configure DIR ARGS...
#                             configures build folder DIR against that Qt
#   os350_windows_wine DIR    exports the wine environment, starts one wine
#                             server for the script (ended on exit) and
#                             brings the prefix up to date; DIR takes its log
#   os350_run_interruptible CMD...
#                             runs CMD in a process group of its own, so
#                             that a SIGTERM or Ctrl-C ends it and all it
#                             started at once
# and uses windows_path to name a folder of this machine in wine.

source scripts/require.sh

cache_dir=${OS350_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel_os350}
jobs=$(os350_jobs)
triple=i686-w64-mingw32
qt_source=qtbase-opensource-src

log() { echo "-- $*"; }

# Source entries (deb-src) for the Debian archive entries that are
# configured, so that apt-get can fetch Debian's Qt source package. Only the
# entries of this release's suites (bookworm, bookworm-updates,
# bookworm-security, ...) are mirrored; other repositories may have no
# sources.
add_debian_sources() {
    local codename list=/etc/apt/sources.list.d/ostrel_os350-deb-src
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || { echo "Cannot tell the Debian release from /etc/os-release" >&2; exit 1; }
    if [ "$(id -u)" -ne 0 ]; then
        echo "No source entries (deb-src) for Debian's archive. Add them, e.g. as $list.sources" >&2
        echo "with the URIs, Suites and Components of your deb entries and 'Types: deb-src'," >&2
        echo "then run 'sudo apt-get update' and this command again." >&2
        exit 1
    fi
    local suite_re="^${codename}(-[a-z]+)?\$"
    local f
    # deb822 files: copy each enabled "deb" stanza of a matching suite with
    # its Types changed to deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v suite_re="$suite_re" '
            function flush(   i, n, s, match_) {
                if (nf > 0 && types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no") {
                    n = split(suites, s, /[ \t]+/)
                    for (i = 1; i <= n; i++)
                        if (s[i] ~ suite_re) match_ = 1
                    if (match_) {
                        print "Types: deb-src"
                        for (i = 1; i <= nf; i++) print body[i]
                        print ""
                    }
                }
                nf = 0; types = ""; suites = ""; enabled = ""; keep = 0
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/   { if (keep) body[++nf] = $0; next }
            {
                key = tolower($0); sub(/:.*/, "", key)
                value = $0; sub(/^[^:]*:[ \t]*/, "", value)
                keep = key != "types"
                if (key == "types") types = value
                else if (key == "suites") suites = value
                else if (key == "enabled") enabled = value
                if (keep) body[++nf] = $0
            }
            END { flush() }' "$f"
    done >"$list.sources.new"
    # One-line files: each "deb [options] URI suite components" line of a
    # matching suite again as deb-src.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        awk -v suite_re="$suite_re" '
            $1 == "deb" {
                line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
                options = ""
                if (line ~ /^\[/) {
                    options = substr(line, 1, index(line, "]")) " "
                    line = substr(line, index(line, "]") + 1); sub(/^[ \t]+/, "", line)
                }
                split(line, part, /[ \t]+/)
                if (part[2] ~ suite_re) print "deb-src " options line
            }' "$f"
    done >"$list.list.new"
    local name
    for name in "$list.sources" "$list.list"; do
        if [ -s "$name.new" ]; then mv "$name.new" "$name"; else rm -f "$name.new"; fi
    done
    if [ ! -e "$list.sources" ] && [ ! -e "$list.list" ]; then
        echo "No Debian archive entry for $codename in /etc/apt to add sources for" >&2
        exit 1
    fi
    log "added source entries for Debian's archive ($list.*)"
    apt-get -o DPkg::Lock::Timeout=900 update -qq
}

# The version of Debian's Qt 5 source package that apt-get would fetch.
qt_source_version() {
    local uris
    uris=$(apt-get source --print-uris "$qt_source" 2>/dev/null) || return 0
    sed -n "s/^'[^']*' ${qt_source}_\(.*\)\.dsc .*/\1/p" <<<"$uris" | head -n 1
}

# Builds QtCore and QtTest for win32-g++ into $1 (which must not exist yet)
# from the source package; the build happens in a scratch folder beside it
# and the result is moved in place only when complete.
build_qt() {
    local prefix=$1 work="$1.work" started=$SECONDS
    rm -rf "$work"
    mkdir -p "$work/src" "$work/build" "$work/stage"
    log "building QtCore and QtTest $qt_version for $triple in $work (logs there)"
    (cd "$work/src" && apt-get source -qq "$qt_source" >"$work/source.log" 2>&1) || {
        tail -n 30 "$work/source.log" >&2
        exit 1
    }
    local src
    src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "${qt_source}-*" | head -n 1)
    local status=0
    # The posix thread model of MinGW, as for the driver itself. The
    # DLLs carry MinGW's runtime (libgcc, libstdc++, winpthread) inside
    # (-static), so that Qt5Core.dll ships without runtime DLLs beside it
    # and a host's own MinGW runtime cannot replace the one it was built
    # with. No C++ runtime object crosses Qt's interface.
    local configure=(
        -xplatform win32-g++
        -device-option CROSS_COMPILE=$triple-
        QMAKE_CC=$triple-gcc-posix QMAKE_CXX=$triple-g++-posix
        QMAKE_LINK=$triple-g++-posix QMAKE_LINK_SHLIB=$triple-g++-posix
        QMAKE_LINK_C=$triple-gcc-posix QMAKE_LINK_C_SHLIB=$triple-gcc-posix
        QMAKE_LFLAGS+=-static
        -opensource -confirm-license -release -shared
        -make libs -nomake examples -nomake tests -nomake tools
        -no-gui -no-widgets -no-dbus -no-opengl -no-icu -no-openssl -no-zstd
        -no-feature-network -no-feature-sql -no-feature-xml -no-feature-concurrent
        -qt-pcre -qt-zlib -qt-doubleconversion
    )
    configure_args="${configure[*]}"
    (
        cd "$work/build"
        MAKEFLAGS=-j$jobs "$src/configure" -prefix "$prefix" "${configure[@]}" >"$work/configure.log" 2>&1
    ) || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$work/configure.log" >&2
        echo "Qt configure failed (exit $status); see $work/configure.log" >&2
        exit 1
    fi
    (cd "$work/build" && make -j"$jobs" >"$work/make.log" 2>&1 &&
        make install INSTALL_ROOT="$work/stage" >>"$work/make.log" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$work/make.log" >&2
        echo "Qt build failed (exit $status); see $work/make.log" >&2
        exit 1
    fi
    # The DLLs are linked stripped; the build tools are not.
    strip "$work/stage$prefix"/bin/{qmake,moc,rcc,qlalr,tracegen} 2>/dev/null || true
    # What a release that ships Qt5Core.dll must carry with it: Qt's
    # licence texts and how this build was made from which source.
    mkdir -p "$work/stage$prefix/licenses"
    cp "$src/LICENSE.LGPL3" "$src/LICENSE.GPL3" "$work/stage$prefix/licenses/"
    {
        echo "Source: Debian source package $qt_source $qt_version (Debian's patches applied)"
        echo "Compiler: $triple-g++-posix $mingw_version"
        echo "Configured with: $configure_args"
    } >"$work/stage$prefix/licenses/BUILD.txt"
    mv "$work/stage$prefix" "$prefix"
    rm -rf "$work"
    log "built Qt in $((SECONDS - started)) s with $jobs jobs"
}

# --- packages ---------------------------------------------------------------

os350_require_architecture i386
# llvm for llvm-dlltool, which makes the DLL's import library for MSVC.
os350_require cmake make g++ perl dpkg-dev xz-utils \
    g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 llvm

# --- Qt for Windows -----------------------------------------------------------

os350_windows_qt() {
    mkdir -p "$cache_dir"
    # One run at a time per cache: the Qt build and the wine prefix are shared.
    exec 9>"$cache_dir/.lock"
    flock 9

    qt_version=$(qt_source_version)
    if [ -z "$qt_version" ]; then
        add_debian_sources
        qt_version=$(qt_source_version)
    fi
    if [ -z "$qt_version" ]; then
        echo "apt-get cannot find the source package $qt_source" >&2
        exit 1
    fi
    mingw_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-i686-posix)
    # A Debian update of either gives a new folder and a new build.
    qt_dir="$cache_dir/win32-qt5"
    # The suffix names how it is linked: a build of another kind is replaced.
    qt_prefix="$qt_dir/${qt_version}_mingw-${mingw_version}_static-runtime"
    if [ -e "$qt_prefix/lib/cmake/Qt5Core/Qt5CoreConfig.cmake" ]; then
        log "using QtCore and QtTest $qt_version for $triple from $qt_prefix"
    else
        rm -rf "$qt_prefix"
        build_qt "$qt_prefix"
        # Builds for older versions are of no further use.
        find "$qt_dir" -mindepth 1 -maxdepth 1 ! -path "$qt_prefix" -exec rm -rf {} +
    fi
}

# --- the build ----------------------------------------------------------------

# Configures build folder $1 for 32-bit Windows against the cached Qt, with
# the remaining arguments for cmake. A folder configured against another Qt
# build starts afresh.
os350_windows_configure() {
    local dir=$1
    shift
    if [ -f "$dir/CMakeCache.txt" ] &&
        ! grep '^CMAKE_PREFIX_PATH:' "$dir/CMakeCache.txt" | grep -qF "=$qt_prefix"; then
        rm -rf "$dir"
    fi
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triple.cmake" \
        -DCMAKE_PREFIX_PATH="$qt_prefix" -DOS350_QT_MAJOR=5 -DOS350_BUILD_HOST=OFF \
        -DOS350_WARNINGS_AS_ERRORS=ON "$@"
}

# --- wine -------------------------------------------------------------------

# Windows path of a folder of this machine (wine's drive Z: is the root).
windows_path() {
    local p=$1
    echo "Z:${p//\//\\}"
}

os350_windows_wine() {
    local log_dir=$1
    # Its own 32-bit prefix; no Mono or Gecko installer, no windows, no debug
    # chatter.
    export WINEARCH=win32
    export WINEPREFIX="$cache_dir/wine-win32"
    # wine's menu builder is off too: it would create empty folders under
    # ~/.config and ~/.local/share.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    export WINEDEBUG=-all
    unset DISPLAY WAYLAND_DISPLAY
    # Without a Windows console Qt Test would report to the debugger
    # (OutputDebugString); to the output stream instead, for ctest to show.
    export QT_FORCE_STDERR_LOGGING=1

    mkdir -p "$WINEPREFIX"
    # A server left by an interrupted run of this script on the same prefix.
    wineserver -k 2>/dev/null || true
    # One persistent server for the whole run, so that each test program starts
    # without starting wine afresh; it and every wine process under it are ended
    # on the way out.
    wineserver -f -p 9>&- &
    wineserver_pid=$!
    stop_wine() {
        wineserver -k 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$wineserver_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$wineserver_pid" 2>/dev/null || true
        wait "$wineserver_pid" 2>/dev/null || true
    }
    trap stop_wine EXIT

    # Wait for its socket (in the folder it works in), so that no wine program
    # starts a server of its own.
    for _ in $(seq 100); do
        [ -S "/proc/$wineserver_pid/cwd/socket" ] && break
        kill -0 "$wineserver_pid" 2>/dev/null || { echo "wineserver did not start" >&2; exit 1; }
        sleep 0.1
    done
    log "wine prefix $WINEPREFIX"
    # Creates the prefix on the first run, brings it up to date after a wine
    # update.
    if ! wineboot -u >"$log_dir/wineboot.log" 2>&1; then
        echo "wineboot -u failed: wine could not set up its prefix $WINEPREFIX" >&2
        tail -n 20 "$log_dir/wineboot.log" >&2
        exit 1
    fi
}

# Runs "$@" in a process group of its own and waits for it. A SIGTERM or
# Ctrl-C to the script ends the whole group at once (ctest's tests hold the
# cache's lock through an inherited descriptor; the COM port check has its
# station and wine programs), instead of after the command's current step.
os350_run_interruptible() {
    set -m
    "$@" &
    local pid=$!
    set +m
    # shellcheck disable=SC2064
    trap "kill -TERM -- -$pid 2>/dev/null || true; wait $pid 2>/dev/null || true; exit 143" TERM INT
    wait "$pid"
}
