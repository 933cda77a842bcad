#!/usr/bin/env python3
"""The host's MQTT link under load, against the simulator and a mosquitto
broker on loopback, each started and stopped by process id:

  latency   a value change in the simulator (its demo counter, inreg 30001,
            one step every 100 ms from its start) to the message at a
            mosquitto_sub subscriber, polled at 115200 8E1 on morvatic-line
            with -l 100: p50 and p95
  scale     10,000 tags on 4 stations on a pty pair, every value published
            again every second (--mqtt-refresh 1), for --seconds: messages a
            second at the subscriber, the host's CPU and its RSS over time
  outage    the same, the broker stopped for --outage seconds in the middle:
            the RSS before, during and after, and the time from the broker's
            return to the reconnection and to every value at a new subscriber

  mqtt_bench.py --host HOST --sim SIM --line LINE --fixture SCRIPT --dir DIR [--seconds S] [--outage S]

The simulator's change times come from its start, which lies between the
launch and the moment its pidfile appears: latencies are given from the
launch (an upper bound) with the width of that window.
"""

import argparse
import datetime
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

PREFIX = "bench/line"
CLEANUPS = []  # what main() stops at the end, also after a failure, last first


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if probe():
            return
        time.sleep(0.01)
    raise SystemExit("timed out waiting for " + what)


class Broker:
    def __init__(self, directory, port):
        self.conf = os.path.join(directory, "broker.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n"
                    % (port, os.environ.get("USER", "root")))
        self.port, self.directory, self.proc = port, directory, None

    def start(self):
        log = open(os.path.join(self.directory, "broker.log"), "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=log, stderr=subprocess.STDOUT)
        CLEANUPS.append(self.stop)

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("the broker", up)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)


