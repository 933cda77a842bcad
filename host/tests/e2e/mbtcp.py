#!/usr/bin/env python3
"""Modbus TCP end-to-end scenarios: morvatic-host -m tcp against the
simulator's Modbus TCP server (morvatic-sim --tcp) and against pymodbus's,
with mbpoll -m tcp side by side on the same command lines. Each scenario
starts its servers on free loopback ports and stops them by process id.

  mbtcp.py --host HOST --sim SIM --dir DIR --data DATA SCENARIO
  mbtcp.py --list
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import time

import e2e
from e2e import Failure, check

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
PYMODBUS_SERVER = os.path.join(PEERS, "pymodbus_tcp_server.py")
START_S = 10  # a server that has not started within this is a failure


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A Modbus TCP server on a free loopback port, started by the scenario
    and stopped by its process id (SIGTERM; SIGKILL is a failure). Its pid
    goes where dump_state finds it (DIR/sim.proc), its memory to
    DIR/state.txt."""

    def __init__(self, s, options, peer=False, name="sim", port=0):
        self.dir = s.dir
        self.port = port or free_port()
        self.name = name
        pidfile = os.path.join(s.dir, name + ".pid")
        if os.path.exists(pidfile):
            os.remove(pidfile)
        state = os.path.join(s.dir, "state.txt")
        if peer:
            cmd = ["/usr/bin/python3", PYMODBUS_SERVER, "--port", str(self.port)]
        else:
            cmd = [s.args.sim, "--tcp", str(self.port), "--no-demo"]
        cmd += ["--state", state, "--pidfile", pidfile] + [o.format(data=s.data) for o in options]
        print("$ " + " ".join(cmd), flush=True)
        self.log = open(os.path.join(s.dir, name + ".log"), "w")
        self.p = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_S
        while not os.path.exists(pidfile):
            if self.p.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Failure("%s did not start: %s" % (name, open(self.log.name).read()[-1000:]))
            time.sleep(0.02)
        if name == "sim":
            with open(os.path.join(s.dir, "sim.proc"), "w") as f:
                f.write("%d\n" % self.p.pid)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=START_S)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
                raise Failure("%s needed SIGKILL" % self.name)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class TcpScenario(e2e.Scenario):
    """The host with -m tcp -p PORT 127.0.0.1; mbpoll likewise."""

    def __init__(self, args):
        super().__init__(args)
        os.makedirs(self.dir, exist_ok=True)
        self.port = 0
        self.extra = []  # options for every host run

    def command(self, options):
        return [self.args.host, "--log", "changes", "-m", "tcp", "-p", str(self.port)] + self.extra + options + [
            self.device()]

    def device(self):
        return "127.0.0.1"

    def mbpoll_line(self):
        return ["-m", "tcp", "-p", str(self.port)]

    def mbpoll_device(self):
        return "127.0.0.1"

    def serve(self, options, peer=False, name="sim"):
        server = Server(self, options, peer, name)
        self.port = server.port
        return server


AREAS = ["--stations", "1", "--init", "{data}/areas-init.txt"]
COMPARE = ["--stations", "1", "--init", "{data}/compare-init.txt"]
FRAMING = ["--stations", "1", "--init", "{data}/framing-init.txt"]


def with_plc_map(scenario, line):
    """An RTU scenario over Modbus TCP: its tags and the simulator's memory
    number the tables as the driver does, so the device map is plc."""
    def run(s):
        with s.serve(line):
            s.extra = ["--device-map", "plc"]
            scenario(s)
    return run


def scenario_mbpoll(s, peer):
    """mbpoll -m tcp and the host with the same command lines read the same
    values from all four tables and both split areas, and each reads back
    the other's writes (functions 5, 15, 6, 16)."""
    with s.serve(COMPARE, peer=peer):
        e2e.scenario_mbpoll(s, "modbus")


