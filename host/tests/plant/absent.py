#!/usr/bin/env python3
"""Stations that are not on the line: the host against the simulator with
some of the tag file's stations missing, read from the host's --trace.

  absent.py --host HOST [--emulator CMD] --sim SIM [--line LINE] --sample TAGS --dir DIR CASE LINK

CASE:
  one      four stations, station 3 absent
  two      four stations, stations 2 and 4 absent
  all      four stations, none on the line
  sample   the sample tags (--sample, stations 1 and 2), station 2 absent, -l 100 -o 0.2
  four     four stations at the host's defaults, stations 2 and 4 absent
  flap     stations 1 and 2, station 2 present 5 s of every 10
LINK:
  pty      a socat pty pair
  line     morvatic-line at 19200 8E1 with 16-byte FIFO groups and a 2.006 ms
           turnaround, the host keeping the 2.006 ms gap
  tcp      ser2net in front of a socat pty pair, the host on tcp://127.0.0.1:PORT

one and two run three lines at once: the host with all the tags and the
host with only the live stations' tags, 16 s each at the default demotion
(the live stations' cycle time once every absent station is demoted is at
most 1.25 times that without the absent stations' tags); and the host with
--demote-for 1 for 13 s (each absent station is probed once a period and
nothing else of it goes out; the last absent station, brought back by a
restart of the simulator, is read again within one period plus one cycle).
all: with every station absent the host keeps probing and uses under 2 % CPU.
sample: station 1's good replies in the last 15 s of a 30 s run are at least
80 % of those with station 2's tags removed, and station 2 is still probed.
four: at the defaults the first read cycle is whole within 5 s, and station
1 keeps at least 80 % of its good replies over the last 15 s of 30.
flap: a station present 5 s of every 10 is found by a probe within two
periods of each demotion.

Every process started here is stopped by its process id, also on failure,
and every wait is bounded.
"""

import argparse
import os
import shlex
import signal
import statistics
import subprocess
import sys
import time

import host_trace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import ser2net_fixture  # noqa: E402

BAUD = 19200
GAP_US = -(-11 * 3_500_000 // BAUD)  # 3.5 characters of 11 bits, 2006 us
TIMEOUT_S = 0.2  # -o
WAIT_S = 10  # bound of every wait for a process to start or stop
MARGIN_S = 0.3  # for waking up late on a loaded machine (main() widens it under an emulator)
SPREAD = (0.85, 0.55, 0.55, 0.85)  # the periods of a demotion in turn, in parts of --demote-for
FOUR = os.path.join(HERE, "four.csv")
TWO = os.path.join(HERE, "two.csv")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- processes ------------------------------------------------------------------

def stop(p):
    """SIGTERM, then SIGKILL after WAIT_S; reaps the process."""
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(timeout=WAIT_S)


def wait_until(condition, what, process=None, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while not condition():
        if process is not None and process.poll() is not None:
            raise Failure("%s: the process ended first" % what)
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.02)


class Line:
    """One line with the simulator serving some stations on its far end."""

    def __init__(self, args, directory, stations, sim_options=()):
        self.args = args
        self.sim_options = list(sim_options)
        self.dir = directory
        self.kind = args.link
        self.sim = self.link = None
        self.bytes_log = os.path.join(directory, "bytes.log")
        os.makedirs(directory, exist_ok=True)
        for name in ("sim.pty", "master.pty", "sim.pid", "line.pid"):
            if os.path.lexists(self.path(name)):
                os.remove(self.path(name))
        try:
            self.start_link()
            self.start_sim(stations)
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def start_link(self):
        ends = [self.path("sim.pty"), self.path("master.pty")]
        if self.kind == "line":
            cmd = [self.args.line, "--slave-link", ends[0], "--master-link", ends[1], "--baud", str(BAUD),
                   "--parity", "E", "--fifo", "16", "--turnaround-us", str(GAP_US), "--log", self.bytes_log,
                   "--pidfile", self.path("line.pid")]
        else:
            cmd = ["socat", "-d", "-d"] + ["pty,raw,echo=0,link=" + e for e in ends]
        with open(self.path("link.log"), "w") as log:
            self.link = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: all(os.path.exists(e) for e in ends), "the line's pty ends", self.link)
        if self.kind == "tcp":
            self.port = ser2net_fixture.start(self.dir, ends[1], at_once=True)

    def start_sim(self, stations):
        """The simulator serving these stations (none: no simulator)."""
        if not stations:
            return
        pidfile = self.path("sim.pid")
        with open(self.path("sim.log"), "a") as log:
            self.sim = subprocess.Popen([self.args.sim, "--port", self.path("sim.pty"), "--baud", str(BAUD),
                                         "--parity", "E", "--no-demo", "--stations", ",".join(map(str, stations)),
                                         "--pidfile", pidfile] + self.sim_options,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: os.path.exists(pidfile) and os.path.getsize(pidfile) > 0, "the simulator", self.sim)

    def restart_sim(self, stations):
        """Serves these stations from now on; returns when they are served,
        with the time.time() at which the new simulator was started."""
        stop(self.sim)
        self.sim = None
        started = time.time()
        self.start_sim(stations)
        return started

    def device(self):
        return "tcp://127.0.0.1:%d" % self.port if self.kind == "tcp" else self.path("master.pty")

    def stop(self):
        try:
            stop(self.sim)
        finally:
            try:
                if self.kind == "tcp":
                    ser2net_fixture.stop(self.dir)
            finally:
                stop(self.link)

    def requests_on_wire(self):
        """Station of every request in the line's byte log (bytes from the
        master back to back make one frame)."""
        stations, last, last_end = [], None, None
        char_us = 11e6 / BAUD
        with open(self.bytes_log) as f:
            for row in (line.split() for line in f):
                direction, start, end, byte = row[0], float(row[1]), float(row[2]), row[5]
                new = direction != last or last_end is None or start - last_end >= 0.5 * char_us
                if direction == "m" and new:
                    stations.append(int(byte, 16))
                last, last_end = direction, end
        return stations


