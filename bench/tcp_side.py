#!/usr/bin/env python3
"""The reference host's -m tcp beside a libmodbus TCP master, on loopback
against the same libmodbus TCP server (morvatic-sim --tcp), reading the
same 64 holding registers again and again, in alternating rounds.

  tcp_side.py --host HOST --sim SIM --master MASTER --out DIR [--rounds N] [--seconds S]
              [--pin SIM_CPU,PROGRAM_CPU] [--callgrind] [--profile]

For each program and round: a run of S seconds and one of 1 s; exchanges a
second = (good(S) - good(1)) / (S - 1) and CPU time (user + system, from
wait4) per exchange = (cpu(S) - cpu(1)) / (good(S) - good(1)), so that
start-up cancels out. --pin runs the server and the programs on the CPUs
given (taskset), so that where the scheduler puts them does not decide the
figures; --callgrind also counts each program's user-space instructions per
exchange, (total(6 s) - total(3 s)) / (good(6 s) - good(3 s)). Prints each
round, the medians, the median of the rounds' ratios, and
writes them to DIR/tcp_side.json.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, log):
    """Runs cmd to its end: (its output, user + system CPU seconds)."""
    with open(log, "w") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    with open(log) as f:
        text = f.read()
    if p.returncode != 0:
        raise SystemExit("%s: exit status %d\n%s" % (cmd[0], p.returncode, text[-2000:]))
    return text, usage.ru_utime + usage.ru_stime


def host_good(text):
    m = re.search(r"^frames sent (\d+), good replies (\d+),", text, re.M)
    return int(m.group(2))


def master_good(text):
    return int(re.search(r"exchanges=(\d+)", text).group(1))


def count_instructions(pin, command, good, out, name):
    """User-space instructions of the whole process per exchange, under
    callgrind: (total(6 s) - total(3 s)) / (good(6 s) - good(3 s))."""
    counts = []
    for seconds in (3, 6):
        data = os.path.join(out, "tcp_side.callgrind.%s.%d" % (name, seconds))
        text, _ = run(pin + ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + data] + command(seconds),
                      data + ".log")
        with open(data) as f:
            total = int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
        counts.append((total, good(text)))
    return (counts[1][0] - counts[0][0]) / (counts[1][1] - counts[0][1])


def profile(command, out):
    """Where the host's time goes: its samples by user space and kernel, and
    the functions that took the most, from perf record."""
    data = os.path.join(out, "tcp_side.perf")
    subprocess.run(["perf", "record", "-q", "-e", "task-clock", "-F", "10000", "-o", data] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=300).stdout
    rows = [(float(m.group(1)), m.group(2), m.group(3)) for m in
            re.finditer(r"^\s+([\d.]+)%\s+(\S+)\s+\[[.k]\]\s+(.+)$", report, re.M)]
    kernel = sum(p for p, dso, _ in rows if dso.startswith("[kernel"))
    print("where the host's time goes (perf, %% of its samples): kernel %.0f%%, user space %.0f%%" % (
        kernel, 100 - kernel))
    by_dso = {}
    for p, dso, _ in rows:
        by_dso[dso] = by_dso.get(dso, 0) + p
    for dso, p in sorted(by_dso.items(), key=lambda x: -x[1])[:6]:
        print("  %-28s %5.1f%%" % (dso, p))
    for p, dso, sym in rows[:15]:
        print("  %5.2f%%  %-24s %s" % (p, dso, sym.strip()[:70]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--master", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--profile", action="store_true", help="then the host under perf record, if perf is there")
    parser.add_argument("--pin", default="", help="SIM_CPU,PROGRAM_CPU")
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    port = free_port()
    pidfile = os.path.join(args.out, "tcp_sim.pid")
    if os.path.exists(pidfile):
        os.remove(pidfile)
    instructions = {}
    sim_log = open(os.path.join(args.out, "tcp_sim.log"), "w")
    pin_sim, pin_program = ((["taskset", "-c", c] for c in args.pin.split(",")) if args.pin else ([], []))
    sim = subprocess.Popen(pin_sim + [args.sim, "--tcp", str(port), "--no-demo", "--pidfile", pidfile], stdout=sim_log,
                           stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(pidfile):
            if sim.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the simulator did not start")
            time.sleep(0.02)

        def host(seconds):
            return [args.host, "-m", "tcp", "-p", str(port), "-a", "1", "-t", "4", "-r", "1", "-c", "64",
                    "--block-size", "64", "-l", "0", "--plain", "--duration", str(seconds), "127.0.0.1"]

        def master(seconds):
            return [args.master, "--port", str(port), "--unit", "1", "--address", "0", "--count", "64",
                    "--seconds", str(seconds)]

        programs = {"host": (host, host_good), "libmodbus": (master, master_good)}
        figures = {name: [] for name in programs}
        for round_ in range(args.rounds):
            order = list(programs) if round_ % 2 == 0 else list(reversed(programs))
            for name in order:
                command, good = programs[name]
                text, cpu = run(pin_program + command(args.seconds), os.path.join(args.out, "tcp_side.%s.%d.log" % (name, round_)))
                short, short_cpu = run(pin_program + command(1), os.path.join(args.out, "tcp_side.%s.%d.short.log" % (name, round_)))
                n = good(text) - good(short)
                rate = n / (args.seconds - 1)
                cpu_us = (cpu - short_cpu) / n * 1e6
                figures[name].append({"rate": rate, "cpu_us": cpu_us})
                print("round %d %-9s %8.0f exchanges/s  %6.2f us CPU/exchange" % (round_ + 1, name, rate, cpu_us),
                      flush=True)
        if args.callgrind and shutil.which("valgrind"):
            for name, (command, good) in programs.items():
                instructions[name] = count_instructions(pin_program, command, good, args.out, name)
                print("%-9s %8.0f instructions per exchange (callgrind, whole process, user space)" % (
                    name, instructions[name]), flush=True)
        if args.profile and shutil.which("perf"):
            profile(pin_program + host(args.seconds), args.out)
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)
    medians = {name: {k: statistics.median(r[k] for r in rows) for k in ("rate", "cpu_us")}
               for name, rows in figures.items()}
    # Each round's two runs are next to each other in time: the median of the
    # rounds' ratios is less disturbed by other work on the machine.
    ratio_rate = statistics.median(h["rate"] / m["rate"] for h, m in zip(figures["host"], figures["libmodbus"]))
    ratio_cpu = statistics.median(h["cpu_us"] / m["cpu_us"] for h, m in zip(figures["host"], figures["libmodbus"]))
    for name, m in medians.items():
        print("median %-9s %8.0f exchanges/s  %6.2f us CPU/exchange" % (name, m["rate"], m["cpu_us"]))
    print("host / libmodbus, median of the rounds: rate %.2f (target >= 1.0: %s), CPU per exchange %.2f (target <= 1.0: %s)" % (
        ratio_rate, "met" if ratio_rate >= 1.0 else "missed", ratio_cpu, "met" if ratio_cpu <= 1.0 else "missed"))
    with open(os.path.join(args.out, "tcp_side.json"), "w") as f:
        json.dump({"rounds": figures, "medians": medians, "rate_ratio": ratio_rate, "cpu_ratio": ratio_cpu,
                   "instructions": instructions, "pin": args.pin}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
