#!/usr/bin/env python3
"""How late a `--write-after 1` write is queued.

The reference host polls one holding register of the simulator on a socat
pty pair and writes it with `--write-after 1`; its `write ... queued` line
carries the time the write was handed to the driver. The first read cycle
ends at about 0.3 s (-l 300), well before the write is due, and the next
exchanges fall at 0.6, 0.9 and 1.2 s, so a write that waits for any turn
but its own due time shows. The lateness is that time less one second
after the host was started: the program's start, which --write-after counts
from, comes a few milliseconds after the exec (loading Qt and the C++
runtime), and that is included.

    bench/write_after.py --host H --sim S --library L --out DIR [--runs 10] [--after 1]

With --after 1.025, the write falls due between two turns of a loop that
turns every 50 ms from about the start.

Prints `write_after RUN LATENESS_MS` a run, then the median and the maximum,
and writes them to DIR/write_after.txt.
"""

import argparse
import datetime
import os
import re
import signal
import statistics
import subprocess
import time


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def queued_at(text):
    m = re.search(r"^(\S+) write \S+ = \S+ queued", text, re.M)
    return datetime.datetime.fromisoformat(m.group(1)).timestamp() if m else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--after", type=float, default=1.0, help="the --write-after time, seconds")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    pty_sim = os.path.join(args.out, "pty-sim")
    pty_host = os.path.join(args.out, "pty-host")
    for p in (pty_sim, pty_host):
        if os.path.lexists(p):
            os.remove(p)
    line = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + pty_sim, "pty,raw,echo=0,link=" + pty_host],
                            stderr=subprocess.DEVNULL)
    sim = None
    lines = []
    try:
        for _ in range(50):
            if os.path.exists(pty_sim) and os.path.exists(pty_host):
                break
            time.sleep(0.1)
        sim = subprocess.Popen([args.sim, "--port", pty_sim, "--baud", "19200", "--parity", "E", "--no-demo"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        late = []
        for run in range(args.runs):
            started = time.time()
            out = subprocess.run([args.host, "--plain", "-a", "1", "-t", "4", "-r", "1", "-c", "1", "-l", "300",
                                  "--write-after", str(args.after), "--duration", str(args.after + 1), "--library", args.library, pty_host,
                                  str(run + 1)], capture_output=True, text=True, timeout=60)
            at = queued_at(out.stdout)
            if at is None:
                lines.append("write_after %d - (status %d)" % (run, out.returncode))
                continue
            late.append((at - started - args.after) * 1000.0)
            lines.append("write_after %d %.1f" % (run, late[-1]))
            print(lines[-1], flush=True)
        if late:
            lines.append("write_after median %.1f max %.1f" % (statistics.median(late), max(late)))
            print(lines[-1])
    finally:
        if sim:
            stop(sim)
        stop(line)
    with open(os.path.join(args.out, "write_after.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