class Host:
    """morvatic-host polling a line in the background, with --trace, or
    with its --stats file written every 0.1 s."""

    def __init__(self, args, line, options, seconds, name, trace=True):
        self.out = os.path.join(line.dir, name + ".log")
        self.stats_file = os.path.join(line.dir, name + ".stats.csv")
        gap = ["--gap-us", str(GAP_US)] if line.kind == "line" else []
        watch = ["--trace"] if trace else ["--stats", self.stats_file, "--stats-interval", "0.1"]
        cmd = (shlex.split(args.emulator) if args.emulator else []) + [
            args.host, "-b", str(BAUD), "-p", "even"] + gap + [
            "--multi-station", "--plain", "--duration", str(seconds)] + watch + options + [line.device()]
        self.started = time.monotonic()
        self.limit = seconds + 60
        print("$ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
        with open(self.out, "w") as log:
            self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def cpu_seconds(self):
        """User + system time so far, from /proc/PID/stat."""
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def stats(self):
        """The --stats file as it was last written: {station: {column: text}}."""
        with open(self.stats_file) as f:
            rows = [line.rstrip("\n").split(",") for line in f]
        return {int(r[0]): dict(zip(rows[0], r)) for r in rows[1:]}

    def finish(self):
        """Waits for the host's end; its trace."""
        try:
            rc = self.p.wait(timeout=self.limit)
        except subprocess.TimeoutExpired:
            raise Failure("the host did not end within %d s" % self.limit)
        finally:
            stop(self.p)
        check(rc == 0, "host exit status %d, see %s" % (rc, self.out))
        return host_trace.read(self.output())


# --- tags ----------------------------------------------------------------------

def stations_of(tags):
    with open(tags) as f:
        rows = [l.split(",") for l in f if not l.lstrip().startswith("#")]
    return sorted({int(r[4]) for r in rows if len(r) > 4 and r[4].strip().isdigit()})


def without(tags, absent, path):
    """The tag file without the tags of the absent stations."""
    with open(tags) as f, open(path, "w") as out:
        for line in f:
            fields = line.split(",")
            if line.lstrip().startswith("#") or len(fields) < 5 or not fields[4].strip().isdigit() or \
                    int(fields[4]) not in absent:
                out.write(line)
    return path


# --- checks --------------------------------------------------------------------

def demoted_at(trace, stations):
    """When every one of these stations had been demoted once."""
    times = [trace.first("demoted", s) for s in stations]
    missing = [s for s, t in zip(stations, times) if t is None]
    check(not missing, "stations never demoted: %s" % missing)
    return max(times)


def cycle_times(trace, since, until):
    cycles = [end - start for start, end in trace.cycles() if start >= since and end <= until]
    check(len(cycles) >= 3, "only %d whole cycles from %.1f s to %.1f s" % (len(cycles), since, until))
    return cycles


def figure(stats, stations, column):
    return sum(int(stats[s][column]) for s in stations if s in stats)


class Pace:
    """Two hosts at once on lines of their own, one with every tag, one
    without the absent stations' tags, at the default demotion. Without
    --trace, whose lines would cost a pty more than the skipped frames: the
    live stations' good replies from their --stats files, every live frame
    being one a cycle, give the cycle times' ratio."""

    SECONDS = 16

    def __init__(self, args, lines, absent, live, options):
        self.absent, self.live = absent, live
        # A pty has no wire time: there the ratio is one of the host's own
        # costs, a skipped frame's against an exchange's. Under an emulator
        # or a sanitizer the host's instructions cost several times more
        # while much of a pty exchange stays the kernel's and the native
        # simulator's, so that a skipped frame weighs more (1.26-1.34 with
        # half the frames skipped, against 1.11 natively).
        self.bound = 1.6 if args.slowed and args.link == "pty" else 1.25
        self.args, self.lines, self.options = args, lines, options
        self.hosts = []

    def start(self):
        alone = without(FOUR, self.absent, os.path.join(self.args.dir, "alone.csv"))
        for line, tags in zip(self.lines, (FOUR, alone)):
            self.hosts.append(Host(self.args, line, self.options + ["--tags", tags], self.SECONDS, "pace",
                                   trace=False))

    def first_sample(self):
        """Once every absent station is demoted."""
        every = self.hosts[0]
        wait_until(lambda: all("station %d demoted" % s in every.output() for s in self.absent),
                   "the demotion of stations %s" % self.absent, every.p, limit=self.SECONDS - 4)
        time.sleep(0.5)
        self.first = [h.stats() for h in self.hosts]
        self.first_at = time.monotonic() - every.started

    def last_sample(self):
        self.last = [h.stats() for h in self.hosts]
        self.last_at = time.monotonic() - self.hosts[0].started

    def check(self):
        """The live stations' cycle with the absent stations' tags is at most
        the bound times the cycle without them; the absent stations were
        probed, and nothing else of theirs went out."""
        for h in self.hosts:
            h.finish()
        final = self.hosts[0].stats()
        good = [figure(b, self.live, "good_replies") - figure(a, self.live, "good_replies")
                for a, b in zip(self.first, self.last)]
        check(min(good) > 0, "no good replies of the live stations from %.1f s to %.1f s: %s" %
              (self.first_at, self.last_at, good))
        ratio = good[1] / good[0]
        print("live stations' good replies from %.1f s to %.1f s: %d with the absent stations' tags, %d without: "
              "cycle %.2fx" % (self.first_at, self.last_at, good[0], good[1], ratio))
        check(ratio <= self.bound, "the live stations' cycle is %.2f times the cycle without the absent stations "
              "(at most %.2f)" % (ratio, self.bound))
        check(figure(final, self.live, "demotions") == 0, "a live station was demoted: %s" % final)
        # With the default period of 10 s, spread to 8.5, 5.5 and 5.5 s, one
        # probe to three a station after the first sample.
        for st in self.absent:
            sent = int(final[st]["frames_sent"]) - int(self.first[0][st]["frames_sent"])
            check(1 <= sent <= 3 and int(final[st]["frames_skipped"]) > 0,
                  "station %d: %d frames sent after its demotion, %s skipped" %
                  (st, sent, final[st]["frames_skipped"]))


def check_probes(trace, station, period, cycle, since, until):
    """From its demotion to `until` the station's only frames on the line
    are probes, each a period after the failure of the one before, the
    periods spread as SPREAD has them (checked from `since`, when the cycle
    has settled)."""
    demoted = trace.first("demoted", station)
    sent = trace.sent(station, demoted, until)
    others = [a for a in sent if not a.probe]
    check(not others, "station %d: frames other than probes sent while demoted, at %s" %
          (station, ["%.2f" % a.at for a in others]))
    # A probe's failure comes a response timeout after it; the next probe is
    # due a period later and goes out with the station's next frame, within
    # a cycle.
    failures = [demoted] + [a.at + TIMEOUT_S for a in sent]
    waits = [(a.at, a.at - before, SPREAD[i % len(SPREAD)] * period)
             for i, (before, a) in enumerate(zip(failures, sent)) if before >= since]
    print("station %d: %d probes from %.1f s to %.1f s, %s s after the failure before" %
          (station, len(waits), since, until, ", ".join("%.2f" % w for _, w, _ in waits)))
    check(len(waits) >= 2, "station %d: only %d probes from %.1f s to %.1f s" % (station, len(waits), since, until))
    wrong = ["%.2f at %.2f s, not within %.2f..%.2f s" % (w, at, due - 0.05, due + cycle + MARGIN_S)
             for at, w, due in waits if not due - 0.05 <= w <= due + cycle + MARGIN_S]
    check(not wrong, "station %d: probes %s after the failure before" % (station, wrong))


def check_return(trace, station, back_at, period, cycle):
    """A station served again is read again within one period plus one
    cycle (and the response timeout of a probe that went out just before)."""
    good = [a.result_at for a in trace.of(station) if a.result == 1 and a.result_at >= back_at]
    check(good, "station %d, served again at %.2f s, was not read again" % (station, back_at))
    took = good[0] - back_at
    bound = period + 2 * TIMEOUT_S + cycle + MARGIN_S
    print("station %d served again at %.2f s, read again %.2f s later (bound %.2f s)" % (station, back_at, took, bound))
    check(took <= bound, "station %d read again %.2f s after it came back, more than %.2f s" % (station, took, bound))
    restored = trace.first("restored", station)
    check(restored is not None and restored >= back_at, "station %d: no restoration after it came back" % station)
    after = [a for a in trace.of(station) if a.at > restored]
    check(after and all(a.sent and not a.probe for a in after), "station %d: frames after its restoration "
          "were not sent as usual" % station)


def check_wire(line, trace):
    """Every frame the trace shows as sent is on the line, and no other."""
    if line.kind != "line":
        return
    wire = line.requests_on_wire()
    for s in sorted(set(wire) | {a.station for a in trace.attempts}):
        on_wire, traced = wire.count(s), len([a for a in trace.of(s) if a.sent])
        check(on_wire == traced, "station %d: %d requests on the line, %d sent in the trace" % (s, on_wire, traced))


# --- cases ---------------------------------------------------------------------

def poll_and_probe(args, absent):
    """Three lines at once: the pace of the live stations (two hosts), and
    the probes and a station's return with --demote-for 1 (a third)."""
    live = [s for s in stations_of(FOUR) if s not in absent]
    back = absent[-1]
    period = 1.0
    options = ["-l", "0", "-o", str(TIMEOUT_S)]
    lines, probing = [], None
    pace = Pace(args, lines, absent, live, options)
    try:
        for name in ("every", "alone", "probe"):
            lines.append(Line(args, os.path.join(args.dir, name), live))
        pace.start()
        probing = Host(args, lines[2], options + ["--demote-for", str(period), "--tags", FOUR], 13, "probe")
        pace.first_sample()
        time.sleep(max(0.0, probing.started + 9 - time.monotonic()))
        back_at = lines[2].restart_sim(live + [back])
        time.sleep(max(0.0, pace.hosts[0].started + Pace.SECONDS - 1 - time.monotonic()))
        pace.last_sample()
        trace = probing.finish()
        pace.check()
        check_wire(lines[2], trace)
    finally:
        for h in pace.hosts + ([probing] if probing else []):
            stop(h.p)
        for line in lines:
            line.stop()
    back_at = trace.at(back_at)
    demoted = demoted_at(trace, absent)
    check(demoted < back_at - 2 * period, "the absent stations were demoted only at %.1f s" % demoted)
    check(trace.first("restored", back) is None or trace.first("restored", back) >= back_at,
          "station %d restored before it came back" % back)
    cycle = statistics.median(cycle_times(trace, demoted, back_at))
    for s in absent:
        check_probes(trace, s, period, cycle, demoted, back_at if s == back else trace.end)
    check_return(trace, back, back_at, period, cycle)


def case_one(args):
    poll_and_probe(args, [3])


def case_two(args):
    poll_and_probe(args, [2, 4])


def case_all(args):
    """No station answers: the host keeps probing every station, and sleeps
    in between. Four probes, each with its response timeout and the drain
    after it, keep the line busy for 1.6 s of each 3 s period; a host that
    went round its skipped frames meanwhile would spin for the rest."""
    line = Line(args, os.path.join(args.dir, "none"), [])
    host = None
    try:
        host = Host(args, line, ["-l", "0", "-o", str(TIMEOUT_S), "--demote-after", "1", "--demote-for", "3",
                                 "--tags", FOUR], 13, "host")
        time.sleep(max(0.0, host.started + 4 - time.monotonic()))
        t0, cpu0 = time.time(), host.cpu_seconds()
        time.sleep(8)
        t1, cpu1 = time.time(), host.cpu_seconds()
        trace = host.finish()
        check_wire(line, trace)
    finally:
        if host:
            stop(host.p)
        line.stop()
    share = 100 * (cpu1 - cpu0) / (t1 - t0)
    print("CPU from 4 s to 12 s with every station demoted: %.2f %% (%.3f s in %.2f s)" %
          (share, cpu1 - cpu0, t1 - t0))
    since, until = trace.at(t0), trace.at(t1)
    check(demoted_at(trace, stations_of(FOUR)) < since, "not every station demoted before the CPU was measured")
    for s in stations_of(FOUR):
        sent = trace.sent(s, since, until)
        check(sent and all(a.probe for a in sent), "station %d: %d frames from %.1f s to %.1f s, %d of them probes" %
              (s, len(sent), since, until, sum(a.probe for a in sent)))
    check(share < 2.0, "the host used %.2f %% CPU with every station absent" % share)


def case_sample(args):
    """The sample tags with station 2 absent at -l 100 -o 0.2: station 1
    keeps at least 80 % of its pace in the last 15 s of 30 s."""
    tags = args.sample
    alone_tags = without(tags, [2], os.path.join(args.dir, "alone.csv"))
    lines, hosts = [], []
    try:
        for name in ("all", "alone"):
            lines.append(Line(args, os.path.join(args.dir, name), [1]))
        options = ["-l", "100", "-o", "0.2"]
        hosts.append(Host(args, lines[0], options + ["--tags", tags], 30, "host"))
        hosts.append(Host(args, lines[1], options + ["--tags", alone_tags], 30, "host"))
        traces = [h.finish() for h in hosts]
        for line, trace in zip(lines, traces):
            check_wire(line, trace)
    finally:
        for h in hosts:
            stop(h.p)
        for line in lines:
            line.stop()
    with_two, alone = (t.good(1, 15, 30) for t in traces)
    print("station 1's good replies from 15 s to 30 s: %d with station 2's tags, %d without (%.1f %%)" %
          (with_two, alone, 100 * with_two / max(alone, 1)))
    check(alone > 0 and with_two >= 0.8 * alone, "station 1 kept %d of %d good replies" % (with_two, alone))
    probes = traces[0].sent(2, 15, 30)
    check(probes and all(a.probe for a in probes), "station 2 in the last 15 s: %d frames, probes among them %d"
          % (len(probes), sum(a.probe for a in probes)))


def case_four(args):
    """Four stations at the host's defaults (a cycle a second, a response
    timeout of 1 s, 2 repeats), stations 2 and 4 not on the line: the first
    read cycle is whole within 5 s, and station 1 keeps at least 80 % of its
    good replies over the last 15 s of 30 against a line without the absent
    stations' tags."""
    absent, live = [2, 4], [1, 3]
    alone_tags = without(FOUR, absent, os.path.join(args.dir, "alone.csv"))
    lines, hosts = [], []
    try:
        for name in ("every", "alone"):
            lines.append(Line(args, os.path.join(args.dir, name), live))
        for line, tags in zip(lines, (FOUR, alone_tags)):
            hosts.append(Host(args, line, ["--tags", tags], 30, "host"))
        traces = [h.finish() for h in hosts]
        for line, trace in zip(lines, traces):
            check_wire(line, trace)
    finally:
        for h in hosts:
            stop(h.p)
        for line in lines:
            line.stop()
    cycles = traces[0].cycles()
    check(cycles, "no whole read cycle")
    print("first whole read cycle at %.2f s" % cycles[0][1])
    check(cycles[0][1] <= 5 + MARGIN_S, "the first read cycle was whole only at %.2f s" % cycles[0][1])
    with_absent, alone = (t.good(1, 15, 30) for t in traces)
    print("station 1's good replies from 15 s to 30 s: %d with stations 2 and 4's tags, %d without (%.1f %%)" %
          (with_absent, alone, 100 * with_absent / max(alone, 1)))
    check(alone > 0 and with_absent >= 0.8 * alone, "station 1 kept %d of %d good replies" % (with_absent, alone))


def case_flap(args):
    """Station 2 answers 5 s of every 10 (the simulator's --away), beside
    station 1, with -l 0 -o 0.2 and the default period of 10 s: each time it
    is taken off scan, a probe finds it again within two periods."""
    line = Line(args, os.path.join(args.dir, "flap"), [1, 2], ["--away", "2:5000:5000"])
    host = None
    seconds = 45
    try:
        host = Host(args, line, ["-l", "0", "-o", str(TIMEOUT_S), "--tags", TWO], seconds, "host")
        trace = host.finish()
        check_wire(line, trace)
    finally:
        if host:
            stop(host.p)
        line.stop()
    changes = [(at, kind) for at, st, kind in trace.events if st == 2]
    demoted = [at for at, kind in changes if kind == "demoted"]
    check(len(demoted) >= 2, "station 2 was demoted %d times in %d s" % (len(demoted), seconds))
    bound = 2 * 10 + TIMEOUT_S + MARGIN_S
    for at in demoted:
        back = [t for t, kind in changes if kind == "restored" and t > at]
        took = (back[0] if back else trace.end) - at
        print("station 2 demoted at %.1f s, %s" % (at, "restored %.1f s later" % took if back else "not restored"))
        check(took <= bound or (not back and trace.end - at <= bound),
              "station 2, demoted at %.1f s, was off scan %.1f s (at most %.1f)" % (at, took, bound))


CASES = {"one": case_one, "two": case_two, "all": case_all, "sample": case_sample, "four": case_four, "flap": case_flap}


def main():
    parser = argparse.ArgumentParser()
    for name in ("host", "emulator", "sim", "line", "sample", "dir"):
        parser.add_argument("--" + name, default="")
    parser.add_argument("--slowed", action="store_true", help="the host runs under a sanitizer (or --emulator)")
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("link", choices=("pty", "line", "tcp"))
    args = parser.parse_args()
    if args.link == "tcp" and not ser2net_fixture.program():
        print("skipped: no ser2net")
        return 0
    if args.link == "line" and not args.line:
        args.line = os.path.join(os.path.dirname(args.sim), "morvatic-line")
    os.makedirs(args.dir, exist_ok=True)
    args.slowed = args.slowed or bool(args.emulator)
    if args.emulator:
        global MARGIN_S
        MARGIN_S = 1.0
    try:
        CASES[args.case](args)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed: %s %s" % (args.case, args.link))
    return 0


if __name__ == "__main__":
    sys.exit(main())
