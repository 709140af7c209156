#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A Modbus RTU line of stations that misbehave on purpose, for the host's
peer tests.

It serves a serial device (one end of a socat pseudo-terminal pair) or
listens on TCP 127.0.0.1 with RTU framing (a serial-to-Ethernet gateway).
Stations answer functions 1, 2, 3, 4, 5, 6, 15 and 16 from memory of their
own; addresses at or past --memory get exception 2, other functions
exception 1. Initial pattern of station s at address a: coil on when a + s
is a multiple of 3, discrete input on when (a + s) mod 4 is 1, holding and
input register (s * 4096 + a) mod 65536. A broadcast (station 0) is carried
out by every station and answered by none.

Faults: --echo (the line hands every request back at once, as an echoing
half-duplex adapter does), --delay MS before replies (--delay-every N: only
every N-th), --truncate N (only the first N bytes of each reply), --garbage
HEX after each reply, --dead LIST (stations that never answer nor act),
--drop-after N (TCP: the connection is dropped after N requests and the
listener is gone for --down-ms, as when a gateway restarts).

--log FILE: every write carried out, one JSON object per line:
  {"t": seconds, "station": S, "function": F, "address": A, "values": [...],
   "broadcast": bool}
with --log-reads reads too ("values" then empty). Prints "ready" (and
"port N" for TCP) on standard output once it serves.
"""

import argparse
import json
import os
import select
import signal
import socket
import sys
import time
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    crc = crc16(body)
    return bytes(body) + bytes([crc & 0xFF, crc >> 8])


def station_list(text):
    return {int(s) for s in text.split(",") if s.strip()} if text else set()


class Station:
    def __init__(self, sid, size):
        self.id = sid
        self.size = size
        self.coils = bytearray(1 if (a + sid) % 3 == 0 else 0 for a in range(size))
        self.inputs = bytearray(1 if (a + sid) % 4 == 1 else 0 for a in range(size))
        self.registers = [(sid * 4096 + a) & 0xFFFF for a in range(size)]

    def serve(self, req):
        """Carries out a request; returns the reply body (no CRC) and the
        write's values (None for reads)."""
        fc = req[1]
        address = req[2] << 8 | req[3]
        value = req[4] << 8 | req[5]

        def exception(code):
            return bytes([self.id, fc | 0x80, code]), None

        if fc in (1, 2, 3, 4):
            count = value
            limit = 2000 if fc in (1, 2) else 125
            if count < 1 or count > limit:
                return exception(3)
            if address + count > self.size:
                return exception(2)
            if fc in (1, 2):
                bits = self.coils if fc == 1 else self.inputs
                data = bytearray((count + 7) // 8)
                for i in range(count):
                    if bits[address + i]:
                        data[i // 8] |= 1 << (i % 8)
            else:
                data = bytearray()
                for i in range(count):
                    r = self.registers[address + i]
                    data += bytes([r >> 8, r & 0xFF])
            return bytes([self.id, fc, len(data)]) + bytes(data), None
        if fc == 5:
            if address >= self.size:
                return exception(2)
            if value not in (0xFF00, 0x0000):
                return exception(3)
            self.coils[address] = 1 if value == 0xFF00 else 0
            return bytes(req[:6]), [1 if value == 0xFF00 else 0]
        if fc == 6:
            if address >= self.size:
                return exception(2)
            self.registers[address] = value
            return bytes(req[:6]), [value]
        if fc == 15:
            count = value
            if address + count > self.size:
                return exception(2)
            values = [(req[7 + i // 8] >> (i % 8)) & 1 for i in range(count)]
            for i, v in enumerate(values):
                self.coils[address + i] = v
            return bytes(req[:6]), values
        if fc == 16:
            count = value
            if address + count > self.size:
                return exception(2)
            values = [req[7 + 2 * i] << 8 | req[8 + 2 * i] for i in range(count)]
            for i, v in enumerate(values):
                self.registers[address + i] = v
            return bytes(req[:6]), values
        return exception(1)


def request_length(buf):
    """The length of the request at the front of buf, 0 when more bytes are
    needed, -1 when its function code is unknown."""
    if len(buf) < 2:
        return 0
    fc = buf[1]
    if fc in (1, 2, 3, 4, 5, 6):
        return 8
    if fc in (15, 16):
        if len(buf) < 7:
            return 0
        return 9 + buf[6]
    return -1


class Line:
    def __init__(self, args):
        self.args = args
        self.stations = {s: Station(s, args.memory) for s in args.stations}
        self.dead = args.dead
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.replies = 0
        self.requests = 0
        self.garbage = bytes.fromhex(args.garbage) if args.garbage else b""

    def note(self, station, req, values, broadcast):
        if not self.log:
            return
        fc = req[1]
        if values is None and not self.args.log_reads:
            return
        entry = {
            "t": round(time.time(), 6),
            "station": station,
            "function": fc,
            "address": req[2] << 8 | req[3],
            "values": values or [],
            "broadcast": broadcast,
        }
        self.log.write(json.dumps(entry) + "\n")

    def handle(self, req, send):
        """One request frame off the line; send(bytes) puts bytes on it."""
        self.requests += 1
        if self.args.echo:
            send(req)
        if crc16(req[:-2]) != (req[-2] | req[-1] << 8):
            return
        sid = req[0]
        if sid == 0:
            logged = False
            for st in self.stations.values():
                if st.id not in self.dead:
                    _, values = st.serve(req)
                    if values is not None and not logged:
                        self.note(0, req, values, True)
                        logged = True
            return
        if sid in self.dead or sid not in self.stations:
            return
        body, values = self.stations[sid].serve(req)
        self.note(sid, req, values, False)
        reply = with_crc(body)
        self.replies += 1
        if self.args.delay > 0 and self.replies % self.args.delay_every == 0:
            time.sleep(self.args.delay / 1000.0)
        if self.args.truncate > 0:
            reply = reply[: self.args.truncate]
        send(reply)
        if self.garbage:
            time.sleep(self.args.garbage_delay_ms / 1000.0)
            send(self.garbage)

    def feed(self, buf, send):
        """Takes the complete requests off the front of buf; returns the rest."""
        while True:
            n = request_length(buf)
            if n == 0 or len(buf) < n:
                return buf
            if n < 0:
                return bytearray()  # unknown function: drop what came
            req, buf = bytes(buf[:n]), buf[n:]
            self.handle(req, send)


def serve_device(line, path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)

    def send(data):
        os.write(fd, data)

    print("ready", flush=True)
    buf = bytearray()
    last = time.monotonic()
    while True:
        ready, _, _ = select.select([fd], [], [], 0.005)
        now = time.monotonic()
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            last = now
            buf = line.feed(buf, send)
        elif buf and now - last > 0.05:
            buf = bytearray()  # an incomplete frame followed by silence


def serve_tcp(line, args):
    def listen(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return s

    server = listen(args.tcp)
    port = server.getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(args.port_file + ".tmp", args.port_file)
    print("ready", flush=True)
    print("port %d" % port, flush=True)
    dropped = False
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def send(data, conn=conn):
            try:
                conn.sendall(data)
            except OSError:
                pass

        buf = bytearray()
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            buf = line.feed(buf, send)
            if not dropped and args.drop_after > 0 and line.requests >= args.drop_after:
                dropped = True
                conn.close()
                server.close()
                time.sleep(args.down_ms / 1000.0)
                server = listen(port)
                break
        conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--device", help="serial device or pseudo-terminal to serve")
    where.add_argument("--tcp", type=int, help="TCP port on 127.0.0.1 (0: any)")
    p.add_argument("--port-file", help="file to write the TCP port to")
    p.add_argument("--stations", type=station_list, default={1}, help="stations, e.g. 1,2,3")
    p.add_argument("--dead", type=station_list, default=set(), help="stations that never answer")
    p.add_argument("--memory", type=int, default=10000, help="coils, inputs, registers per station")
    p.add_argument("--echo", action="store_true", help="hand every request back at once")
    p.add_argument("--delay", type=float, default=0, help="ms before a reply")
    p.add_argument("--delay-every", type=int, default=1, help="delay only every N-th reply")
    p.add_argument("--truncate", type=int, default=0, help="send only N bytes of each reply")
    p.add_argument("--garbage", default="", help="hex bytes sent after each reply")
    p.add_argument("--garbage-delay-ms", type=float, default=0.2)
    p.add_argument("--drop-after", type=int, default=0, help="TCP: drop after N requests")
    p.add_argument("--down-ms", type=float, default=1000, help="TCP: listener gone this long")
    p.add_argument("--log", help="JSON lines of the writes carried out")
    p.add_argument("--log-reads", action="store_true", help="log reads too")
    args = p.parse_args()
    args.stations = set(args.stations) | set(args.dead)
    args.delay_every = max(1, args.delay_every)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    line = Line(args)
    try:
        if args.device:
            serve_device(line, args.device)
        else:
            serve_tcp(line, args)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
