#!/usr/bin/python3
"""A Modbus RTU slave on pymodbus (Debian's python3-pymodbus): a third-party
peer for the reference host. Serves the given stations on a serial device or
pty end, each with four tables over the whole 0..65535 range, addressed as
sent (zero mode), or with --table-size N over 0..N-1 only, as a small
standard device whose tables end early. Values come from an --init file in the simulator's
state-file format; on SIGUSR1 and at SIGTERM every non-zero value is written
to --state in the same format. The pid file is written once the port is open,
so the simulator's line fixture starts and stops it alike. Debian's own
interpreter runs it: that is where python3-pymodbus is installed.

  pymodbus_slave.py --port PTY --stations 1,2 [--table-size N] [--init FILE] --state FILE --pidfile FILE
"""

import argparse
import asyncio
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import simstate  # noqa: E402  the simulator's state-file format

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer

# Table names of the state-file format and pymodbus's function codes for them.
TABLES = {"coil": 1, "input": 2, "holding": 3, "inreg": 4}


def stations_context(stations, init, size):
    def block():
        return ModbusSequentialDataBlock(0, [0] * size)

    slaves = {u: ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)
              for u in stations}
    for (station, table, address), value in init.items():
        slaves[station].setValues(TABLES[table], address, [value])
    return slaves


def write_state(slaves, path, size):
    with open(path + ".tmp", "w") as f:
        for station, ctx in sorted(slaves.items()):
            for table, code in TABLES.items():
                for address, value in enumerate(ctx.getValues(code, 0, size)):
                    if value:
                        f.write("%d %s %d %d\n" % (station, table, address, int(value)))
    os.replace(path + ".tmp", path)


async def serve(args, slaves):
    # pyserial cannot set parity on a pseudo-terminal; a pty ignores it anyway.
    server = await StartAsyncSerialServer(
        context=ModbusServerContext(slaves=slaves, single=False), framer=ModbusRtuFramer,
        port=args.port, baudrate=115200, parity="N", timeout=0.005, defer_start=True)
    await server.start()
    if server.transport is None:
        raise SystemExit("cannot open %s" % args.port)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, write_state, slaves, args.state, args.table_size)
    task = asyncio.create_task(server.serve_forever())
    with open(args.pidfile, "w") as f:
        f.write("%d\n" % os.getpid())
    await stop.wait()
    await server.shutdown()
    task.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", required=True)
    parser.add_argument("--stations", default="1")
    parser.add_argument("--table-size", type=int, default=65536)
    parser.add_argument("--init")
    parser.add_argument("--state", required=True)
    parser.add_argument("--pidfile", required=True)
    args = parser.parse_args()
    init = simstate.read_state(args.init) if args.init else {}
    slaves = stations_context([int(s) for s in args.stations.split(",")], init, args.table_size)
    asyncio.run(serve(args, slaves))
    write_state(slaves, args.state, args.table_size)


if __name__ == "__main__":
    main()
