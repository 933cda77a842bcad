#!/usr/bin/env python3
"""Wake-ups of the reference host's threads while it has little to do.

The host polls one holding register of the simulator on a socat pty pair
once a second (-l 1000, plain lines), for 12 s. From 2 s to 12 s the
voluntary context switches of each of its threads are counted from
/proc/PID/task/TID/status: each is a sleep that ended, so a thread that
polls shows its turns, one that waits for events shows about one a
exchange (the exchange thread: its waits for the gap and the reply).

    bench/idle_wakeups.py --host H --sim S --library L --out DIR

Prints `wakeups THREAD PER_SECOND` a thread (threads by their order of
creation: main, then the others), and writes them to DIR/wakeups.txt.
"""

import argparse
import os
import signal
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


def switches(pid):
    """Voluntary context switches of every thread, by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[int(tid)] = int(line.split()[1])
        except FileNotFoundError:
            pass
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    pty_sim = os.path.join(args.out, "pty-sim")
    pty_host = os.path.join(args.out, "pty-host")
    for p in (pty_sim, pty_host):
        if os.path.lexists(p):
            os.remove(p)
    line = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + pty_sim, "pty,raw,echo=0,link=" + pty_host],
                            stderr=subprocess.DEVNULL)
    sim = host = None
    lines = []
    try:
        for _ in range(50):
            if os.path.exists(pty_sim) and os.path.exists(pty_host):
                break
            time.sleep(0.1)
        sim = subprocess.Popen([args.sim, "--port", pty_sim, "--baud", "19200", "--parity", "E", "--no-demo"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        host = subprocess.Popen([args.host, "--plain", "-a", "1", "-t", "4", "-r", "1", "-c", "1", "-l", "1000",
                                 "--duration", "12", "--library", args.library, pty_host],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        first = switches(host.pid)
        time.sleep(10)
        last = switches(host.pid)
        host.wait(30)
        for n, tid in enumerate(sorted(first)):
            if tid in last:
                lines.append("wakeups %d %.1f" % (n, (last[tid] - first[tid]) / 10.0))
                print(lines[-1], flush=True)
    finally:
        if host:
            stop(host)
        if sim:
            stop(sim)
        stop(line)
    with open(os.path.join(args.out, "wakeups.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
