#!/usr/bin/env python3
"""morvatic-line's delivered byte times, measured at the receiving pty.

    line_timing.py LINE_BINARY WORKDIR

For each case the emulator is started with a pidfile, a burst is written on
one end and every byte's arrival on the other is timestamped (CLOCK_MONOTONIC,
the emulator's clock too). No byte may arrive before its last bit would have
(exact: the burst was written after the reference time was taken); lateness
is bounded loosely, since a loaded machine wakes the emulator late. The log
is checked against the schedule the framing gives.
"""
import os
import select
import signal
import subprocess
import sys
import termios
import time
import tty

LATE_NS = 30_000_000  # a wake-up this late fails only a machine that is badly overloaded


def char_ns(baud, bits=11):
    return bits * 1_000_000_000 // baud


class Line:
    def __init__(self, binary, work, *options):
        os.makedirs(work, exist_ok=True)
        self.master_link = os.path.join(work, "master.pty")
        self.slave_link = os.path.join(work, "slave.pty")
        self.pidfile = os.path.join(work, "line.pid")
        self.log = os.path.join(work, "line.log")
        for p in (self.pidfile, self.log):
            if os.path.exists(p):
                os.remove(p)
        self.proc = subprocess.Popen([binary, "--master-link", self.master_link, "--slave-link", self.slave_link,
                                      "--pidfile", self.pidfile, "--log", self.log, *options])
        deadline = time.monotonic() + 10
        while not os.path.exists(self.pidfile):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("morvatic-line did not start")
            time.sleep(0.02)
        if int(open(self.pidfile).read()) != self.proc.pid:
            raise SystemExit("pidfile does not hold the process id")
        self.master = self.open(self.master_link)
        self.slave = self.open(self.slave_link)

    @staticmethod
    def open(path):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        return fd

    def stop(self):
        os.close(self.master)
        os.close(self.slave)
        self.proc.send_signal(signal.SIGTERM)
        if self.proc.wait(timeout=10) != 0:
            raise SystemExit("morvatic-line ended with %d" % self.proc.returncode)
        if os.path.exists(self.pidfile):
            raise SystemExit("pidfile left behind")
        return [line.split() for line in open(self.log)]


def receive(fd, count, timeout_s=10):
    """Bytes and the time each read that brought them returned."""
    got = []
    deadline = time.monotonic() + timeout_s
    while len(got) < count and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.2)[0]:
            chunk = os.read(fd, 4096)
            t = time.monotonic_ns()
            got += [(b, t) for b in chunk]
    return got


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL", what)


def burst_case(binary, work, baud, count, fifo, direction):
    """A burst of `count` bytes: each arrives no sooner than its last bit would,
    in groups of `fifo`, and the log's schedule is back to back."""
    name = "%d-%d-fifo%d-%s" % (baud, count, fifo, direction)
    line = Line(binary, os.path.join(work, name), "--baud", str(baud), "--fifo", str(fifo))
    sender, receiver = (line.master, line.slave) if direction == "m" else (line.slave, line.master)
    data = bytes((i * 7) & 0xFF for i in range(count))
    time.sleep(0.05)
    t0 = time.monotonic_ns()
    os.write(sender, data)
    got = receive(receiver, count)
    log = line.stop()
    c = char_ns(baud)
    check(bytes(b for b, _ in got) == data, name + ": bytes as sent")
    idle = 4 * c if fifo > 1 else 0
    worst = 0
    for i, (_, t) in enumerate(got):
        group_end = min((i // fifo + 1) * fifo, count)
        due = t0 + group_end * c + (idle if group_end % fifo else 0)
        check(t >= due, "%s: byte %d arrived %.1f us early" % (name, i, (due - t) / 1000))
        worst = max(worst, t - due)
    check(worst <= LATE_NS, "%s: a byte %.1f ms late" % (name, worst / 1e6))
    check(len(log) == count and all(r[0] == direction for r in log), name + ": one log line a byte")
    starts = [float(r[1]) for r in log]
    ends = [float(r[2]) for r in log]
    gaps = [abs(starts[i + 1] - ends[i]) for i in range(len(log) - 1)]
    check(all(g < 0.002 for g in gaps), name + ": back to back in the log")
    check(all(abs(ends[i] - starts[i] - c / 1000) < 0.002 for i in range(len(log))), name + ": one character time a byte")
    print("%s: worst lateness %.2f ms" % (name, worst / 1e6))


def turnaround_and_noise(binary, work):
    """The slave's reply starts no sooner than the turnaround after the
    request's last bit; noise with a seed damages the same bytes twice."""
    line = Line(binary, os.path.join(work, "turnaround"), "--baud", "19200", "--turnaround-us", "5000")
    os.write(line.master, b"\x01\x03\x00\x00\x00\x01\x84\x0a")
    receive(line.slave, 8)
    os.write(line.slave, b"\x01\x03\x02\x00\x00")
    receive(line.master, 5)
    log = line.stop()
    request_end = float([r for r in log if r[0] == "m"][-1][2])
    reply_start = float([r for r in log if r[0] == "s"][0][1])
    check(reply_start - request_end >= 5000 - 0.002, "turnaround: reply %.0f us after the request" %
          (reply_start - request_end))

    runs = []
    for run in range(2):
        line = Line(binary, os.path.join(work, "noise%d" % run), "--baud", "115200", "--seed", "5",
                    "--flip", "0.1", "--lose", "0.1")
        os.write(line.master, bytes(range(200)))
        time.sleep(0.2)
        runs.append([(r[5], r[6], r[7]) for r in line.stop()])
    check(runs[0] == runs[1], "noise: a seed repeats its damage")
    fates = [f for _, _, f in runs[0]]
    check("flipped" in fates and "lost" in fates and "ok" in fates, "noise: flipped, lost and clean bytes")
    check(all((s == r) == (f == "ok" or f == "lost") for s, r, f in runs[0]), "noise: only flipped bytes change")


def main():
    binary, work = sys.argv[1], sys.argv[2]
    for baud, count, fifo, direction in [(9600, 40, 1, "m"), (19200, 60, 1, "s"), (115200, 300, 1, "m"),
                                         (115200, 133, 16, "s")]:
        burst_case(binary, work, baud, count, fifo, direction)
    turnaround_and_noise(binary, work)
    if failures:
        sys.exit("%d failures" % len(failures))
    print("ok")


if __name__ == "__main__":
    main()
