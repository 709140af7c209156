# SPDX-License-Identifier: MIT
# Sourced by the other scripts: makes sure the Debian packages they need are
# installed. As root the missing ones are installed; otherwise the script
# stops and prints the apt-get line to run.

os350_require() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get -o DPkg::Lock::Timeout=900 update -qq
        apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them first, then run this command again:" >&2
        echo "    sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# The packages that build the library and the reference host (libmodbus for
# its simulated PLC, Qt Serial Port for serial links, libmosquitto for its
# MQTT gateway, libsystemd for its readiness and watchdog under systemd)
# against the chosen Qt major version.
os350_build_packages() {
    local qt_major=${1:-6}
    echo cmake make g++ pkg-config libmodbus-dev libmosquitto-dev libsystemd-dev libpcap-dev
    if [ "$qt_major" = 5 ]; then
        echo qtbase5-dev libqt5serialport5-dev
    else
        echo qt6-base-dev qt6-serialport-dev
    fi
}

# What the tests and benchmarks start besides the build: an MQTT broker, its
# command-line clients, openssl for the certificates of the TLS tests, and
# tshark, which decodes the host's line captures.
os350_test_packages() {
    echo mosquitto mosquitto-clients openssl tshark
}

# The peers the host's scenario tests talk to: socat for the pseudo-terminal
# pairs, Debian's Python with pymodbus (3.0 API) and its serial support,
# paho-mqtt and Jinja2 for the Home Assistant view of the discovery configs.
os350_peer_packages() {
    echo socat python3 python3-pymodbus python3-serial python3-serial-asyncio python3-paho-mqtt \
        python3-jinja2
}

# Parallel build jobs: OS350_JOBS when set, else one per usable core (nproc
# honours a CPU affinity such as taskset's).
os350_jobs() {
    if [ -n "${OS350_JOBS:-}" ]; then
        echo "$OS350_JOBS"
    else
        nproc 2>/dev/null || echo 2
    fi
}

# Enables a foreign dpkg architecture (multiarch), e.g. i386 for 32-bit
# packages. As root it is added and the package lists updated; otherwise the
# script stops and prints the commands to run.
os350_require_architecture() {
    local arch=$1
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Enabling the $arch architecture"
        dpkg --add-architecture "$arch"
        apt-get -o DPkg::Lock::Timeout=900 update -qq
    else
        echo "The $arch architecture is not enabled. Run first:" >&2
        echo "    sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
        exit 1
    fi
}