def scenario_default_map(s):
    """A Modbus TCP device is a standard device: without --device-map, -t 4
    -r 1 reads protocol address 0, as mbpoll does."""
    with s.serve(COMPARE):
        run = s.host(["-1", "-l", "0", "--plain", "--trace", "-t", "4", "-r", "1", "-c", "4"])
        check(run.lines(r" TX 01 03 00 00 00 04 .*\(driver 40001 -> device 0\)"), "not sent to address 0")
        check(e2e.values_of(e2e.polled(run.out)) == e2e.values_of(e2e.mbpoll(s, ["-t", "4", "-c", "4", "-r", "1"])),
              "mbpoll reads other values")


SANE_S = 3


def good_rate(s, options):
    """Good replies a second of a -l 0 poll of the framing tags for SANE_S
    seconds, and the run (traced, so that every reply taken is checked)."""
    run = e2e.poll_framing(s, ["--device-map", "plc", "-o", "0.3", "--duration", str(SANE_S)] + options)
    frames, good = e2e.summary_counts(run)
    return good / SANE_S, run


def scenario_matching(s, fault):
    """Against a server that sends a stray before (or after) every reply, or
    every reply a byte at a time: no value is another request's, and the
    good replies come at a quarter of the sane server's rate at least."""
    tags = e2e.read_tags(s.path("framing.csv"))
    with s.serve(FRAMING):
        sane, _ = good_rate(s, [])
    with s.serve(FRAMING + ["--tcp-fault", fault]):
        rate, run = good_rate(s, [])
        e2e.check_framing_values(run, tags, e2e.dump_state(s.dir), s.values)
        strays = int(run.lines(r"strays discarded (\d+)")[-1].group(1))
    print("figures: %s: %.0f good replies/s, sane %.0f/s (%.2f), %d strays" % (fault, rate, sane, rate / sane, strays))
    check(rate >= sane / 4, "%s: %.0f good replies/s, under a quarter of %.0f" % (fault, rate, sane))
    if fault != "pieces":
        check(strays > 0, "no stray counted")


def scenario_bounded(s, fault):
    """A lying length field or a flood: --duration and SIGINT end the host
    on time, its memory stays flat and well under 100 MB."""
    with s.serve(FRAMING + ["--tcp-fault", fault]):
        e2e.check_flood_ends(s)
        e2e.check_flood_memory(s, seconds=10)


def scenario_reconnect(s):
    """A server that closes after every 3 requests is connected again (a
    STATE line and a count each), and every value read is the right one;
    one that goes away is tried after 100, 200, 400 ms..., and polling
    resumes when it is back."""
    tags = e2e.read_tags(s.path("framing.csv"))
    metrics = os.path.join(s.dir, "metrics.prom")
    with s.serve(FRAMING + ["--close-after", "3"]):
        run = s.host(["-l", "50", "--plain", "--device-map", "plc", "--duration", "2", "--tags",
                      s.path("framing.csv"), "--values", s.values, "--metrics", metrics])
        e2e.check_shown_values(run, tags, e2e.dump_state(s.dir))
    reconnects = run.lines(r"STATE device 127\.0\.0\.1:\d+ reconnecting in (\d+) ms")
    check(len(reconnects) >= 5, "%d reconnects" % len(reconnects))
    with open(metrics) as f:
        m = re.search(r"^morvatic_reconnects_total(?:\{[^}]*\})? (\d+)", f.read(), re.M)
    check(m and int(m.group(1)) == len(reconnects), "metrics: %s, STATE lines %d" % (m and m.group(1), len(reconnects)))
    # Away for about 1.5 s, then back on the same port.
    server = s.serve(FRAMING)
    host = e2e.Background(s, ["-l", "50", "--plain", "--device-map", "plc", "--duration", "5", "--tags",
                              s.path("framing.csv")], None, "away")
    try:
        host.wait_for(r" VALUE ", 10)
        server.stop()
        host.wait_for(r"reconnecting in 800 ms", 10)
        server = Server(s, FRAMING, port=s.port)
        host.wait_for(r"is back, polling resumes", 10)
        check(host.ended_within(20), "the host did not end")
        out = host.text()
    finally:
        host.close()
        server.stop()
    delays = [int(m) for m in re.findall(r"reconnecting in (\d+) ms", out)]
    print("figures: reconnect delays %s" % delays)
    check(delays[:4] == [100, 200, 400, 800], "reconnect delays %s" % delays)
    back = out.index("is back, polling resumes")
    check(re.search(r"POLL| VALUE |reported failures", out[back:]), "no polling after the server came back")


