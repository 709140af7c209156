#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A pymodbus (3.0 API) RTU server for the host's peer tests: one or more
stations on a serial device (a socat pseudo-terminal) or on TCP 127.0.0.1
with the RTU framer, as a serial-to-Ethernet gateway carries them.

Memory of station s at address a, 10,000 of each: coil on when a + s is a
multiple of 3, discrete input on when (a + s) mod 4 is 1, holding and input
register (s * 4096 + a) mod 65536.

  pymodbus_server.py (--device PATH | --tcp PORT [--port-file FILE]) [--stations 1,2]

Prints "ready" once it serves.
"""

import argparse
import asyncio
import os
import socket

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer

SIZE = 10000


def station_context(s):
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [1 if (a + s) % 3 == 0 else 0 for a in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [1 if (a + s) % 4 == 1 else 0 for a in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [(s * 4096 + a) & 0xFFFF for a in range(SIZE)]),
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
    args = p.parse_args()
    stations = [int(s) for s in args.stations.split(",") if s.strip()]
    context = ModbusServerContext(slaves={s: station_context(s) for s in stations}, single=False)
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
