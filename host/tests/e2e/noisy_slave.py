#!/usr/bin/env python3
"""A Modbus RTU slave that sends a few bytes of noise right before each
reply, with no gap between them: a line whose transceiver glitches as the
slave takes it over. It answers reads of holding registers (function 3) of
station 1, each register at protocol address A holding noisy_slave.value(A),
and nothing else.

  noisy_slave.py pty LINK_FILE     a pseudo-terminal; its path in LINK_FILE
  noisy_slave.py tcp PORT_FILE     a loopback TCP port, as a serial device
                                   server would pass the line on

It writes the file once it serves, and serves until SIGTERM or SIGINT (over
TCP a new connection replaces the one before it).
"""

import os
import random
import select
import signal
import socket
import sys
import termios
import tty

STATION = 1
NOISE_BYTES = (1, 6)


def value(address):
    return (address * 7 + 3) & 0xFFFF


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def noise(rng):
    """Bytes that never start with the station's address, so that they
    are no frame of it."""
    out = bytearray(rng.randrange(256) for _ in range(rng.randint(*NOISE_BYTES)))
    if out[0] == STATION:
        out[0] = 0
    return bytes(out)


def answer(request, rng):
    """Noise and the reply to a read request, or None."""
    if len(request) != 8 or request[0] != STATION or request[1] != 3 or crc16(request[:6]) != request[6:]:
        return None
    start, count = int.from_bytes(request[2:4], "big"), int.from_bytes(request[4:6], "big")
    if not 1 <= count <= 125:
        return None
    body = bytes([STATION, 3, 2 * count]) + b"".join(value(start + i).to_bytes(2, "big") for i in range(count))
    return noise(rng) + body + crc16(body)


def serve(read, write, rng):
    """Reads requests (8 bytes each, resynchronised on a pause) and answers them."""
    pending = b""
    while True:
        data = read()
        if data is None:
            pending = b""
            continue
        pending += data
        while len(pending) >= 8:
            reply = answer(pending[:8], rng)
            if reply is None:
                pending = pending[1:]
                continue
            pending = pending[8:]
            write(reply)


def serve_pty(link_file, rng):
    master, slave = os.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    temp = link_file + ".tmp"
    with open(temp, "w") as f:
        f.write(os.ttyname(slave) + "\n")
    os.rename(temp, link_file)

    def read():
        ready, _, _ = select.select([master], [], [], 0.05)
        return os.read(master, 512) if ready else None

    serve(read, lambda b: os.write(master, b), rng)


def serve_tcp(port_file, rng):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    temp = port_file + ".tmp"
    with open(temp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(temp, port_file)
    client = [None]

    def read():
        watch = [listener] + ([client[0]] if client[0] else [])
        ready, _, _ = select.select(watch, [], [], 0.05)
        if listener in ready:
            if client[0]:
                client[0].close()
            client[0], _ = listener.accept()
            client[0].setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return None
        if not client[0] or client[0] not in ready:
            return None
        data = client[0].recv(512)
        if not data:
            client[0].close()
            client[0] = None
            return None
        return data

    def write(data):
        if client[0]:
            client[0].sendall(data)

    serve(read, write, rng)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("pty", "tcp"):
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    rng = random.Random(11)
    try:
        (serve_pty if sys.argv[1] == "pty" else serve_tcp)(sys.argv[2], rng)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