def scenario_silent(s):
    """A server that takes the connection and never answers: its unit is
    demoted as a silent station on a line is."""
    with s.serve(FRAMING + ["--tcp-fault", "silent"]):
        run = s.host(["-l", "0", "--plain", "-o", "0.1", "--retry", "0", "--demote-after", "2", "--demote-for",
                      "5", "--duration", "1.5", "--tags", s.path("framing.csv")])
    check(run.lines(r"STATE station 1 demoted until"), "station 1 not demoted")
    check(not run.lines(r" VALUE "), "a value from a server that says nothing")


def scenario_per_cycle(s):
    """--tcp-per-cycle connects for each read cycle and closes after it:
    against a server that closes a connection after 2 requests, the two
    blocks of one cycle, every exchange is good and none needs a reconnect."""
    tags = e2e.read_tags(s.path("framing.csv"))
    with s.serve(FRAMING + ["--close-after", "2"]):
        run = s.host(["-l", "100", "--plain", "--device-map", "plc", "--tcp-per-cycle", "--duration", "1.5",
                      "--tags", s.path("framing.csv"), "--values", s.values])
        e2e.check_shown_values(run, tags, e2e.dump_state(s.dir))
    frames, good = e2e.summary_counts(run)
    cycles = int(run.lines(r"^cycles (\d+)")[-1].group(1))
    check(cycles >= 10 and frames == good, "cycles %d, frames %d, good %d" % (cycles, frames, good))
    check(not run.lines(r"reconnecting"), "reconnects under --tcp-per-cycle")


def scenario_units(s):
    """One connection serves several units (a TCP-to-RTU gateway): values
    kept apart per unit; a unit that is not there gets no reply."""
    with s.serve(["--stations", "1,2,3", "--init", "{data}/stations-init.txt"]):
        s.extra = ["--device-map", "plc"]
        e2e.scenario_stations(s)


def scenario_missing(s):
    """Nothing listens at the address: exit status 4 with the address."""
    s.port = free_port()
    run = s.host(["-1", "-o", "0.5"], expect_rc=4)
    check(run.lines(r"cannot connect to 127\.0\.0\.1:%d: Connection refused" % s.port), "no message")


SCENARIOS = {
    "cyclic": with_plc_map(e2e.scenario_cyclic, AREAS),
    "writes-queued": with_plc_map(lambda s: e2e.scenario_writes(s, "queued"), AREAS),
    "writes-direct": with_plc_map(lambda s: e2e.scenario_writes(s, "direct"), AREAS),
    "once": with_plc_map(e2e.scenario_once, AREAS),
    "units": scenario_units,
    "mbpoll": lambda s: scenario_mbpoll(s, peer=False),
    "peer-mbpoll": lambda s: scenario_mbpoll(s, peer=True),
    "default-map": scenario_default_map,
    "stale-id": lambda s: scenario_matching(s, "stale-id"),
    "other-unit": lambda s: scenario_matching(s, "other-unit"),
    "duplicate": lambda s: scenario_matching(s, "duplicate"),
    "pieces": lambda s: scenario_matching(s, "pieces"),
    "lying-length": lambda s: scenario_bounded(s, "lying-length"),
    "flood": lambda s: scenario_bounded(s, "flood"),
    "reconnect": scenario_reconnect,
    "silent": scenario_silent,
    "per-cycle": scenario_per_cycle,
    "missing": scenario_missing,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--sim", default="")
    parser.add_argument("--dir", default="")
    parser.add_argument("--data", default="")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("scenario", nargs="?", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    if args.list:
        peers = e2e.pymodbus_available()
        for name in sorted(SCENARIOS):
            if name.startswith("peer-") and not peers:
                print("%s: skipped, /usr/bin/python3 has no pymodbus (python3-pymodbus)" % name, file=sys.stderr)
                continue
            print(name)
        return 0
    if not (args.host and args.sim and args.dir and args.data and args.scenario):
        parser.error("give --host, --sim, --dir, --data and a scenario")
    s = TcpScenario(args)
    try:
        SCENARIOS[args.scenario](s)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed: %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
