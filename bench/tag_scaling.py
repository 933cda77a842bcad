#!/usr/bin/env python3
"""CPU per read cycle of the reference host as the tag list grows.

For each size (1,000 to 100,000 tags) on one station and spread over 32,
the host polls the simulator on a socat pty pair: single u16 tags at
consecutive registers (holding, then input registers past 65536), each with
its own value, read in blocks of 123 under the modbus device map, with no
poll interval. Each setting runs twice, for SHORT and for SHORT + SPAN
seconds (twice the span at 50,000 tags, three times at 100,000, whose cycles
are longer); the CPU per cycle is the difference of the host's CPU time (user +
system, from wait4) over the difference of its completed cycles, so that
start-up (reading the tags, building the read list) cancels out. The growth
exponent between two sizes is log(cpu ratio) / log(tag ratio): 1 is linear.

    bench/tag_scaling.py --host H --sim S --library L --out DIR [--sizes 1000,10000] [--stations 1,32]

Prints one line a setting, `tags STATIONS N cpu_ms_per_cycle C cycles K
frames_per_cycle F`, and writes them to DIR/tags.txt.
"""

import argparse
import math
import os
import re
import signal
import subprocess
import sys
import time

WORDS_PER_TABLE = 65536


def layout(tags, stations):
    """(station, area name, word) of every tag: holding first, then input registers."""
    per = tags // stations
    for s in range(1, stations + 1):
        for w in range(per):
            if w < WORDS_PER_TABLE:
                yield s, "holding", w
            else:
                yield s, "inreg", w - WORDS_PER_TABLE


def write_files(folder, tags, stations):
    tag_file = os.path.join(folder, "tags-%d-%d.csv" % (stations, tags))
    init_file = os.path.join(folder, "init-%d-%d.txt" % (stations, tags))
    with open(tag_file, "w") as t, open(init_file, "w") as i:
        for n, (s, area, w) in enumerate(layout(tags, stations)):
            t.write("t%d_%d,%s,r%d,1,%d,u16\n" % (s, n, area, w + 1, s))
            i.write("%d %s %d %d\n" % (s, area, w, (n * 7 + 1) % 65536))
    return tag_file, init_file


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_host(cmd, seconds, log):
    with open(log, "w") as out:
        proc = subprocess.Popen(cmd + ["--duration", str(seconds)], stdout=out, stderr=subprocess.STDOUT)
        _, status, use = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    text = open(log).read()
    cycles = re.search(r"^cycles (\d+)", text, re.M)
    frames = re.search(r"frames sent (\d+)", text)
    if proc.returncode != 0 or not cycles or not frames:
        sys.exit("host failed (status %d), see %s" % (proc.returncode, log))
    return use.ru_utime + use.ru_stime, int(cycles.group(1)), int(frames.group(1))


def measure(args, tags, stations):
    folder = args.out
    tag_file, init_file = write_files(folder, tags, stations)
    pty_sim = os.path.join(folder, "pty-sim")
    pty_host = os.path.join(folder, "pty-host")
    for p in (pty_sim, pty_host):
        if os.path.lexists(p):
            os.remove(p)
    line = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + pty_sim, "pty,raw,echo=0,link=" + pty_host],
                            stderr=subprocess.DEVNULL)
    sim = None
    try:
        for _ in range(50):
            if os.path.exists(pty_sim) and os.path.exists(pty_host):
                break
            time.sleep(0.1)
        pidfile = os.path.join(folder, "sim.pid")
        if os.path.exists(pidfile):
            os.remove(pidfile)
        station_list = ",".join(str(s) for s in range(1, stations + 1))
        sim = subprocess.Popen([args.sim, "--port", pty_sim, "--baud", "115200", "--parity", "E", "--stations",
                                station_list, "--no-demo", "--init", init_file, "--pidfile", pidfile],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(pidfile) and os.path.getsize(pidfile) > 0:
                break
            time.sleep(0.1)
        cmd = [args.host, "--plain", "--multi-station", "--device-map", "modbus", "--block-size", "123", "-b",
               "115200", "-p", "even", "-l", "0", "--library", args.library, "--tags", tag_file, pty_host]
        span = args.span * (3 if tags >= 100000 else 2 if tags >= 50000 else 1)
        base = os.path.join(folder, "tags-%d-%d" % (stations, tags))
        cpu1, cycles1, frames1 = run_host(cmd, args.short, base + ".short.log")
        cpu2, cycles2, frames2 = run_host(cmd, args.short + span, base + ".long.log")
    finally:
        if sim:
            stop(sim)
        stop(line)
    if cycles2 <= cycles1:
        return None, cycles2 - cycles1, 0
    per_cycle = (cpu2 - cpu1) * 1000.0 / (cycles2 - cycles1)
    return per_cycle, cycles2 - cycles1, (frames2 - frames1) / (cycles2 - cycles1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sizes", default="1000,10000,50000,100000")
    parser.add_argument("--stations", default="1,32")
    parser.add_argument("--short", type=float, default=4)
    parser.add_argument("--span", type=float, default=10)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    lines = []
    for stations in [int(s) for s in args.stations.split(",")]:
        previous = None
        for tags in [int(n) for n in args.sizes.split(",")]:
            cpu, cycles, frames = measure(args, tags, stations)
            line = "tags %d %d cpu_ms_per_cycle %s cycles %d frames_per_cycle %.0f" % (
                stations, tags, "%.2f" % cpu if cpu else "-", cycles, frames)
            if previous and cpu and previous[1]:
                line += " exponent %.2f" % (math.log(cpu / previous[1]) / math.log(tags / previous[0]))
            previous = (tags, cpu)
            print(line, flush=True)
            lines.append(line)
    with open(os.path.join(args.out, "tags.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
