#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A TCP peer that floods whoever connects with garbage, for the tests of the
host's bounded TCP input.

Listens on 127.0.0.1 (port 0: any; the port is written to --port-file),
takes one connection and sends a fixed block of pseudo-random bytes to it
as fast as the connection takes them, until --seconds have passed or
--megabytes are sent; then prints "sent N" (bytes) and exits.
"""

import argparse
import os
import random
import socket
import time


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port-file", required=True)
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--megabytes", type=int, default=1024)
    a = p.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(a.port_file + ".tmp", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(a.port_file + ".tmp", a.port_file)
    conn, _ = listener.accept()
    conn.settimeout(0.1)
    block = random.Random(350).randbytes(65536)
    limit = a.megabytes * 1024 * 1024
    sent = 0
    end = time.monotonic() + a.seconds
    while sent < limit and time.monotonic() < end:
        try:
            sent += conn.send(block)
        except socket.timeout:
            continue
        except OSError:
            break
    print("sent %d" % sent, flush=True)
    conn.close()


if __name__ == "__main__":
    main()
