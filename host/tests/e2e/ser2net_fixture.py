#!/usr/bin/env python3
"""ser2net in raw mode on a loopback port in front of a serial device (the
simulator's line), started and stopped by process id, for end-to-end runs
through a serial device server.

  ser2net_fixture.py start DIR DEVICE [PORT]   prints the port it listens on
  ser2net_fixture.py stop DIR

start writes DIR/ser2net.yaml (a free port unless PORT is given, and again
DIR/ser2net.port's port once it has one; at_once: see config), runs
ser2net in the foreground with it, records its process id and start time in DIR/ser2net.proc and
returns once the port listens. stop sends SIGTERM to the recorded process
and waits for it; it fails if SIGKILL was needed. Log: DIR/ser2net.log.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

TIMEOUT = 10  # seconds for every wait


def program():
    return shutil.which("ser2net") or ("/usr/sbin/ser2net" if os.access("/usr/sbin/ser2net", os.X_OK) else None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_info(pid):
    """(state, start time) of a process, None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], fields[19]
    except (OSError, IndexError):
        return None


def running(directory):
    path = os.path.join(directory, "ser2net.proc")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        pid, start = f.read().split()
    info = proc_info(int(pid))
    return int(pid) if info and info[1] == start and info[0] != "Z" else None


def listening(port):
    """True when 127.0.0.1:port listens (state 0A in /proc/net/tcp)."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        return any(line.split()[1] == want and line.split()[3] == "0A" for line in f.readlines()[1:])


def config(port, device, at_once=False):
    # Raw bytes both ways, the serial settings only for a real port (a pty
    # ignores them), no modem control lines; a new connection replaces an
    # old one that the host has given up. at_once: the line's bytes go on as
    # they come, not after a pause of two characters (at least 1 ms:
    # chardelay) nor held for the client's acknowledgement (Nagle), either of
    # which would add to every silence the client keeps on the line.
    accepter = "tcp(nodelay)" if at_once else "tcp"
    return ("connection: &morvatic\n"
            "  accepter: %s,127.0.0.1,%d\n"
            "  connector: serialdev,%s,19200e81,local\n"
            "  options:\n"
            "    kickolduser: true\n"
            "    chardelay: %s\n" % (accepter, port, device, "false" if at_once else "true"))


def start(directory, device, port=None, at_once=False):
    stop(directory)
    port_file = os.path.join(directory, "ser2net.port")
    if port is None and os.path.exists(port_file):
        with open(port_file) as f:
            port = int(f.read())
    port = port or free_port()
    yaml = os.path.join(directory, "ser2net.yaml")
    with open(yaml, "w") as f:
        f.write(config(port, device, at_once))
    with open(os.path.join(directory, "ser2net.log"), "w") as log:
        p = subprocess.Popen([program(), "-n", "-u", "-c", yaml, "-P", os.path.join(directory, "ser2net.pid")],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    info = proc_info(p.pid)
    with open(os.path.join(directory, "ser2net.proc"), "w") as f:
        f.write("%d %s\n" % (p.pid, info[1] if info else "0"))
    with open(port_file, "w") as f:
        f.write("%d\n" % port)
    deadline = time.monotonic() + TIMEOUT
    while not listening(port):
        if p.poll() is not None or time.monotonic() > deadline:
            with open(os.path.join(directory, "ser2net.log")) as f:
                raise RuntimeError("ser2net does not listen on 127.0.0.1:%d:\n%s" % (port, f.read()))
        time.sleep(0.05)
    return port


def stop(directory):
    """Ends the recorded ser2net; False when it needed SIGKILL."""
    pid = running(directory)
    clean = True
    if pid:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + TIMEOUT
        while running(directory) and time.monotonic() < deadline:
            time.sleep(0.05)
        if running(directory):
            os.kill(pid, signal.SIGKILL)
            clean = False
        try:
            os.waitpid(pid, 0)  # our own child when started by this process
        except ChildProcessError:
            pass
    proc = os.path.join(directory, "ser2net.proc")
    if os.path.exists(proc):
        os.remove(proc)
    return clean


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "start":
        print(start(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else None))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "stop":
        return 0 if stop(sys.argv[2]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
