#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A pymodbus (3.0 API) RTU server for the host's peer tests: one or more
stations on a serial device (a socat pseudo-terminal) or on TCP 127.0.0.1
with the RTU framer, as a serial-to-Ethernet gateway carries them.

Memory of station s at address a, 10,000 of each: coil on when a + s is a
multiple of 3, discrete input on when (a + s) mod 4 is 1, holding and input
register (s * 4096 + a) mod 65536.

  pymodbus_server.py (--device PATH | --tcp PORT [--port-file FILE]) [--stations 1,2]
                     [--pack ADDRESS,FORMAT,VALUE[,swap]]... [--log FILE]

--pack puts struct.pack(FORMAT, VALUE) into the holding registers of every
station from Modbus address ADDRESS on, two bytes a register, the first byte
high; with "swap" the registers of the value in the opposite order. FORMAT
is a struct format such as >f, <i, >Q or >4s (VALUE in Python's syntax: a
number, or for s a bytes literal such as b'AB\x00C').

--log appends every write request carried out to FILE, one JSON object a
line: {"station":S,"kind":"co"|"hr","address":A,"values":[...]}.

Prints "ready" once it serves.
"""

import argparse
import ast
import asyncio
import json
import os
import socket
import struct

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer

SIZE = 10000


class LoggedBlock(ModbusSequentialDataBlock):
    """A block that appends the writes carried out to a log, once it has one."""

    def __init__(self, station, kind, values):
        super().__init__(0, values)
        self.station = station
        self.kind = kind
        self.log = None

    def setValues(self, address, values):
        super().setValues(address, values)
        if self.log:
            values = values if isinstance(values, list) else [values]
            self.log.write(json.dumps({"station": self.station, "kind": self.kind,
                                       "address": address,
                                       "values": [int(v) for v in values]}) + "\n")
            self.log.flush()


def packed_words(pack):
    """The registers of one --pack ADDRESS,FORMAT,VALUE[,swap], with the
    address they start at."""
    parts = pack.split(",")
    address, fmt, value = int(parts[0]), parts[1], ast.literal_eval(parts[2])
    data = struct.pack(fmt, value)
    if len(data) % 2:
        data += b"\0"
    words = [data[i] << 8 | data[i + 1] for i in range(0, len(data), 2)]
    if parts[3:] == ["swap"]:
        words.reverse()
    return address, words


def station_context(s, packs, blocks):
    co = LoggedBlock(s, "co", [1 if (a + s) % 3 == 0 else 0 for a in range(SIZE)])
    hr = LoggedBlock(s, "hr", [(s * 4096 + a) & 0xFFFF for a in range(SIZE)])
    for address, words in packs:
        hr.setValues(address, words)
    blocks += [co, hr]
    return ModbusSlaveContext(
        co=co,
        di=ModbusSequentialDataBlock(0, [1 if (a + s) % 4 == 1 else 0 for a in range(SIZE)]),
        hr=hr,
        ir=ModbusSequentialDataBlock(0, [(s * 4096 + a) & 0xFFFF for a in range(SIZE)]),
        zero_mode=True,
    )


async def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--device")
    where.add_argument("--tcp", type=int)
    p.add_argument("--port-file")
    p.add_argument("--stations", default="1")
    p.add_argument("--pack", action="append", default=[])
    p.add_argument("--log")
    args = p.parse_args()
    stations = [int(s) for s in args.stations.split(",") if s.strip()]
    packs = [packed_words(pack) for pack in args.pack]
    blocks = []
    context = ModbusServerContext(
        slaves={s: station_context(s, packs, blocks) for s in stations}, single=False)
    if args.log:
        log = open(args.log, "a")
        for block in blocks:
            block.log = log
    if args.device:
        server = await StartAsyncSerialServer(
            context=context, framer=ModbusRtuFramer, port=args.device, baudrate=19200,
            parity="N", bytesize=8, stopbits=1, defer_start=True)
        await server.start()
        print("ready", flush=True)
        await server.serve_forever()
        return
    port = args.tcp
    if port == 0:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
    server = await StartAsyncTcpServer(
        context=context, framer=ModbusRtuFramer, address=("127.0.0.1", port), defer_start=True)
    task = asyncio.ensure_future(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(args.port_file + ".tmp", args.port_file)
    print("ready", flush=True)
    await task


if __name__ == "__main__":
    asyncio.run(main())
