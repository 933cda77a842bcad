#!/usr/bin/env python3
"""A TCP server that floods whoever connects: bytes without a pause, as fast
as the connection takes them, while what the client sends is read and
dropped. It stands for a serial device server in front of a babbling line.

  flood_server.py PORT_FILE

It listens on a free loopback port, writes the port to PORT_FILE once it
listens, and serves until SIGTERM or SIGINT; a new connection replaces the
one before it.
"""

import os
import random
import select
import signal
import socket
import sys

CHUNK = 65536


def flood_bytes():
    """A fixed stream of seeded bytes, the same in every run."""
    rng = random.Random(5)
    return bytes(rng.randrange(256) for _ in range(CHUNK))


def serve(listener, data):
    client = None
    sent = 0
    while True:
        watch = [listener] + ([client] if client else [])
        readable, writable, _ = select.select(watch, [client] if client else [], [])
        if listener in readable:
            if client:
                client.close()
            client, _ = listener.accept()
            client.setblocking(False)
            continue
        try:
            if client in readable and not client.recv(CHUNK):
                raise ConnectionError("closed")
            if client in writable:
                sent = (sent + client.send(data[sent:])) % CHUNK
        except BlockingIOError:
            pass
        except OSError:
            client.close()
            client = None


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    temp = sys.argv[1] + ".tmp"
    with open(temp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(temp, sys.argv[1])
    try:
        serve(listener, flood_bytes())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