class Subscriber:
    """mosquitto_sub on P/#, each line stamped with time.monotonic() as it comes."""

    def __init__(self, port, topic=PREFIX + "/#"):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t",
                                      topic, "-v"], stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.wall = []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()
        CLEANUPS.append(self.stop)

    def read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))
            self.wall.append(time.time())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def proc_figures(pid):
    """(CPU seconds, RSS KiB) of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/status" % pid) as f:
        rss = re.search(r"VmRSS:\s+(\d+)", f.read())
    if not rss:
        raise OSError("process %d has ended" % pid)
    return cpu, int(rss.group(1))


def start_line(args, d, sim_options, line_options=None):
    env = dict(os.environ)
    if line_options:
        env.update(SIM_FIXTURE_LINE=args.line, SIM_FIXTURE_LINE_OPTIONS=line_options)
    launched = time.monotonic()
    CLEANUPS.append(lambda: stop_line(args, d))
    subprocess.run(["sh", args.fixture, "start", d, args.sim] + sim_options, check=True, env=env, timeout=60)
    return launched, os.path.join(d, "master.pty")


def stop_line(args, d):
    subprocess.run(["sh", args.fixture, "stop", d], timeout=60)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def latency(args):
    d = os.path.join(args.dir, "latency")
    os.makedirs(d, exist_ok=True)
    tags = os.path.join(d, "tags.csv")
    with open(tags, "w") as f:
        f.write("counter,inreg,0,1,1,u16\n")
    port = free_port()
    broker = Broker(d, port)
    broker.start()
    pidfile = os.path.join(d, "sim.pid")
    if os.path.exists(pidfile):
        os.remove(pidfile)
    launched, device = start_line(args, d, ["--stations", "1", "--baud", "115200"], "--baud 115200")
    ready = os.stat(pidfile).st_mtime  # wall clock: the window's other end, converted below
    window_ms = max(0.0, (ready - (time.time() - (time.monotonic() - launched))) * 1000)
    sub = Subscriber(port, PREFIX + "/1/counter")
    host = subprocess.Popen([args.host, "--plain", "-b", "115200", "-p", "E", "--gap-us", "1750", "-l", "100",
                             "--tags", tags, "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-prefix", PREFIX,
                             "--duration", str(args.latency_seconds), device],
                            stdout=open(os.path.join(d, "host.log"), "w"), stderr=subprocess.STDOUT)
    CLEANUPS.append(lambda: host.poll() is None and host.kill())
    host.wait(timeout=args.latency_seconds + 60)
    sub.stop()
    stop_line(args, d)
    broker.stop()
    samples, after_read = [], []
    for (t, line), wall in list(zip(sub.lines, sub.wall))[2:]:  # the first are the retained start
        m = re.search(r'"value": (\d+), "quality": "good", "ts": "([^"]+)"', line)
        if m:
            samples.append((t - (launched + int(m.group(1)) * 0.1)) * 1000)
            after_read.append((wall - datetime.datetime.fromisoformat(m.group(2)).timestamp()) * 1000)
    print("latency: %d messages, change to subscriber p50 %.1f ms, p95 %.1f ms, max %.1f ms "
          "(from the simulator's launch; its start lies up to %.1f ms later)"
          % (len(samples), percentile(samples, 50), percentile(samples, 95), max(samples), window_ms))
    print("latency: the read (the payload's ts, in ms) to subscriber p50 %.1f ms, p95 %.1f ms, max %.1f ms"
          % (percentile(after_read, 50), percentile(after_read, 95), max(after_read)))


def scale(args, outage):
    name = "outage" if outage else "scale"
    d = os.path.join(args.dir, name)
    os.makedirs(d, exist_ok=True)
    tags = os.path.join(d, "tags.csv")
    with open(tags, "w") as f:
        for i in range(10000):
            f.write("t%d,holding,%d,1,%d,u16\n" % (i, 2 * (i // 4), 1 + i % 4))
    port = free_port()
    broker = Broker(d, port)
    broker.start()
    _, device = start_line(args, d, ["--stations", "1,2,3,4", "--no-demo"])
    sub = Subscriber(port)
    log = os.path.join(d, "host.log")
    seconds = args.seconds + (args.outage if outage else 0)
    host = subprocess.Popen([args.host, "--plain", "-l", "100", "--multi-station", "--block-size", "123", "--tags", tags,
                             "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-prefix", PREFIX, "--mqtt-refresh", "1",
                             "--duration", str(seconds), device],
                            stdout=open(log, "w"), stderr=subprocess.STDOUT)
    CLEANUPS.append(lambda: host.poll() is None and host.kill())
    start = time.monotonic()
    rss = []
    cpu0 = None
    events = {}
    while host.poll() is None:
        now = time.monotonic() - start
        try:
            cpu, kib = proc_figures(host.pid)
        except OSError:
            break
        if cpu0 is None and now >= 5:
            cpu0, t0, count0 = cpu, now, len(sub.lines)
        rss.append((now, kib))
        if outage and "stopped" not in events and now >= args.seconds / 2:
            broker.stop()
            sub.stop()
            events["stopped"] = now
        if outage and "stopped" in events and "back" not in events and now >= events["stopped"] + args.outage:
            broker.start()
            events["back"] = time.monotonic() - start
            events["back_wall"] = time.time()
            sub = Subscriber(port)
        if outage and "back" in events and "all" not in events:
            topics = {line.split(" ", 1)[0] for _, line in sub.lines}
            if sum(1 for t in topics if re.match(PREFIX + r"/\d/t\d+$", t)) >= 10000:
                events["all"] = time.monotonic() - start
        if not outage and now >= seconds - 1 and "end" not in events:
            events["end"] = (cpu, now, len(sub.lines))
        time.sleep(0.1 if outage else 0.5)
    host.wait(timeout=60)
    sub.stop()
    stop_line(args, d)
    broker.stop()
    print("%s: RSS KiB every 15 s: %s; max %d" % (
        name, ", ".join("%d" % next(k for t, k in rss if t >= mark) for mark in range(0, int(rss[-1][0]), 15)),
        max(k for _, k in rss)))
    if not outage:
        cpu1, t1, count1 = events["end"]
        print("scale: %.0f messages/s at the subscriber, host CPU %.1f %% of a core (%d s from 5 s on)"
              % ((count1 - count0) / (t1 - t0), 100 * (cpu1 - cpu0) / (t1 - t0), t1 - t0))
        return
    during = [k for t, k in rss if events["stopped"] + 1 <= t <= events["back"]]
    print("outage: broker stopped at %.1f s for %d s; RSS during the outage %d..%d KiB" % (
        events["stopped"], args.outage, min(during), max(during)))
    with open(log) as f:
        connects = re.findall(r"^(\S+) MQTT: connected", f.read(), re.M)
    reconnected = datetime.datetime.fromisoformat(connects[-1]).timestamp() - events["back_wall"]
    print("outage: reconnected %.2f s after the broker's return (the backoff's next try), every value at a new "
          "subscriber %.2f s after that; connections %d"
          % (reconnected, events.get("all", float("nan")) - events["back"] - reconnected, len(connects)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--line", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--outage", type=int, default=30)
    parser.add_argument("--latency-seconds", type=int, default=30)
    parser.add_argument("--only", choices=["latency", "scale", "outage"])
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    try:
        if args.only in (None, "latency"):
            latency(args)
        if args.only in (None, "scale"):
            scale(args, False)
        if args.only in (None, "outage"):
            scale(args, True)
    finally:
        while CLEANUPS:
            CLEANUPS.pop()()
    return 0


if __name__ == "__main__":
    sys.exit(main())
