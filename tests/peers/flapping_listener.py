#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A TCP peer that comes and goes at a fixed rhythm, for the tests of the
host's reopening of a lost link.

Listens on 127.0.0.1 (port 0: any; the port is written to --port-file) for
--up-ms, taking every connection and holding it open, then closes the
connections and the listener for --down-ms (connecting is refused), and so
on until it is stopped. Prints "ready" once the port file is written.
"""

import argparse
import os
import socket
import sys
import time


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port-file", required=True)
    p.add_argument("--up-ms", type=float, default=400)
    p.add_argument("--down-ms", type=float, default=600)
    a = p.parse_args()
    port = 0
    first = True
    while True:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(8)
        listener.settimeout(0.005)
        port = listener.getsockname()[1]
        if first:
            with open(a.port_file + ".tmp", "w") as f:
                f.write("%d\n" % port)
            os.rename(a.port_file + ".tmp", a.port_file)
            print("ready", flush=True)
            first = False
        held = []
        end = time.monotonic() + a.up_ms / 1000
        while time.monotonic() < end:
            try:
                conn, _ = listener.accept()
                held.append(conn)
            except socket.timeout:
                pass
        for conn in held:
            conn.close()
        listener.close()
        time.sleep(a.down_ms / 1000)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
