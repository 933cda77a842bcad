#!/usr/bin/python3
"""A Modbus TCP server on pymodbus (Debian's python3-pymodbus): a third-party
peer for the reference host's Modbus TCP. Serves the given unit ids on a
loopback port, each with four tables over the whole 0..65535 range,
addressed as sent, with the values, state file and pid file of
pymodbus_slave.py.

  pymodbus_tcp_server.py --port PORT --stations 1,2 [--init FILE] --state FILE --pidfile FILE
"""

import argparse
import asyncio
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simstate  # noqa: E402  the simulator's state-file format
from pymodbus_slave import stations_context, write_state  # noqa: E402

# Every protocol address of every table.
TABLE_SIZE = 65536

from pymodbus.datastore import ModbusServerContext  # noqa: E402
from pymodbus.server import StartAsyncTcpServer  # noqa: E402


async def serve(args, slaves):
    server = await StartAsyncTcpServer(context=ModbusServerContext(slaves=slaves, single=False),
                                       address=("127.0.0.1", args.port), defer_start=True, allow_reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, write_state, slaves, args.state, TABLE_SIZE)
    task = asyncio.create_task(server.serve_forever())
    # The pid file once the port listens.
    for _ in range(200):
        if server.server is not None:
            break
        await asyncio.sleep(0.01)
    with open(args.pidfile + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.replace(args.pidfile + ".tmp", args.pidfile)
    await stop.wait()
    await server.shutdown()
    task.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--stations", default="1")
    parser.add_argument("--init")
    parser.add_argument("--state", required=True)
    parser.add_argument("--pidfile", required=True)
    args = parser.parse_args()
    init = simstate.read_state(args.init) if args.init else {}
    slaves = stations_context([int(s) for s in args.stations.split(",")], init, TABLE_SIZE)
    asyncio.run(serve(args, slaves))
    write_state(slaves, args.state, TABLE_SIZE)


if __name__ == "__main__":
    main()
