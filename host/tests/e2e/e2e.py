#!/usr/bin/env python3
"""End-to-end scenarios of morvatic-host against morvatic-sim.

Each scenario runs the host (optionally under an emulator) against the
simulator that its CTest fixture started on a socat pty pair in --dir, then
checks what the host printed, the values it wrote with --values and the
simulator's memory (--state, dumped on SIGUSR1).

  e2e.py --host HOST [--emulator CMD] --dir DIR --data DATA --sim SIM --fixture SCRIPT SCENARIO
  e2e.py --dir DIR --data DATA --sim SIM --fixture SCRIPT --start SCENARIO | --stop SCENARIO
  e2e.py --list

With --wire BAUD (in both calls) the line is morvatic-line at BAUD, 8E1, in
socat's place (--line, default: beside --sim), and the host keeps its frame
gap there.

LINES below holds each scenario's simulator options: --start starts the
scenario's line with them (the CTest fixture does so), --list prints every
scenario with "line" or "-" (CMake makes its tests from it).
"""

import argparse
import csv
import datetime
import json
import os
import re
import select
import shlex
import signal
import struct
import subprocess
import sys
import time

import ser2net_fixture
import simstate

TIMEOUT = 60  # seconds for one host run, far above what any scenario needs


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- the simulator's memory -------------------------------------------------

def read_pid(directory, name):
    with open(os.path.join(directory, name + ".proc")) as f:
        return int(f.read().split()[0])


def dump_state(directory):
    """Has the simulator write its memory now and returns it as a dict."""
    path = os.path.join(directory, "state.txt")
    before = os.stat(path).st_mtime_ns if os.path.exists(path) else None
    os.kill(read_pid(directory, "sim"), signal.SIGUSR1)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.stat(path).st_mtime_ns != before:
            break
        time.sleep(0.02)
    else:
        raise Failure("the simulator wrote no state file")
    return simstate.read_state(path)


# --- tags and values ----------------------------------------------------------

BIT_TYPES = {"bit"}
WIDE_TYPES = {"s32", "u32", "float"}
AREA_NAMES = {"input": 0, "coil": 1, "input-coil": 2, "inreg": 3, "holding": 4, "inreg-holding": 5}


def read_tags(path):
    tags = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or line.lower().startswith("label,"):
                continue
            # The six columns of every tag; scale, offset and unit may follow.
            label, area, address, count, station, kind = [p.strip() for p in line.split(",")][:6]
            area = AREA_NAMES.get(area, None) if not area.isdigit() else int(area)
            # A 32-bit type's -hi or -lo; the host's default is the low word first.
            order = kind[-2:] if kind.endswith(("-hi", "-lo")) else "lo"
            tags[label] = dict(label=label, area=area, text=address, count=int(count),
                               station=int(station), type=kind.split("-")[0], order=order)
    return tags


def number_of(area, text):
    if area <= 2:
        byte, bit = text.split(".")
        return int(byte) * 8 + int(bit)
    return int(text) // 2


def read_location(area, n):
    """Simulator table and address that a read of unit n of the area reaches."""
    return {0: ("input", 10001 + n), 1: ("coil", 1 + n), 2: ("input", 10065 + n),
            3: ("inreg", 30001 + n), 4: ("holding", (40001 + n) % 65536), 5: ("inreg", 30017 + n)}[area]


def write_location(area, n):
    """Simulator table and address that a write of unit n of the area reaches."""
    return {1: ("coil", 1 + n), 2: ("coil", 65 + n), 4: ("holding", (40001 + n) % 65536),
            5: ("holding", 40017 + n)}[area]


def to_units(tag, values):
    """Raw bits or 16-bit words of value texts in the tag's display type."""
    units = []
    for v in values:
        kind = tag["type"]
        if kind == "bit":
            units.append(1 if v in ("1", "on", "true") else 0)
        elif kind in ("s16", "u16", "hex"):
            units.append(int(v, 0) & 0xFFFF)
        elif kind in ("s32", "u32", "float"):
            u = int(v, 0) & 0xFFFFFFFF if kind != "float" else struct.unpack(">I", struct.pack(">f", float(v)))[0]
            units += [u >> 16, u & 0xFFFF] if tag.get("order") == "hi" else [u & 0xFFFF, u >> 16]
    return units


def expected_units(tag, state, location=read_location):
    n = number_of(tag["area"], tag["text"])
    width = 1 if tag["type"] == "bit" else (2 if tag["type"] in WIDE_TYPES else 1)
    return [state.get((tag["station"],) + location(tag["area"], n + i), 0) for i in range(tag["count"] * width)]


def read_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            # A string value comes in double quotes.
            label, station, area, address, value, quality, age = shlex.split(line)
            values[label] = dict(station=int(station), area=int(area), text=address, values=value.split(","),
                                 quality=quality, age=age)
    return values


def check_shown_values(run, tags, state):
    """Every value the host showed (its VALUE lines, one for each change) is
    the tag's own value in the simulator, never another request's."""
    wrong = []
    shown = run.lines(r" VALUE (\S+) st \d+ \S+ \S+ = (\S+)$")
    for m in shown:
        tag = tags[m.group(1)]
        got = to_units(tag, m.group(2).split(","))
        want = expected_units(tag, state)
        if got != want:
            wrong.append("%s: shown %s, simulator %s" % (m.group(1), got, want))
    check(shown, "no value shown")
    check(not wrong, "values shown that the tag does not hold:\n  " + "\n  ".join(wrong))


def compare_values(tags, values, state, labels=None):
    """Every tag's final value equals the simulator's memory."""
    problems = []
    for label, tag in tags.items():
        if labels is not None and label not in labels:
            continue
        check(label in values, "no value for %s" % label)
        got = to_units(tag, values[label]["values"])
        want = expected_units(tag, state)
        if got != want:
            problems.append("%s: host %s, simulator %s" % (label, got, want))
    check(not problems, "values differ from the simulator:\n  " + "\n  ".join(problems))


# --- running the host -----------------------------------------------------------

class Run:
    def __init__(self, rc, out, err=None):
        self.rc = rc
        self.out = out
        self.err = err  # stderr, when it was kept apart from stdout

    def lines(self, pattern):
        return [m for m in (re.search(pattern, line) for line in self.out.splitlines()) if m]

    def exchanges(self):
        """(frame, [results]) for every frame sent, repeats listed under one entry."""
        sent = []
        current = None
        for line in self.out.splitlines():
            m = re.search(r" TX ([0-9A-F ]+?)  \|", line)
            if m:
                if current is None or current["frame"] != m.group(1) or current["closed"]:
                    current = {"frame": m.group(1), "results": [], "closed": False}
                    sent.append(current)
                continue
            m = re.search(r" RESULT (\d+) ", line)
            if m and current is not None:
                current["results"].append(int(m.group(1)))
                current["closed"] = int(m.group(1)) != 0
        return sent


class Scenario:
    def __init__(self, args):
        self.args = args
        self.name = args.scenario
        self.dir = args.dir
        self.data = args.data
        self.values = os.path.join(self.dir, "values.txt")

    def path(self, name):
        return os.path.join(self.data, name)

    def wire_options(self):
        baud = getattr(self.args, "wire", 0)
        if not baud:
            return []
        gap_us = 1750 if baud > 19200 else -(-11 * 3500000 // baud)
        return ["-b", str(baud), "-p", "E", "--gap-us", str(gap_us)]

    def command(self, options):
        """The host's command line; its plain lines tell every value change
        unless the options say otherwise."""
        emulator = shlex.split(self.args.emulator) if self.args.emulator else []
        return emulator + [self.args.host, "--log", "changes"] + self.wire_options() + options + [self.device()]

    def device(self):
        return os.path.join(self.dir, "master.pty")

    def mbpoll_line(self):
        """mbpoll's options for the way to the line; its device."""
        return ["-m", "rtu", "-b", "19200", "-P", "even"]

    def mbpoll_device(self):
        return os.path.join(self.dir, "master.pty")

    def host(self, options, expect_rc=0, device=True, background=False, after=(), cwd=None, apart=False):
        """Runs the host; its stderr is merged into stdout unless apart."""
        cmd = self.command(options) if device else (shlex.split(self.args.emulator or "") + [self.args.host] + options)
        cmd += list(after)
        print("$ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
        if background:
            return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE if apart else subprocess.STDOUT,
                               text=True, timeout=TIMEOUT, cwd=cwd)
        except subprocess.TimeoutExpired as e:
            raise Failure("the host did not end within %d s:\n%s" % (TIMEOUT, e.stdout or ""))
        print(p.stdout)
        if apart:
            print("stderr:\n" + p.stderr)
        if expect_rc is not None:
            check(p.returncode == expect_rc, "host exit status %d, expected %d" % (p.returncode, expect_rc))
        return Run(p.returncode, p.stdout, p.stderr)

    def host_meanwhile(self, options, meanwhile):
        """Runs the host in the background and meanwhile(p), which returns
        the host's output it read itself (or ""); then waits for the host's
        end. The host is killed when either fails. Returns the whole output."""
        p = self.host(options, background=True)
        try:
            early = meanwhile(p) or ""
            rest, _ = p.communicate(timeout=TIMEOUT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        out = early + rest
        print(out)
        return Run(p.returncode, out)

    def fixture(self, action):
        """Starts or stops the scenario's line: socat and the simulator with its LINES options."""
        cmd = ["sh", self.args.fixture, action, self.dir]
        env = None
        line_rate = []
        if self.args.wire:
            line = self.args.line or os.path.join(os.path.dirname(self.args.sim), "morvatic-line")
            options = "--baud %d" % self.args.wire + (" --fifo %d" % self.args.fifo if self.args.fifo else "")
            env = dict(os.environ, SIM_FIXTURE_LINE=line, SIM_FIXTURE_LINE_OPTIONS=options)
            # The simulator reckons the silences of its faults at the line's rate.
            line_rate = ["--baud", str(self.args.wire)] if not slave_of(self.name) else []
        if action == "start":
            cmd += [slave_of(self.name) or self.args.sim, "--state", os.path.join(self.dir, "state.txt")] + line_rate
            cmd += [o.format(data=self.data) for o in LINES[self.name]]
        subprocess.run(cmd, check=True, timeout=60, env=env)


# --- scenarios ------------------------------------------------------------------------

def scenario_cyclic(s, remote=False):
    """One read cycle over all six areas: every value equals the simulator's."""
    tags = read_tags(s.path("areas.csv"))
    extra = ["--remote"] if remote else []
    run = s.host(["-1", "-l", "0", "--trace", "--tags", s.path("areas.csv"), "--values", s.values] + extra)
    check("reported failures: none" in run.out, "failures reported")
    functions = {int(e["frame"].split()[1], 16) for e in run.exchanges()} if not remote else set()
    if not remote:
        check(functions == {1, 2, 3, 4}, "read functions used: %s" % sorted(functions))
    compare_values(tags, read_values(s.values), dump_state(s.dir))


def scenario_poller(s):
    """Without a tag file, as the usual pollers: -a/-t/-r/-c choose what is
    polled, a steady value is shown once, and the values after the device are
    written there."""
    run = s.host(["-1", "-l", "0", "--plain", "-a", "1", "-t", "3:s16", "-r", "1", "-c", "3"])
    check(run.lines(r" POLL slave 1 inreg$") and "\n[1]: 1234\n[2]: -1\n[3]: 7\n" in run.out,
          "input registers not shown a register a line")
    # A value that does not change is shown once, however many cycles read it.
    run = s.host(["-l", "10", "--duration", "1", "--plain", "-a", "1", "-t", "3:s16", "-r", "1", "-c", "3"])
    cycles = [int(m.group(1)) for m in run.lines(r"\bcycles (\d+)")]
    check(cycles and cycles[-1] >= 10, "too few cycles: %s" % cycles)
    check(len(run.lines(r" POLL slave 1 inreg")) == 1, "a steady value shown more than once")
    check(run.lines(r"^--- morvatic-host summary ---$"), "the summary does not start on its own line")
    # Options after the device and the values, as mbpoll takes them.
    run = s.host(["-1", "-l", "0", "--plain"], after=["-5", "7", "-t", "4:s16", "-r", "251", "-c", "2"])
    check(run.lines(r"write holding:251 = -5,7: read back -5,7, ok"), "values after the device not written")
    state = dump_state(s.dir)
    check(state.get((1, "holding", 40251)) == 65531 and state.get((1, "holding", 40252)) == 7,
          "simulator does not hold the written values")


def scenario_rs485(s):
    """A pty has no RS-485 mode: the host says so and stops, then polls without it."""
    run = s.host(["-1", "--rs485", "--tags", s.path("areas.csv")], expect_rc=4)
    check(run.lines(r"does not support RS-485 mode \(TIOCSRS485: "), "no clear RS-485 message")
    s.host(["-1", "-l", "0", "--tags", s.path("areas.csv")])


def scenario_remote(s):
    """The same cycle in remote frames, then queued writes in remote frames."""
    scenario_cyclic(s, remote=True)
    run = s.host(["-1", "-l", "0", "--trace", "--remote", "--tags", s.path("areas.csv"), "--values", s.values,
                  "--write", "hold=31,32", "--write", "coils=0,1,1"])
    # A remote frame starts with its own length.
    check(all(int(e["frame"].split()[0], 16) == len(e["frame"].split()) for e in run.exchanges()),
          "a frame that is not a remote frame went out")
    check(len(run.lines(r"write (hold|coils) = .*read back .*, ok")) == 2, "writes not read back")
    state = dump_state(s.dir)
    check(state.get((1, "holding", 40101)) == 31 and state.get((1, "holding", 40102)) == 32, "hold not written")
    check(state.get((1, "coil", 1), 0) == 0 and state.get((1, "coil", 2)) == 1 and state.get((1, "coil", 3)) == 1,
          "coils not written")
    compare_values(read_tags(s.path("areas.csv")), read_values(s.values), state)


WRITES = [("coils", "1,0,1"), ("icoils", "1,1"), ("hold", "777,888"), ("hold_f", "-2.5"), ("ih", "0x00FF"),
          ("big", "1,2,3,4,5,6,7,8,9,10")]


def scenario_writes(s, mode):
    """Writes to the four writable areas reach the simulator and read back."""
    tags = read_tags(s.path("areas.csv"))
    options = ["-1", "-l", "0", "--block-size", "4", "--write-mode", mode, "--tags", s.path("areas.csv"),
               "--values", s.values]
    for label, values in WRITES:
        options += ["--write", "%s=%s" % (label, values)]
    run = s.host(options)
    for label, values in WRITES:
        tag = tags[label]
        if tag["area"] in (2, 5):
            check(run.lines(r"write %s = .* acknowledged" % label), "%s not acknowledged" % label)
        else:
            check(run.lines(r"write %s = .*: read back .*, ok" % label), "%s not read back" % label)
    state = dump_state(s.dir)
    for label, values in WRITES:
        tag = tags[label]
        want = to_units(tag, values.split(","))
        got = expected_units(tag, state, write_location)[: len(want)]
        check(got == want, "%s: simulator holds %s after writing %s" % (label, got, want))
    # Areas 2 and 5 are read from other tables than they are written to: their
    # image shows the written value until the next read, so only the others
    # can be held against the simulator's memory.
    compare_values(tags, read_values(s.values), state, labels={l for l in tags if tags[l]["area"] not in (2, 5)})


def scenario_long_writes(s):
    """A write of 1500 coils (a request a coil) and one of 300 registers, in
    both modes: every value reaches the simulator."""
    tags = read_tags(s.path("long.csv"))
    for mode, pattern in (("queued", lambda i: i % 3 == 0), ("direct", lambda i: i % 5 == 0)):
        coils = ["1" if pattern(i) else "0" for i in range(1500)]
        words = [str((i * 7 + (mode == "direct")) & 0xFFFF) for i in range(300)]
        run = s.host(["-1", "-l", "0", "--block-size", "100", "--write-mode", mode, "--tags", s.path("long.csv"),
                      "--write", "many_coils=" + ",".join(coils), "--write", "many_words=" + ",".join(words)])
        check(len(run.lines(r"write many_\w+ = .*: read back .*, ok")) == 2, "%s: not read back" % mode)
        state = dump_state(s.dir)
        check(expected_units(tags["many_coils"], state, write_location) == [int(c) for c in coils],
              "%s: coils in the simulator differ" % mode)
        check(expected_units(tags["many_words"], state, write_location) == [int(w) for w in words],
              "%s: registers in the simulator differ" % mode)


def scenario_once(s):
    """One-shot reads end in their completion callback with the PLC's values,
    a request of several blocks in one callback."""
    tags = read_tags(s.path("areas.csv"))
    labels = ["ireg", "hold_f", "big", "in_bits_hi"]
    options = ["-1", "-l", "0", "--trace", "--block-size", "4", "--tags", s.path("areas.csv")]
    for label in labels:
        options += ["--once", label]
    run = s.host(options)
    state = dump_state(s.dir)
    for label in labels:
        found = run.lines(r"ONCE %s st \d+ \S+ \S+ = (\S+)" % label)
        check(len(found) == 1, "%s: %d completions" % (label, len(found)))
        got = to_units(tags[label], found[0].group(1).split(","))
        check(got == expected_units(tags[label], state), "%s: once-read gave %s" % (label, got))


def scenario_stations(s):
    """Several stations on one line, values kept apart per station."""
    tags = read_tags(s.path("stations.csv"))
    run = s.host(["-1", "-l", "0", "--trace", "--multi-station", "--tags", s.path("stations.csv"),
                  "--values", s.values, "--write", "s2_hold=7,8"])
    stations = {int(e["frame"].split()[0], 16) for e in run.exchanges()}
    check(stations == {1, 2, 3}, "stations polled: %s" % sorted(stations))
    state = dump_state(s.dir)
    check(state.get((2, "holding", 40011)) == 7 and state.get((2, "holding", 40012)) == 8,
          "write to station 2 missing")
    check(state.get((1, "holding", 40011)) == 111, "write went to another station")
    compare_values(tags, read_values(s.values), state)
    # mbpoll's station list: one read of the same registers from each.
    run = s.host(["-1", "-l", "0", "--plain", "-a", "1,2:3", "-t", "3", "-r", "1", "-c", "2"])
    for station in (1, 2, 3):
        at = run.out.find("POLL slave %d inreg\n" % station)
        check(at >= 0, "station %d not polled" % station)
        want = [state.get((station, "inreg", 30001 + i), 0) for i in range(2)]
        check(values_of(polled(run.out[at:])[:2]) == want, "station %d: not %s" % (station, want))


# Each fault's results for its frame with --retry 2: the repeats (0) and the
# code reported after them, or the success that follows.
FAULT_RESULTS = {
    "f_silent": [0, 0, 41],        # no reply
    "f_crc": [0, 0, 11],           # reply check failed
    "f_short": [0, 0, 71],         # two bytes missing at the timeout: wrong length
    "f_wrong_station": [0, 0, 41],  # the reply comes from another station: a stray, so no reply
    "f_exception": ([0, 0, 71], [0, 0, 11]),  # an exception reply: wrong length, or a failed check
    # Too late once: the repeat goes out at once and is answered by the late
    # reply, or, when the simulator sends its answer to the repeat right
    # after the late one with no frame gap, gets the two glued (no reply),
    # and the next repeat is answered.
    "f_late": ([0, 1], [0, 0, 1]),
    "f_gap": [1],                  # gaps between bytes, all within the timeout
    "f_ok": [1],
}


def scenario_faults(s):
    tags = read_tags(s.path("faults.csv"))
    # Every frame goes out with its repeats: the first, silent on purpose,
    # would take the station off scan.
    run = s.host(["-1", "-l", "0", "-o", "0.3", "--retry", "2", "--block-size", "8", "--trace", "--demote-after", "0",
                  "--tags", s.path("faults.csv"), "--values", s.values], expect_rc=1)
    by_word = {}
    for e in run.exchanges():
        b = e["frame"].split()
        by_word.setdefault(int(b[2] + b[3], 16) - 40001, []).extend(e["results"])
    problems = []
    for label, want in FAULT_RESULTS.items():
        got = by_word.get(number_of(4, tags[label]["text"]))
        if got not in (want if isinstance(want, tuple) else (want,)):
            problems.append("%s: results %s, expected %s" % (label, got, want))
    check(not problems, "\n".join(problems))
    check(run.lines(r"strays discarded [1-9]"), "no stray counted for the wrong-station replies")
    summary = run.lines(r"^reported failures: (.*)$")
    check(summary, "no summary of failures")
    for part in ("reply check failed: 1", "no reply: 2", "wrong length: 1",
                 "exception 4 (server device failure)"):
        check(part in summary[-1].group(1), "summary of failures without %r: %s" % (part, summary[-1].group(1)))
    state = dump_state(s.dir)
    compare_values(tags, read_values(s.values), state, labels={"f_late", "f_gap", "f_ok"})


def scenario_fault_rates(s):
    """Random faults: a failed frame is repeated unchanged, exactly the retry
    limit of times before its failure is reported (at most that often before
    a success), and the values still end up right."""
    tags = read_tags(s.path("areas.csv"))
    # Long enough for a frame to fail three times in a row at these rates,
    # with each reply held a frame gap and the one after a lost reply longer.
    # Without demotion, which a silent first reply would bring.
    run = s.host(["-l", "0", "-o", "0.2", "--retry", "2", "--duration", "7", "--trace", "--demote-after", "0",
                  "--tags", s.path("areas.csv"), "--values", s.values])
    reported = repeated = 0
    items = [m.group(1) for m in run.lines(r" (TX [0-9A-F ]+?  \||RESULT \d+ )")]
    previous_tx, zeros = None, 0
    for item in items:
        if item.startswith("TX"):
            check(not zeros or item == previous_tx, "after result 0 another frame went out: %s" % item)
            previous_tx = item
            continue
        code = int(item.split()[1])
        if code == 0:
            zeros += 1
            repeated += 1
            check(zeros <= 2, "more repeats than the retry limit")
            continue
        if code != 1:
            reported += 1
            check(zeros == 2, "failure %d reported after %d repeats, not 2" % (code, zeros))
        zeros = 0
    check(repeated > 0 and reported > 0, "the faults caused no repeat or no reported failure")
    compare_values(tags, read_values(s.values), dump_state(s.dir))


def scenario_device_loss(s):
    """The line goes away and comes back: the host reports it, reopens the
    device and resumes; a write queued meanwhile stays queued and goes out."""
    def away_and_back(p):
        time.sleep(2)
        s.fixture("stop")
        time.sleep(2)
        s.fixture("start")

    # The fixture's line comes back as another pty, with a simulator of the same memory.
    run = s.host_meanwhile(["-l", "100", "--plain", "--reopen-interval", "200", "--duration", "9", "--tags",
                            s.path("areas.csv"), "--values", s.values, "--write-after", "3", "--write",
                            "hold=4321,8765", "--accept-new-device"], away_and_back)
    out = run.out
    check(run.rc == 0, "host exit status %d" % run.rc)
    lost = run.lines(r"device lost")
    back = run.lines(r"is back, polling resumes")
    check(lost and back, "loss and return not reported")
    check(s.device().startswith("tcp://") or run.lines(r"now names another device .*: accepted"),
          "the new device not said to be accepted")
    check(out.index("device lost") < out.index("write hold = 4321,8765 queued") < out.index("is back"),
          "the write was not queued while the device was away")
    check(run.lines(r"write hold = 4321,8765: read back 4321,8765, ok"), "the queued write did not go out")
    state = dump_state(s.dir)
    check(state.get((1, "holding", 40101)) == 4321, "write missing in the simulator")
    compare_values(read_tags(s.path("areas.csv")), read_values(s.values), state)


def scenario_device_replaced(s):
    """The line goes away and another simulator appears at the same path (a
    new socat pty at the link): the host refuses it and says so, the write
    queued meanwhile fails, and nothing reaches the new line."""
    def away_and_replaced(p):
        time.sleep(2)
        s.fixture("stop")
        time.sleep(2)
        s.fixture("start")
        text = read_until(p, r"write hold failed: ", 20)
        time.sleep(1)  # reopen attempts at the new line meanwhile
        return text

    run = s.host_meanwhile(["-l", "100", "--plain", "--reopen-interval", "200", "--duration", "7", "--tags",
                            s.path("areas.csv"), "--write-after", "3", "--write", "hold=4321,8765"],
                           away_and_replaced)
    check(run.rc == 1, "host exit status %d, expected 1" % run.rc)
    check(run.lines(r"device refused: \S+ now names another device: /dev/pts/\d+ .*, was /dev/pts/\d+ "),
          "the other device not refused")
    check(run.lines(r"write hold failed: \S+ now names another device"), "the queued write not failed")
    check(not run.lines(r"is back, polling resumes"), "the host polls the other device")
    check(run.lines(r"^frames sent \d+") and not run.lines(r"read back"), "a write confirmed")
    state = dump_state(s.dir)
    check(state.get((1, "holding", 40101)) == 500, "the write reached the other line: holding 40101 = %s" %
          state.get((1, "holding", 40101)))


def scenario_write_to_silenced_station(s):
    """The simulator stops answering (its process ends, the line stays) and a
    write is made right after, before the station is demoted: the driver
    drops it with the station's failed read. It is reported failed at once.
    The driver puts its value into its image (in direct mode at once, queued
    while the line is failing): it is shown only as pending, then the value
    last read again; never as the tag's value."""
    values_seen = []

    def silence_then_watch(p):
        early = read_until(p, r" VALUE hold st 1 holding 101 = 500,42$", 20)
        os.kill(read_pid(s.dir, "sim"), signal.SIGTERM)
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(s.values):
                with open(s.values) as f:
                    values_seen.extend(line for line in f if line.startswith("hold "))
            time.sleep(0.05)
        return early

    for mode in ("direct", "queued"):
        values_seen.clear()
        run = s.host_meanwhile(["-l", "100", "-o", "0.3", "--retry", "2", "--plain", "--write-mode", mode,
                                "--tags", s.path("areas.csv"), "--values", s.values, "--stats-interval", "0.1",
                                "--write-after", "2.5", "--duration", "6", "--write", "hold=777"], silence_then_watch)
        check(run.rc == 1, "%s: host exit status %d, expected 1" % (mode, run.rc))
        queued = run.lines(r"^(\S+) write hold = 777 queued")
        failed = run.lines(r"^(\S+) write hold failed: dropped by the driver with the pending writes after a failure "
                           r"of station 1: 4\d \(no reply")
        check(queued and failed, "%s: the write not queued, or not reported dropped" % mode)
        late = (datetime.datetime.fromisoformat(failed[0].group(1)) -
                datetime.datetime.fromisoformat(queued[0].group(1))).total_seconds()
        check(late < 1.5, "%s: the dropped write reported %.1f s after it was made" % (mode, late))
        shown = [m.group(1) for m in run.lines(r" VALUE hold st 1 holding 101 = (.*)$")]
        check(all(v in ("500,42", "777,42 (pending)") for v in shown), "%s: hold shown as %s" % (mode, shown))
        check(shown[-1] == "500,42", "%s: hold ends as %s" % (mode, shown[-1]))
        check(all(v.split()[4] == "500,42" or (v.split()[4] == "777,42" and v.split()[-1] == "pending")
                  for v in values_seen),
              "%s: --values showed %s" % (mode, sorted(set(values_seen))))
        check(read_values(s.values)["hold"]["values"] == ["500", "42"], "%s: hold's last value is not 500,42" % mode)
        s.fixture("start")


# How the run ends, with a request open: the end of --duration, or a signal.
RUN_ENDS = [("duration", None), ("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT)]


def check_open_at_end(s, options, queued, message):
    """Ends the host each way while a request waits (its frames get no
    reply and have repeats left): it is reported as not confirmed, with
    exit status 1 and the reason on stderr."""
    for end, sig in RUN_ENDS:
        extra = ["--duration", "2"] if sig is None else []
        p = s.host(["--plain", "-o", "2", "--retry", "2", "--tags", s.path("areas.csv")] + options + extra,
                   background=True)
        try:
            early = read_until(p, queued, 20)
            if sig is not None:
                time.sleep(0.5)
                p.send_signal(sig)
            rest, _ = p.communicate(timeout=TIMEOUT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        out = early + rest
        print(out)
        check(p.returncode == 1, "%s: host exit status %d, expected 1" % (end, p.returncode))
        check(re.search(r"^\S+ " + message, out, re.M), "%s: no %r" % (end, message))
        check(re.search(r"^morvatic-host: writes or one-shot reads failed: 1; the first: " + message, out, re.M),
              "%s: no reason for the exit status" % end)


def scenario_write_open_at_end(s):
    """A write still unanswered when the run ends (writes to holding 40019
    get no reply)."""
    check_open_at_end(s, ["--write", "ih=0x1111"], r"write ih = 0x1111 queued",
                      r"write ih = 0x1111 not confirmed: the run ended while it was queued or sent")


def scenario_once_open_at_end(s):
    """A one-shot read still unanswered when the run ends (reads of holding
    40101 get no reply)."""
    check_open_at_end(s, ["--once", "hold"], r"polling \d+ tags",
                      r"one-shot read of hold not completed: the run ended first")


def read_until(p, pattern, seconds):
    """A background host's output up to and including the first line that
    matches, and whatever came with it. It reads the descriptor itself: a
    buffered readline would keep lines that select() no longer sees."""
    text = ""
    deadline = time.monotonic() + seconds
    fd = p.stdout.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        text += chunk.decode(errors="replace")
        if any(re.search(pattern, line) for line in text.splitlines()):
            return text
    raise Failure("no line matching %r within %d s:\n%s" % (pattern, seconds, text))


def scenario_device_loss_in_flight(s):
    """The line goes away while a write waits for its reply (the simulator
    answers writes to holding 40019 4 s late) and more writes wait in the
    driver's list: the host reports the loss, reopens the device, sends the
    frame it held again, then the writes the driver kept; all reach the
    simulator. With --retry 0 a DataCom for the lost exchange would report a
    failure at once and have the driver drop its queued writes."""
    def lose_the_line_in_flight(p):
        # The write to 40019, answered 4 s later: far more than the host's
        # output and the fixture's stop can lag on a loaded machine. It goes
        # out after the first read cycle, in which each block whose reply
        # equals another block's (zeros) waits the whole response timeout once.
        early = read_until(p, r" TX 01 06 9C 53 11 11 ", 35)
        time.sleep(0.5)
        s.fixture("stop")
        time.sleep(1.5)
        s.fixture("start")
        return early

    run = s.host_meanwhile(["-l", "100", "--plain", "--trace", "-o", "6", "--retry", "0", "--block-size", "1",
                            "--reopen-interval", "200", "--duration", "40", "--tags", s.path("areas.csv"),
                            "--values", s.values, "--write", "ih=0x1111,0x2222", "--write", "hold=4321,8765",
                            "--accept-new-device"],
                           lose_the_line_in_flight)
    out = run.out
    check(run.rc == 0, "host exit status %d" % run.rc)
    check(run.lines(r"device losses 1\b"), "not one device loss")
    check("reported failures: none" in out, "a failure was reported")
    events = [m.group(1) for m in run.lines(r" (TX [0-9A-F ]+?  \||device lost|is back)")]
    lost = events.index("device lost")
    check(events[lost - 1].startswith("TX 01 06 9C 53 11 11 "), "the write was not in flight at the loss: %s" % events[lost - 1])
    check(events[lost + 1] == "is back" and events[lost + 2] == events[lost - 1],
          "the frame in hand was not sent first after the return: %s" % events[lost + 1:lost + 3])
    check(run.lines(r"write ih = 0x1111,0x2222 acknowledged"), "the write in flight was not finished")
    check(run.lines(r"write hold = 4321,8765: read back 4321,8765, ok"), "the write the driver held did not go out")
    state = dump_state(s.dir)
    for address, value in ((40019, 0x1111), (40020, 0x2222), (40101, 4321), (40102, 8765)):
        check(state.get((1, "holding", address)) == value, "holding %d is %s, not %d" % (
            address, state.get((1, "holding", address)), value))
    compare_values(read_tags(s.path("areas.csv")), read_values(s.values), state)


def scenario_stale_write_reply(s):
    """A late reply to one write comes while the next write waits for its
    own: it must not confirm that write. The simulator answers writes to
    holding 40019 1 s late (every time) and refuses those to 40020 with an
    exception; the host times out after 0.6 s and tries twice, the repeat at
    once. The first write's first echo answers its repeat (the same frame),
    its second echo comes while the line is drained before the second write
    or while that write waits."""
    run = s.host(["-1", "-l", "0", "--trace", "-o", "0.6", "--retry", "1", "--block-size", "1",
                  "--tags", s.path("areas.csv"), "--write", "ih=0x1111,0x2222"], expect_rc=1)
    check(run.lines(r"RX 01 06 9C 53 11 11 .*\| stray, discarded"), "the late echo was not discarded")
    # 73 for the exception reply, 13 when both refusals came in one read.
    check(run.lines(r"write ih failed: (73|13) "), "the refused write was not reported failed")
    check(not run.lines(r"write ih = .* acknowledged"), "the write was confirmed")
    state = dump_state(s.dir)
    check(state.get((1, "holding", 40019)) == 0x1111, "the late write is missing")
    check((1, "holding", 40020) not in state, "the refused write took effect")


def poll_replies(s, options):
    """Polls replies.csv for 5 s a block a word: every value the host showed,
    and every value it ended with, is the tag's own in the simulator."""
    tags = read_tags(s.path("replies.csv"))
    run = s.host(options + ["--block-size", "1", "--plain", "--duration", "5", "--tags", s.path("replies.csv"),
                            "--values", s.values])
    state = dump_state(s.dir)
    check_shown_values(run, tags, state)
    compare_values(tags, read_values(s.values), state)
    return run


def scenario_late_reply(s):
    """A read answered after the host's timeout: its reply comes while the
    host drains the line, and would otherwise pass for the reply to the next
    read, of the same length (the next tag's, or the same function's). No
    value shown is ever another tag's, and the late read is reported."""
    run = poll_replies(s, ["-l", "0", "-o", "0.4", "--retry", "0"])
    check(run.lines(r"^reported failures: .*no reply"), "the late replies were not reported")


def scenario_wrong_replies(s):
    """Reads answered with replies of the right length and a good CRC that
    answer another request: a holding read by the input registers, a coil
    read by the discrete inputs, one by an exception padded to the read's
    length. Each fails (twice, then the reads are served clean); no value
    shown is ever another table's, and the last values are the tags' own."""
    run = poll_replies(s, ["-l", "300", "-o", "0.3", "--retry", "1"])
    check("reported failures: none" not in run.out, "the wrong replies caused no failure")


def scenario_refused_writes(s):
    """Writes refused with an exception padded to the echo's 8 bytes (good
    CRC), and one echoed as another function, in both write modes: none is
    reported done, and the refused ones did not take effect."""
    for mode in ("queued", "direct"):
        for label, value in (("wr_ih", "0x1234"), ("wr_ic", "1"), ("wr_fn", "0x5678")):
            run = s.host(["-1", "-l", "0", "-o", "0.3", "--retry", "1", "--block-size", "1", "--plain",
                          "--write-mode", mode, "--tags", s.path("replies.csv"), "--write", "%s=%s" % (label, value)],
                         expect_rc=None, apart=True)
            check(not run.lines(r"write %s = .*(acknowledged|, ok)" % label), "%s %s: reported done" % (mode, label))
            check(run.lines(r"write %s failed" % label), "%s %s: not reported failed" % (mode, label))
            check(run.rc == 1, "%s %s: host exit status %d, expected 1" % (mode, label, run.rc))
            # The reason for the exit status names the write and how it failed, on stderr.
            check(re.search(r"^morvatic-host: writes or one-shot reads failed: 1; the first: write %s failed: " % label,
                            run.err, re.M), "%s %s: no reason on stderr" % (mode, label))
    state = dump_state(s.dir)
    for place in ((1, "holding", 40018), (1, "coil", 68)):
        check(place not in state, "a refused write took effect: %s %s = %s" % (place[1], place[2], state.get(place)))


def scenario_cli(s):
    """Failures of the command line, the tag file, the library and the device."""
    bad = os.path.join(s.dir, "bad.csv")
    os.makedirs(s.dir, exist_ok=True)
    with open(bad, "w") as f:
        f.write("label,area,address,count,station,type\nok,4,0,1,1,u16\nbroken,coil,12,1,1,bit\n")
    run = s.host(["--tags", bad, "/dev/null"], expect_rc=5, device=False)
    check("%s:3: address \"12\" of a bit area must be byte.bit" % bad in run.out, "tag file error message")
    run = s.host(["--library", "/nonexistent/libMorvatic.so.1", "/dev/null"], expect_rc=3, device=False)
    check("cannot load libMorvatic.so.1" in run.out, "library error message")
    run = s.host([os.path.join(s.dir, "no-such-device")], expect_rc=4, device=False)
    check("cannot open" in run.out, "device error message")
    run = s.host(["-b", "fast", "/dev/null"], expect_rc=2, device=False)
    run = s.host(["-b", "12345", "/dev/null"], expect_rc=2, device=False)
    check("-b needs a standard baud rate" in run.out, "non-standard baud rate not refused as a command line error")
    run = s.host(["--help"], expect_rc=0, device=False)
    check("--write-mode" in run.out, "help text")
    run = s.host(["--version"], expect_rc=0, device=False)
    check(re.match(r"morvatic-host \d+\.\d+\.\d+\n$", run.out), "version line")
    # The demo checks its arguments before it installs, builds or starts anything.
    demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "demo.sh")
    for args, message in ((["--duration", "abc"], "--duration needs whole seconds"),
                          (["--duration", "1.5"], "--duration needs whole seconds"),
                          (["--duration", "0"], "--duration needs whole seconds"),
                          (["--duration"], "--duration needs whole seconds"),
                          (["--wire", "abc"], "--wire needs a baud rate"),
                          (["--wire"], "--wire needs a baud rate"),
                          (["--port"], "--port needs a device")):
        p = subprocess.run(["bash", demo] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=30)
        check(p.returncode == 2 and p.stdout.startswith("demo.sh: " + message),
              "demo.sh %s: status %d, %r" % (" ".join(args), p.returncode, p.stdout[:200]))
    scenario_hostile_inputs(s)
    if s.args.sim:
        out = subprocess.run([s.args.sim, "--version"], stdout=subprocess.PIPE, text=True, timeout=30).stdout
        check(re.match(r"morvatic-sim \d+\.\d+\.\d+\n$", out), "simulator version line: %r" % out)


# --- side by side with mbpoll --------------------------------------------------------

# Where register or bit 1 of each mbpoll table lies under each device map.
MAP_BASES = {"plc": {"0": 1, "1": 10001, "3": 30001, "4": 40001}, "modbus": {"0": 0, "1": 0, "3": 0, "4": 0}}


def mbpoll_refs(s, table, ref, device_map):
    """mbpoll's options for the register the host's -t TABLE -r REF reaches
    under the map: the same -r on a standard device; under the plc map,
    the protocol address the driver sends, with -0."""
    base = MAP_BASES[device_map][table.split(":")[0]]
    return ["-r", str(ref)] if device_map == "modbus" else ["-0", "-r", str(base + ref - 1)]


def polled(text):
    """The values of the "[ref]: value" lines, as (ref, value) pairs."""
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^\[(\d+)\]:\s+(\S+)", text, re.M)]


def mbpoll(s, options, after=()):
    cmd = ["mbpoll"] + s.mbpoll_line() + ["-1", "-o", "1"] + options
    cmd += [s.mbpoll_device()] + list(after)
    print("$ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
    print(p.stdout)
    check(p.returncode == 0, "mbpoll exit status %d" % p.returncode)
    return polled(p.stdout)


def host_poll(s, options, device_map, after=()):
    run = s.host(["-1", "-l", "0", "--plain", "--device-map", device_map] + options, after=after)
    return polled(run.out)


def values_of(pairs):
    """The values as numbers: mbpoll prints a float with fewer digits."""
    return [round(float(v), 4) for _, v in pairs]


def scenario_mbpoll(s, device_map):
    """mbpoll's command lines read and write the same registers here: on a
    standard device with --device-map modbus the very same line, on the
    simulator with the plc map the protocol address the driver sends.
    Reads of all four tables and the split areas, writes with functions 5,
    15, 6 and 16 in both write modes, and mbpoll's writes read back here."""
    reads = [("0", 1, 10), ("1", 1, 8), ("3", 1, 3), ("4", 1, 10), ("4:float", 21, 1), ("4:int", 21, 1)]
    for table, ref, count in reads:
        kind = table.split(":")[1:]
        for order in ([], ["-B"]) if kind else ([],):
            ours = host_poll(s, ["-t", table, "-r", str(ref), "-c", str(count)] + order, device_map)
            theirs = mbpoll(s, ["-t", table, "-c", str(count)] + order + mbpoll_refs(s, table, ref, device_map))
            check([r for r, _ in ours] == [ref + i * (2 if kind else 1) for i in range(count)],
                  "-t %s -r %d: references %s" % (table, ref, [r for r, _ in ours]))
            check(values_of(ours) == values_of(theirs) and ours,
                  "-t %s -r %d -c %d %s: host %s, mbpoll %s" % (table, ref, count, order, ours, theirs))
    # The split areas read from the input tables, 64 bits and 16 registers in.
    ours = host_poll(s, ["-t", "input-coil", "-r", "1", "-c", "3"], device_map)
    check(values_of(ours) == values_of(mbpoll(s, ["-t", "1", "-c", "3"] + mbpoll_refs(s, "1", 65, device_map))),
          "input-coil differs from discrete inputs 65..67")
    ours = host_poll(s, ["-t", "inreg-holding", "-r", "1"], device_map)
    check(values_of(ours) == values_of(mbpoll(s, ["-t", "3"] + mbpoll_refs(s, "3", 17, device_map))),
          "inreg-holding differs from input register 17")
    writes = [("0", 4, ["1"]), ("0", 6, ["1", "0", "1"]), ("4", 8, ["99"]), ("4", 5, ["7", "3"])]
    for mode in ("queued", "direct"):
        for table, ref, values in writes:
            values = [str(int(v) + (1 if mode == "direct" and table == "4" else 0)) for v in values]
            run = s.host(["-1", "-l", "0", "--plain", "--device-map", device_map, "--write-mode", mode,
                          "-t", table, "-r", str(ref)], after=values)
            check(run.lines(r"write \S+ = %s: read back %s, ok" % (",".join(values), ",".join(values))),
                  "-t %s -r %d %s (%s) not read back" % (table, ref, values, mode))
            theirs = mbpoll(s, ["-t", table, "-c", str(len(values))] + mbpoll_refs(s, table, ref, device_map))
            check(values_of(theirs) == values_of(enumerate(values)), "-t %s -r %d: mbpoll reads %s after the host wrote %s (%s)"
                  % (table, ref, theirs, values, mode))
    # The split areas write to coils 65.. and holding registers 17..
    s.host(["-1", "-l", "0", "--device-map", device_map, "-t", "inreg-holding", "-r", "2"], after=["55"])
    check(values_of(mbpoll(s, ["-t", "4"] + mbpoll_refs(s, "4", 18, device_map))) == [55],
          "inreg-holding 2 not written to holding register 18")
    s.host(["-1", "-l", "0", "--device-map", device_map, "-t", "input-coil", "-r", "2"], after=["1"])
    check(values_of(mbpoll(s, ["-t", "0"] + mbpoll_refs(s, "0", 66, device_map))) == [1],
          "input-coil 2 not written to coil 66")
    # A tag file's 1-based references reach the same registers.
    tags = os.path.join(s.dir, "references.csv")
    with open(tags, "w") as f:
        f.write("h,holding,r1,3,1,u16\nc,coil,r1,3,1,bit\n")
    s.host(["-1", "-l", "0", "--device-map", device_map, "--tags", tags, "--values", s.values])
    values = read_values(s.values)
    for label, table in (("h", "4"), ("c", "0")):
        theirs = mbpoll(s, ["-t", table, "-c", "3"] + mbpoll_refs(s, table, 1, device_map))
        check([float(v) for v in values[label]["values"]] == values_of(theirs),
              "tag %s (r1) %s, mbpoll %s" % (label, values[label]["values"], theirs))
    for table, ref, value in (("4", 12, "4321"), ("0", 12, "1")):
        mbpoll(s, ["-t", table] + mbpoll_refs(s, table, ref, device_map), after=[value])
        check(values_of(host_poll(s, ["-t", table, "-r", str(ref)], device_map)) == [int(value)],
              "mbpoll's write of %s to -t %s -r %d not read here" % (value, table, ref))
    if device_map == "modbus":
        # The first element of every table, which the plc map cannot reach on such a device.
        run = s.host(["-1", "-l", "0", "--trace", "--device-map", "modbus", "-t", "4", "-r", "1"])
        check(run.lines(r" TX 01 03 00 00 00 01 .*\(driver 40001 -> device 0\)"), "the trace shows not both addresses")


def scenario_hostile_inputs(s):
    """Hostile numbers and files: each a clear message and its exit status,
    at once, and never a poll of another register."""
    fifo = os.path.join(s.dir, "tags.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    nul = os.path.join(s.dir, "nul.csv")
    with open(nul, "wb") as f:
        f.write(b"a,4,0,1,1,u16\n\0b,4,2,1,1,u16\n")
    manual = os.path.join(s.dir, "manual.csv")
    with open(manual, "w") as f:
        f.write("a,holding,40001,1,1,u16\n")
    # A terminal as the library: dlopen would wait on it for bytes.
    pty_master, pty_slave = os.openpty()
    terminal = os.ttyname(pty_slave)
    cases = [
        (["-r", "99999999999999999999"], 2, "-r needs a reference 1..65536"),
        (["-r", "18446744073709551616"], 2, "-r needs a reference 1..65536"),
        (["-t", "0", "--address", "99999999999999999999.0"], 2, "beyond bit 65535"),
        (["-t", "0", "--address", "0.99999999999999999999"], 2, "is not 0..7"),
        (["-t", "0", "--address", "2305843009213693952.0"], 2, "beyond bit 65535"),
        (["-t", "4", "-r", "40001"], 2, "holding reaches register 25535; a manual's 40001 is -r 1"),
        (["-a", "300"], 2, "-a needs a slave address 1..247"),
        (["--tags", "/dev/zero"], 5, "/dev/zero:0: not a regular file"),
        (["--tags", fifo], 5, "tags.fifo:0: not a regular file"),
        (["--tags", s.dir], 5, ":0: not a regular file"),
        (["--tags", nul], 5, "nul.csv:2: a control character"),
        (["--tags", manual], 5, "manual.csv:1: address \"40001\" is odd"),
        (["--tags", manual, "-t", "3"], 2, "with a tag file, name the register in the file"),
        (["--library", fifo], 3, "cannot load %s: not a regular file" % fifo),
        (["--library", terminal], 3, "cannot load %s: not a regular file" % terminal),
        (["--library", s.dir], 3, "cannot load %s: not a regular file" % s.dir),
    ]
    try:
        for options, status, message in cases:
            run = s.host(["-1"] + options + ["/dev/null"], expect_rc=status, device=False)
            check(message in run.out, "%s: no %r" % (" ".join(options), message))
    finally:
        os.close(pty_master)
        os.close(pty_slave)
    for device in ("tcp://host", "tcp://:502", "tcp://host:99999"):
        run = s.host([device], expect_rc=2, device=False)
        check("is not tcp://HOST:PORT" in run.out, "%s: not a command line error" % device)
    run = s.host(["morvatic-no-such-port"], expect_rc=4, device=False)
    check("cannot open /dev/morvatic-no-such-port" in run.out, "the device message names no path")
    regular = os.path.join(s.dir, "regular-file")
    open(regular, "w").close()
    run = s.host(["-1", regular], expect_rc=4, device=False)
    check("not a serial port" in run.out, "a regular file is not called what it is")


def scenario_field(s):
    """What a user on a real line relies on: nothing wraps to register 0
    unasked, a failed run says why on stderr, a value never read is not a
    zero, -1 with a write makes one read cycle, and a device name without a
    slash is a file of that name when there is one."""
    run = s.host(["-1", "-r", "25536"], expect_rc=2)
    check("holding reaches register 25535 (under --device-map plc" in run.out, "-r 25536 not refused")
    run = s.host(["-1", "-t", "4", "-r", "40001"], expect_rc=2)
    check("holding reaches register 25535; a manual's 40001 is -r 1" in run.out, "a manual's 40001 not explained")
    wrapping = os.path.join(s.dir, "wrapping.csv")
    with open(wrapping, "w") as f:
        f.write("a,holding,0,32768,1,float\n")
    run = s.host(["-1", "--tags", wrapping], expect_rc=5)
    check("%s:1: tag a: holding words 0..65535" % wrapping in run.out, "a tag across the wrap not refused")
    # Asked for, area 4 word 25535 reaches protocol address 0.
    run = s.host(["-1", "-l", "0", "--plain", "--wire-wrap", "-r", "25536"], after=["77"])
    check(run.lines(r"write holding:25536 = 77: read back 77, ok"), "write through the wrap not read back")
    check(dump_state(s.dir).get((1, "holding", 0)) == 77, "protocol address 0 not written")
    # A 32-bit value with its low word first: 1.5 is 0x3FC00000.
    run = s.host(["-1", "-l", "0", "--plain", "-t", "4:float", "-r", "301"], after=["1.5"])
    check(run.lines(r"write holding:301 = 1.5: read back 1.5, ok"), "low-word-first float not read back")
    state = dump_state(s.dir)
    check((state.get((1, "holding", 40301), 0), state.get((1, "holding", 40302))) == (0, 0x3FC0),
          "words of the float not low first")
    # Area 5 is read at 30017 + word, written at 40017 + word.
    run = s.host(["-1", "-t", "inreg-holding", "--address", "51038"], expect_rc=2, after=["7"])
    check("written at registers 65536..65536 (base 40017 + word)" in run.out, "a write past 65535 not refused")
    # The station that never answers: exit 1 with the reason, and "-" for its
    # value, which is demoted: a station never heard from goes off scan at
    # its first failure.
    run = s.host(["-1", "-l", "0", "-o", "0.1", "-a", "5", "--values", s.values], expect_rc=1)
    check(run.lines(r"^morvatic-host: -1: failures reported in the cycle: no reply"), "no reason for exit 1")
    with open(s.values) as f:
        check(f.read() == "holding:1 5 4 0 - demoted -\n", "a value never read is not shown as missing and demoted")
    # One read cycle, then the write and its read-back: the cycle's first block goes out
    # at most twice (the driver holds the next cycle's first frame when the cycle ends).
    run = s.host(["-1", "-l", "0", "--trace", "--tags", s.path("areas.csv"), "--write", "hold=11,12"])
    check(run.lines(r"write hold = 11,12: read back 11,12, ok"), "write not read back")
    frames = [e["frame"] for e in run.exchanges()]
    check(frames.count(frames[0]) <= 2, "the first block went out %d times" % frames.count(frames[0]))
    # ./NAME rather than /dev/NAME.
    link = os.path.join(s.dir, "line")
    if not os.path.lexists(link):
        os.symlink(os.path.join(s.dir, "master.pty"), link)
    s.host(["-1", "-l", "0"], device=False, after=["line"], cwd=s.dir)


def scenario_states(s):
    """Without a terminal, a tag that starts failing and one answered again
    each get one line, however many cycles fail: the first three reads of
    holding word 0 get no reply, a station that is not there never answers."""
    tags = os.path.join(s.dir, "states.csv")
    with open(tags, "w") as f:
        f.write("w0,holding,0,1,1,u16\n")
    # Three silent reads in a row would take the station off scan.
    run = s.host(["-l", "50", "-o", "0.1", "--retry", "0", "--demote-after", "0", "--duration", "2", "--tags", tags])
    failing = run.lines(r" STATE w0 st 1 holding 1 failing: 41 \(no reply\)")
    back = run.lines(r" STATE w0 st 1 holding 1 ok again$")
    check(len(failing) == 1 and len(back) == 1, "%d failing and %d ok lines, not one each" % (len(failing), len(back)))
    check(run.out.index("failing:") < run.out.index("ok again"), "ok before failing")
    run = s.host(["-l", "50", "-o", "0.05", "--retry", "0", "--duration", "1.5", "--plain", "-a", "9"])
    check(len(run.lines(r" STATE holding:1 st 9 holding 1 failing: ")) == 1, "not one line for the silent station")
    check(not run.lines(r"ok again"), "a silent station reported ok")


def set_window(fd, columns, rows):
    import fcntl
    import termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def take_terminal():
    """In the child, before the host starts: its new session's controlling
    terminal is the pty on stdin, so that the kernel tells it of a resize."""
    import fcntl
    import termios
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def run_on_pty(s, options, columns, rows, resize=None):
    """The host on a pseudo-terminal of the given size, its controlling
    terminal. With resize (seconds, columns, rows) the window takes that size
    that long after the start (the kernel sends the host SIGWINCH). Returns
    all the host wrote and how much of it had been read at the resize."""
    import pty
    master, slave = pty.openpty()
    set_window(slave, columns, rows)
    cmd = s.command(options)
    print("$ " + " ".join(shlex.quote(c) for c in cmd) + "  (%dx%d)" % (columns, rows), flush=True)
    p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                         preexec_fn=take_terminal)
    os.close(slave)
    out = b""
    resized_at = None
    start = time.monotonic()
    while time.monotonic() < start + TIMEOUT:
        if resize and resized_at is None and time.monotonic() >= start + resize[0]:
            set_window(master, resize[1], resize[2])
            resized_at = len(out)
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif p.poll() is not None:
            break
    p.wait()
    os.close(master)
    text = out.decode("utf-8", errors="replace")
    check(p.returncode == 0, "host exit status %d:\n%s" % (p.returncode, text))
    return text, len(out[:resized_at].decode("utf-8", errors="replace")) if resize else None


def screens(text):
    """Each screen of the live table in text (from a cursor home to the
    erase below it), as lines without escape sequences."""
    return [[re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", line).rstrip("\r") for line in part.split("\x1b[J", 1)[0].split("\n")]
            for part in text.split("\x1b[H")[1:]]


def run_in_window(s, options, columns, rows):
    """The host on a pseudo-terminal of the given size; its last screen of
    the live table."""
    return screens(run_on_pty(s, options, columns, rows)[0])[-1]


def check_fits(screen, columns, rows):
    check(len(screen) <= rows, "%d lines on a window of %d" % (len(screen), rows))
    wide = [line for line in screen if len(line) > columns]
    check(not wide, "lines wider than %d: %r" % (columns, wide))


STATION_HEADS = r"^ +st +sent +good +loss% +rep +p50 +p95 +max\(ms\) +last failure +at$"


def many_tags(s):
    """101 tags with long labels, more than any window shows."""
    tags = os.path.join(s.dir, "many.csv")
    with open(tags, "w") as f:
        for i in range(101):
            f.write("a_rather_long_label_number_%03d,holding,%d,1,1,u16\n" % (i, 2 * i))
    return tags


def scenario_table(s):
    """The live table fits the window at 80x24 and 200x60: no line longer
    than the window, no more lines than it has, the header and status on
    top, then the station block (its heads and station 1's figures), long
    labels cut with a mark, and the tags that do not fit counted. At 80x5,
    fewer lines than stay at the top, no screen has more lines than that. A
    recording made meanwhile holds every tag that was read, shown or not."""
    tags = many_tags(s)
    record = os.path.join(s.dir, "table-run.csv")
    for columns, rows in ((80, 24), (200, 60)):
        if os.path.exists(record):
            os.remove(record)
        screen = run_in_window(s, ["-l", "100", "--duration", "1.5", "--tags", tags, "--record", record,
                                   "--values", s.values], columns, rows)
        with open(record) as f:
            recorded = {r["label"] for r in csv.DictReader(f) if r["kind"] == "value"}
        read = {label for label, v in read_values(s.values).items() if v["values"] != ["-"]}
        check(len(read) > rows and recorded == read, "recorded %d tags, %d read (of 101)" % (len(recorded), len(read)))
        print("\n".join(screen))
        check_fits(screen, columns, rows)
        check(screen[0].startswith("morvatic-host ") and screen[1].startswith("cycles "), "header or status moved")
        check(re.match(STATION_HEADS, screen[2]), "no station block's heads under the status: %r" % screen[2])
        check(re.match(r"^ +1 +(\d+) +\1 +0\.0 +0( +\d+\.\d{3}){3} *$", screen[3]),
              "station 1 not all answered in 1.5 s: %r" % screen[3])
        check("last failure" in screen[4], "no last-failure column")
        shown = [line for line in screen if line.startswith("a_rather")]
        more = [line for line in screen if re.match(r"… \d+ more$", line)]
        check(more and int(more[0].split()[1]) == 101 - len(shown), "no count of the tags not shown")
        check(len(shown) == rows - 6, "%d tag rows on %d lines" % (len(shown), rows))
        cut = columns < 100
        check(all(("…" in line.split()[0]) == cut for line in shown), "labels cut wrongly at %d" % columns)
        # holding word i holds i * 10 (areas-init.txt) or 0: the values are shown, not cut.
        check(all(len(line.split()) >= 5 for line in shown), "a row without its value")
    # A window shorter than the lines that stay at the top: every screen stops
    # at the window's last line, so that nothing scrolls the header away.
    small = screens(run_on_pty(s, ["-l", "100", "--duration", "1", "--tags", tags], 80, 5)[0])
    check(small, "no screen in a window of 80x5")
    for screen in small:
        check_fits(screen, 80, 5)
        check(screen[0].startswith("morvatic-host "), "the header scrolled away: %r" % screen)


def scenario_table_summary(s):
    """After the live table, the summary starts on a line of its own, not
    glued to the table's last line (which ends in no newline)."""
    out = run_on_pty(s, ["-l", "100", "--duration", "1", "--tags", s.path("areas.csv")], 80, 24)[0]
    check(re.search(r"(^|\n)--- morvatic-host summary ---", out), "the summary is glued to the table")


def scenario_table_resize(s):
    """A window shrunk from 200x60 to 80x24 during a run: the host clears
    the screen and every screen after that fits the new size and fills it."""
    text, resized_at = run_on_pty(s, ["-l", "100", "--duration", "3", "--tags", many_tags(s)], 200, 60,
                                  resize=(1.5, 80, 24))
    before = screens(text[:resized_at])
    check(before and any(len(line) > 80 for line in before[-1]), "not drawn 200 wide before the resize")
    cleared = text.find("\x1b[2J", resized_at)
    check(cleared >= 0, "the screen not cleared after the resize")
    after = screens(text[cleared:])
    print("\n".join(after[-1]))
    check(after, "no screen after the resize")
    for screen in after:
        check_fits(screen, 80, 24)
    check(len(after[-1]) == 24, "the last screen has %d lines, not the window's 24" % len(after[-1]))


def scenario_table_silent_station(s):
    """A tag at a station that never answers: its row shows "-" for the value
    and its age and "! no reply" as its last failure, its station line 100 %
    loss and, once its first silent frame took it off scan, until when it
    is demoted; the answered tag shows its values, and a refused one (and its
    station's line) its exception by code and name, which never demotes."""
    tags = os.path.join(s.dir, "silent.csv")
    with open(tags, "w") as f:
        f.write("here,holding,200,2,1,u16\ngone,holding,0,1,9,u16\nrefused,input,2.0,8,1,bit\n")
    screen = run_in_window(s, ["-l", "100", "-o", "0.1", "--retry", "0", "--multi-station", "--duration", "2",
                               "--tags", tags], 120, 24)
    print("\n".join(screen))
    check_fits(screen, 120, 24)
    check(re.match(STATION_HEADS, screen[2]), "no station block's heads: %r" % screen[2])
    stations = screen[3:5]
    check(re.match(r"^ +1 +\d+ +\d+ +\d+\.\d +0( +\d+\.\d{3}){3} +exception 4 \(server device failure\) +\d\d:\d\d:\d\d$",
                   stations[0]), "station 1: %r" % stations[0])
    check(re.match(r"^ +9 +1 +0 +100\.0 +\d+( +-){3} +demoted until \d\d:\d\d:\d\d \(no reply\) +\d\d:\d\d:\d\d$",
                   stations[1]),
          "station 9: %r" % stations[1])
    rows = {line.split()[0]: line for line in screen[6:]}
    check(re.match(r"^here +1 +holding +101 +500 42 +\d+\.\ds +good *$", rows.get("here", "")),
          "the answered tag: %r" % rows.get("here"))
    check(re.match(r"^gone +9 +holding +1 +- +- +demoted +! no reply\b", rows.get("gone", "")),
          "the silent station's tag: %r" % rows.get("gone"))
    check(re.match(r"^refused +1 +input +17 +- +- +failed +! exception 4 \(server", rows.get("refused", "")),
          "the refused tag: %r" % rows.get("refused"))


# --- through a serial device server ---------------------------------------------------

class TcpScenario(Scenario):
    """A scenario through ser2net: the host connects to tcp://127.0.0.1:PORT,
    ser2net passes the bytes to the simulator's line unchanged."""

    def device(self):
        with open(os.path.join(self.dir, "ser2net.port")) as f:
            return "tcp://127.0.0.1:%d" % int(f.read())

    def fixture(self, action):
        """The line, with ser2net in front of it."""
        if action == "start":
            self.server("stop")
            Scenario.fixture(self, "start")
            self.server("start")
        else:
            try:
                self.server("stop")
            finally:
                Scenario.fixture(self, "stop")

    def server(self, action):
        """Starts or stops ser2net only (by its process id); the line stays."""
        if action == "start":
            ser2net_fixture.start(self.dir, os.path.join(self.dir, "master.pty"))
        else:
            check(ser2net_fixture.stop(self.dir), "ser2net needed SIGKILL")


def scenario_tcp_device_loss(s):
    """ser2net goes away and comes back: the host reports the loss, connects
    again and resumes; a write queued meanwhile goes out."""
    s.fixture = s.server
    scenario_device_loss(s)


def scenario_tcp_device_loss_in_flight(s):
    """ser2net goes away while a write waits for its reply: the host sends
    the frame it held again once it has connected again."""
    s.fixture = s.server
    scenario_device_loss_in_flight(s)


def scenario_tcp_silent_station(s):
    """Station 3 is not on the line: its first read gets no reply and is
    reported, which takes the station off scan (its repeat is not sent), and
    its other reads are skipped; the other stations' values are right."""
    tags = read_tags(s.path("stations.csv"))
    run = s.host(["-1", "-l", "0", "-o", "0.2", "--retry", "1", "--trace", "--multi-station", "--tags",
                  s.path("stations.csv"), "--values", s.values], expect_rc=1)
    for e in run.exchanges():
        station = int(e["frame"].split()[0], 16)
        want = [0, 41] if station == 3 else [1]
        check(e["results"] == want, "station %d: results %s, expected %s" % (station, e["results"], want))
    check(run.lines(r"^reported failures: no reply: 1$"), "not one read of station 3 reported")
    check(len(run.lines(r" SKIP 03 ")) == 2 and run.lines(r"^demotions 1, frames of demoted stations skipped 2$"),
          "station 3's other reads not skipped")
    compare_values(tags, read_values(s.values), dump_state(s.dir),
                   labels={l for l in tags if tags[l]["station"] != 3})


def scenario_tcp_rs485(s):
    """A TCP connection has no RS-485 mode: the host says so and stops."""
    run = s.host(["-1", "--rs485", "--tags", s.path("areas.csv")], expect_rc=4)
    check(run.lines(r"is a TCP connection, which has no RS-485 mode"), "no clear RS-485 message")
    s.host(["-1", "-l", "0", "--tags", s.path("areas.csv")])


def scenario_tcp_missing(s):
    """Nothing listens at the address, or the server cannot open its line:
    device missing (4), with the address."""
    os.makedirs(s.dir, exist_ok=True)
    address = "tcp://127.0.0.1:%d" % ser2net_fixture.free_port()
    run = s.host(["-1", address], expect_rc=4, device=False)
    check("cannot connect to %s: Connection refused" % address in run.out, "no message naming the address")
    port = ser2net_fixture.start(s.dir, os.path.join(s.dir, "no-such-line"))
    try:
        run = s.host(["-1", "tcp://127.0.0.1:%d" % port], expect_rc=4, device=False)
        check("closed the connection at once" in run.out, "a server without its line is not a missing device")
    finally:
        ser2net_fixture.stop(s.dir)


def read_stats(path):
    """--stats CSV: a dict of figures by station."""
    with open(path) as f:
        lines = f.read().splitlines()
    header = lines[0].split(",")
    return {int(row[0]): dict(zip(header, row)) for row in (line.split(",") for line in lines[1:])}


def scenario_stats(s):
    """Per-station figures match what the simulator was told: station 1 gets
    30 % silent faults (loss about 30 % before repeats, a last failure of no
    reply), station 2 answers every read 100 ms late (p50 about 100 ms, no
    loss). The CSV is written during the run and at exit, and its figures are
    the summary's."""
    stats = os.path.join(s.dir, "stats.csv")
    if os.path.exists(stats):
        os.remove(stats)
    def see_the_file_during_the_run(p):
        deadline = time.monotonic() + 5
        while not os.path.exists(stats) and time.monotonic() < deadline:
            time.sleep(0.1)
        check(os.path.exists(stats) and p.poll() is None, "no --stats file during the run")

    run = s.host_meanwhile(["-l", "0", "-o", "0.2", "--retry", "2", "--drain-ms", "0", "--plain", "--multi-station",
                            "--duration", "10", "--stats", stats, "--stats-interval", "1", "--tags",
                            s.path("stats.csv")], see_the_file_during_the_run)
    out = run.out
    check(run.rc == 0, "host exit status %d" % run.rc)
    figures = read_stats(stats)
    check(sorted(figures) == [1, 2], "stations in the CSV: %s" % sorted(figures))
    one, two = figures[1], figures[2]
    check(int(one["frames_sent"]) >= 80, "too few frames to station 1: %s" % one["frames_sent"])
    check(20 <= float(one["loss_percent"]) <= 40, "station 1 loss %s%%, not about 30%%" % one["loss_percent"])
    check(int(one["repeats"]) > 0 and one["last_failure"] == "no reply" and one["last_failure_at"],
          "station 1: no repeats or no last failure: %s" % one)
    check(float(two["loss_percent"]) == 0 and not two["last_failure"], "station 2 failed: %s" % two)
    # The simulator waits 100 ms from the request's arrival, which on a pty
    # comes before the request's last byte would be on a 19200 wire (4.6 ms
    # for 8 bytes), the point the response time counts from; the histogram
    # holds a value to within 1/32.
    check(90 <= float(two["response_p50_ms"]) <= 150 and float(two["response_max_ms"]) >= 90,
          "station 2 response p50 %s ms, max %s ms: not about 100 ms" % (two["response_p50_ms"], two["response_max_ms"]))
    check(float(one["response_p95_ms"]) < 100, "station 1 p95 %s ms: replies of station 2 counted" % one["response_p95_ms"])
    for station, f in figures.items():
        check(Run(0, out).lines(r"^station %d: frames %s, good %s, loss %s%%, repeats %s, reported %s" % (
            station, f["frames_sent"], f["good_replies"], f["loss_percent"], f["repeats"], f["failures_reported"])),
              "the summary's block for station %d differs from the CSV" % station)


# --- the host as a service: its log, live files and metrics ---------------------------

ISO_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d ")
RECORD_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
SAMPLE_TAGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "tags.csv")
# Metric families by name (a counter's without _total), with their type and
# whether each sample carries a station label.
METRIC_FAMILIES = {
    "morvatic_device_up": ("gauge", False),
    "morvatic_device_losses": ("counter", False),
    "morvatic_reconnects": ("counter", False),
    "morvatic_cycles": ("counter", False),
    "morvatic_frames_sent": ("counter", True),
    "morvatic_good_replies": ("counter", True),
    "morvatic_repeats": ("counter", True),
    "morvatic_frames_skipped": ("counter", True),
    "morvatic_demotions": ("counter", True),
    "morvatic_failures": ("counter", True),
    "morvatic_exception_failures": ("counter", True),
    "morvatic_response_seconds": ("histogram", True),
    "morvatic_station_demoted": ("gauge", True),
    "morvatic_last_good_reply_timestamp_seconds": ("gauge", True),
    "morvatic_file_write_failures": ("counter", False),
}


class Family:
    def __init__(self, d):
        self.name, self.type, self.documentation = d["name"], d["type"], d["help"]
        self.samples = [Sample(*sample) for sample in d["samples"]]


class Sample:
    def __init__(self, name, labels, value):
        self.name, self.labels, self.value = name, labels, value


def read_metrics(path):
    """The --metrics file through prometheus_client's parser: families by name."""
    p = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "metric_families.py"), path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    check(p.returncode == 0, "prometheus_client did not parse %s:\n%s" % (path, p.stdout))
    return {d["name"]: Family(d) for d in json.loads(p.stdout)}


def by_station(family, suffix=""):
    """A family's samples named NAME+suffix: {station: {other labels as a tuple: value}}."""
    out = {}
    for sample in family.samples:
        if sample.name != family.name + suffix:
            continue
        labels = dict(sample.labels)
        labels.pop("line")
        station = int(labels.pop("station"))
        out.setdefault(station, {})[tuple(sorted(labels.items()))] = sample.value
    return out


def check_metrics(metrics, figures, started, ended):
    """Every family with its HELP and TYPE, station labels where they apply,
    and each station's figures the --stats file's (both written at exit)."""
    for name, (kind, per_station) in METRIC_FAMILIES.items():
        check(name in metrics, "no metric %s in %s" % (name, sorted(metrics)))
        family = metrics[name]
        check(family.type == kind and family.documentation, "%s: type %s, help %r" % (name, family.type,
                                                                                      family.documentation))
        for sample in family.samples:
            check(("station" in sample.labels) == per_station, "%s: labels %s" % (sample.name, sample.labels))
            check(sample.labels.get("line"), "%s: no line label: %s" % (sample.name, sample.labels))
    check(metrics["morvatic_device_up"].samples[0].value == 1, "the device is not up")
    for name, column in [("morvatic_frames_sent", "frames_sent"), ("morvatic_good_replies", "good_replies"),
                         ("morvatic_repeats", "repeats"), ("morvatic_frames_skipped", "frames_skipped")]:
        shown = {st: v[()] for st, v in by_station(metrics[name], "_total").items()}
        check(shown == {st: float(f[column]) for st, f in figures.items()}, "%s %s, --stats %s" % (
            name, shown, {st: f[column] for st, f in figures.items()}))
    failures = by_station(metrics["morvatic_failures"], "_total")
    for st, f in figures.items():
        check(sum(failures[st].values()) == float(f["failures_reported"]), "station %d failures %s, --stats %s" % (
            st, failures[st], f["failures_reported"]))
    response = metrics["morvatic_response_seconds"]
    buckets, counts = by_station(response, "_bucket"), by_station(response, "_count")
    for st, f in figures.items():
        ordered = sorted(buckets[st].items(), key=lambda kv: float(dict(kv[0])["le"]))
        values = [v for _, v in ordered]
        check(values == sorted(values), "station %d buckets not cumulative: %s" % (st, ordered))
        check(values[-1] == counts[st][()] == float(f["timed_replies"]), "station %d: +Inf %s, count %s, timed %s" % (
            st, values[-1], counts[st][()], f["timed_replies"]))
    for st, v in by_station(metrics["morvatic_last_good_reply_timestamp_seconds"]).items():
        check(started <= v[()] <= ended, "station %d last good reply at %s, not within the run" % (st, v[()]))


def scenario_service(s):
    """The sample tags as the service polls them (plain mode, its default
    log): in a steady 10 s run a few dated lines, not a line per value
    change; the live files rewritten during the run, the metrics parsed by
    prometheus_client agree with --stats, and the recording holds the value
    changes and each station's figures."""
    files = {name: os.path.join(s.dir, name) for name in ("values.txt", "stats.csv", "metrics.prom", "run.csv")}
    for path in files.values():
        if os.path.exists(path):
            os.remove(path)
    seen = {}

    def see_the_files_during_the_run(p):
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and not all(os.path.exists(files[n]) for n in ("values.txt", "metrics.prom")):
            time.sleep(0.1)
        seen["values"] = open(files["values.txt"]).read() if os.path.exists(files["values.txt"]) else ""
        seen["metrics"] = read_metrics(files["metrics.prom"]) if os.path.exists(files["metrics.prom"]) else {}
        check(p.poll() is None, "the host ended before its files were seen")

    started = time.time()
    run = s.host_meanwhile(["--log", "states", "--plain", "--multi-station", "--tags", SAMPLE_TAGS, "-l", "200",
                            "--duration", "10", "--stats-interval", "1", "--values", files["values.txt"], "--stats",
                            files["stats.csv"], "--metrics", files["metrics.prom"], "--record", files["run.csv"]],
                           see_the_files_during_the_run)
    ended = time.time()
    check(run.rc == 0, "host exit status %d" % run.rc)
    log = run.out.split("--- morvatic-host summary ---")[0].splitlines()
    print("figures: %d log lines in 10 s" % len(log))
    check(0 < len(log) <= 5, "the default log wrote %d lines in a steady run" % len(log))
    check(all(ISO_LINE.match(line) for line in log), "a log line without its date, time and offset: %s" % log)
    check(" VALUE " not in run.out, "value changes in the states log")
    check(seen["values"].count("\n") == 17 and seen["metrics"], "no values or metrics during the run")
    figures = read_stats(files["stats.csv"])
    check(sorted(figures) == [1, 2], "stations in the CSV: %s" % sorted(figures))
    check_metrics(read_metrics(files["metrics.prom"]), figures, started, ended)
    with open(files["run.csv"]) as f:
        rows = list(csv.DictReader(f))
    values = [r for r in rows if r["kind"] == "value"]
    stations = [r for r in rows if r["kind"] == "station"]
    counter = [r["value"] for r in values if r["label"] == "line_pressure"]
    check(len(counter) >= 20 and counter == sorted(counter, key=int), "the demo counter's changes: %s" % counter[:30])
    check(len(stations) >= 2 * 9 and {r["station"] for r in stations} == {"1", "2"}, "station rows: %d" % len(stations))
    last = {r["station"]: r for r in stations}
    for st, f in figures.items():
        check(last[str(st)]["frames_sent"] == f["frames_sent"], "station %d: recorded %s frames, --stats %s" % (
            st, last[str(st)]["frames_sent"], f["frames_sent"]))
    check(all(RECORD_TIME.match(r["time"]) for r in rows), "a recorded time not in ISO 8601")


def scenario_outputs(s):
    """An output file that cannot be written, or that is there and is not a
    regular file (a FIFO, a folder, a terminal, a device node), ends the start
    with status 2 and its path, before the device is opened; an existing one
    is left as it was."""
    os.makedirs(s.dir, exist_ok=True)
    missing = os.path.join(s.dir, "no-such-dir")
    for option in ("--stats", "--values", "--metrics", "--record"):
        path = os.path.join(missing, "out")
        run = s.host([option, path, "--tags", SAMPLE_TAGS, "--multi-station", os.path.join(s.dir, "no-such-device")],
                     expect_rc=2, device=False)
        check(path in run.out and "cannot write" in run.out, "%s: %r" % (option, run.out))
    # What is there and is not a regular file is refused, and left as it was.
    # The device nodes are reached through links, so that a fault replaces a
    # link, never /dev/null or the terminal itself.
    master, slave = os.openpty()
    others = {"fifo": os.path.join(s.dir, "fifo"), "directory": os.path.join(s.dir, "folder"),
              "tty": os.path.join(s.dir, "tty"), "device node": os.path.join(s.dir, "null")}
    for path in others.values():
        if os.path.lexists(path):
            os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    os.mkfifo(others["fifo"])
    os.mkdir(others["directory"])
    os.symlink(os.ttyname(slave), others["tty"])
    os.symlink("/dev/null", others["device node"])
    try:
        for kind, path in others.items():
            before = os.stat(path)
            for option in ("--stats", "--values", "--metrics", "--record"):
                run = s.host([option, path, "--tags", SAMPLE_TAGS, "--multi-station",
                              os.path.join(s.dir, "no-such-device")], expect_rc=2, device=False)
                check(path in run.out and "not a regular file" in run.out, "%s %s: %r" % (option, kind, run.out))
                after = os.stat(path)
                check((after.st_mode, after.st_ino) == (before.st_mode, before.st_ino) and os.path.lexists(path)
                      and not os.path.lexists(path + ".tmp"), "%s %s: the path was changed" % (option, kind))
    finally:
        os.close(master)
        os.close(slave)
    kept = os.path.join(s.dir, "kept.txt")
    with open(kept, "w") as f:
        f.write("old\n")
    run = s.host(["--values", kept, os.path.join(s.dir, "no-such-device")], expect_rc=4, device=False)
    check(open(kept).read() == "old\n" and not os.path.exists(kept + ".tmp"), "the start's check changed %s" % kept)


# --- frames around the reply, and floods ----------------------------------------------

def summary_counts(run):
    """(frames sent, good replies) from the host's summary."""
    m = run.lines(r"^frames sent (\d+), good replies (\d+),")
    check(m, "no summary")
    return int(m[-1].group(1)), int(m[-1].group(2))


def taken_replies(run):
    """(request, reply) as lists of hex bytes for every exchange of the
    trace that the driver took (result 1): the request's frame and the last
    reply line before its result that was not a stray."""
    taken = []
    request = reply = None
    for line in run.out.splitlines():
        m = re.search(r" TX ([0-9A-F ]+?)  \|", line)
        if m:
            request, reply = m.group(1).split(), None
            continue
        m = re.search(r" RX ([0-9A-F ]+?)  \| (.*)$", line)
        if m and "stray" not in m.group(2):
            reply = m.group(1).split()
            continue
        m = re.search(r" RESULT (\d+) ", line)
        if m:
            if int(m.group(1)) == 1 and request and reply:
                taken.append((request, reply))
            request = reply = None
    return taken


def wrong_replies(run, state):
    """The holding register reads the driver took whose values are not the
    simulator's at the request's addresses (the simulator's memory does not
    change in these scenarios)."""
    wrong = []
    reads = [(q, r) for q, r in taken_replies(run) if int(q[1], 16) == 3]
    for request, reply in reads:
        station, start, count = int(request[0], 16), int(request[2] + request[3], 16), int(request[4] + request[5], 16)
        want = [state.get((station, "holding", (start + i) % 65536), 0) for i in range(count)]
        data = reply[3:-2]
        got = [int(data[2 * i] + data[2 * i + 1], 16) for i in range(len(data) // 2)]
        if got != want:
            wrong.append("request %s: reply %s" % (" ".join(request), " ".join(reply)))
    return reads, wrong


def check_framing_values(run, tags, state, values_file, need_values=True):
    """No value the host showed, took or ended with is another request's:
    every read reply taken (from the trace), every VALUE line and every final
    value is the simulator's. Without need_values the host may have taken
    none, where the case leaves it no reply the wire delimits."""
    frames, good = summary_counts(run)
    reads, wrong = wrong_replies(run, state)
    print("figures: frames %d, good replies %d, read replies taken %d, of them wrong %d" %
          (frames, good, len(reads), len(wrong)))
    check(not wrong, "%d of %d replies taken answer another request:\n  %s" % (
        len(wrong), len(reads), "\n  ".join(wrong[:10])))
    if need_values or run.lines(r" VALUE "):
        check_shown_values(run, tags, state)
    values = read_values(values_file)
    read = {label for label, v in values.items() if v["values"] != ["-"]}
    check(read or not need_values, "no tag was ever read")
    compare_values(tags, values, state, labels=read)


FRAMING_OPTIONS = ["--block-size", "4", "--trace", "--plain"]


def poll_framing(s, options, tags_file="framing.csv"):
    return s.host(["-l", "0"] + FRAMING_OPTIONS + options + ["--tags", s.path(tags_file), "--values", s.values])


def scenario_stale_glued(s):
    """Half the replies come glued behind the station's previous answer,
    which has the same length (the other block's): the two frames make one
    that is not the reply. Nothing of it may be taken as a value; the clean
    replies are."""
    tags = read_tags(s.path("framing.csv"))
    run = poll_framing(s, ["--duration", "4", "-o", "0.2", "--retry", "1"])
    check_framing_values(run, tags, dump_state(s.dir), s.values)


def scenario_stale_apart(s):
    """The first read of hi gets the station's previous answer (lo's reply)
    as a frame of its own 20 ms before its reply: a copy of a frame the
    station sent a moment ago, and the real reply within the response
    timeout, so the copy must not be taken, though hi has no value yet to
    hold it against."""
    tags = read_tags(s.path("framing.csv"))
    run = poll_framing(s, ["--duration", "2", "-o", "0.5", "--retry", "1"])
    check_framing_values(run, tags, dump_state(s.dir), s.values)


def scenario_duplicate(s, ms):
    """Every reply is sent again `ms` after its end: the copy comes while a
    later request of the same length waits. Each value taken is the tag's
    own. On a line (and behind ser2net) the copies of the line's replies
    keep running into later replies, which then fail, and a copy 1 ms after
    its reply makes one frame with it (less than a frame gap), so replies
    must be taken only on the bare pty and from 10 ms on."""
    tags = read_tags(s.path("framing.csv"))
    run = poll_framing(s, ["--duration", "4", "-o", "0.5", "--retry", "1"])
    on_pty = not s.args.wire and not isinstance(s, TcpScenario)
    check_framing_values(run, tags, dump_state(s.dir), s.values, need_values=on_pty and ms >= 10)


def good_rate(s, tags_file, seconds, options):
    run = poll_framing(s, ["--duration", str(seconds)] + options, tags_file)
    return run, summary_counts(run)[1] / seconds


def scenario_frame_before(s):
    """Before each reply a whole frame of the station and function, of
    another length, then a frame gap: no value of it is taken, and the
    wait for the reply after it costs little. The rate of good replies is
    measured against the same blocks further up, where no frame comes
    first, on the same line in turns (the best of two runs each), with a
    response timeout of 1 s that a wait to the timeout would show.

    On an emulated line the rate must be half the sane one or more. A bare
    pty has no wire time, but the simulator still spends the extra frame's
    and the gap's (10.6 ms at 19200) before each reply, and a serial device
    server may hold the reply behind the frame (ser2net's Nagle against the
    host's delayed acknowledgement: 40 ms): there the rate must only be far
    above one reply a response timeout."""
    tags = read_tags(s.path("framing.csv"))
    timeout_s = 1.0
    options = ["-o", str(timeout_s), "--retry", "1"]
    sane, faulty = [], []
    for _ in range(2):
        sane.append(good_rate(s, "framing-sane.csv", 3, options)[1])
        run, rate = good_rate(s, "framing.csv", 3, options)
        faulty.append(rate)
        check_framing_values(run, tags, dump_state(s.dir), s.values)
    print("figures: good replies a second, sane %s, with a frame before each reply %s, ratio %.3f" % (
        ["%.1f" % r for r in sane], ["%.1f" % r for r in faulty], max(faulty) / max(sane)))
    if s.args.wire and not isinstance(s, TcpScenario):
        check(max(faulty) >= 0.5 * max(sane), "with a frame before each reply %.1f replies a second, sane %.1f" % (
            max(faulty), max(sane)))
    else:
        check(max(faulty) >= 5 / timeout_s, "with a frame before each reply %.1f replies a second: waits to the "
              "response timeout of %.1f s" % (max(faulty), timeout_s))


def scenario_corrupt_exception(s):
    """Before each reply an exception with a bad CRC, then 5 ms of silence:
    two frames, so the reply after it is taken."""
    tags = read_tags(s.path("framing.csv"))
    run = poll_framing(s, ["--duration", "3", "-o", "0.5", "--retry", "1"])
    check_framing_values(run, tags, dump_state(s.dir), s.values)
    frames, good = summary_counts(run)
    check(good >= 0.9 * frames, "good replies %d of %d frames" % (good, frames))


def scenario_babble_ends(s):
    """The first read starts 1.5 s of babble, as fast as the line carries: the
    host gets no reply the wire delimits meanwhile, drains and repeats on
    time, and polls as before once the line is quiet again; no value of the
    babble is taken, not even of the reply it starts with."""
    tags = read_tags(s.path("framing.csv"))
    run = poll_framing(s, ["--duration", "5", "-o", "0.2", "--retry", "1"])
    check_framing_values(run, tags, dump_state(s.dir), s.values)
    results = run.lines(r" RESULT (\d+) ")
    check(results and results[0].group(1) != "1", "the reply the babble starts with was taken")


# A flood must end within one response timeout and a second of --duration or
# SIGINT, keep the host's memory flat and its trace lines short.
FLOOD_TIMEOUT_S = 0.2
FLOOD_LONGEST_LINE = 4096
FLOOD_RSS_GROWTH_KIB = 1024


def seconds_of_day(text):
    h, m, rest = text.split(":")
    return int(h) * 3600 + int(m) * 60 + float(rest)


def now_of_day():
    now = time.time()  # one reading, so that the second and its fraction agree
    t = time.localtime(now)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + now % 1


def started_at(out):
    """Time of day of the host's first line, "polling N tags on DEVICE" (its clock)."""
    m = re.search(r"^\d{4}-\d\d-\d\dT(\d\d:\d\d:\d\d\.\d+)[+-]\d\d:\d\d polling ", out, re.M)
    check(m, "no start line")
    return seconds_of_day(m.group(1))


def check_ended_well(host, what):
    """The host ended by itself with status 0 and its summary, not by a crash."""
    out = host.text()
    check(host.p.returncode == 0 and "--- morvatic-host summary ---" in out,
          "%s: exit status %s, %s:\n%s" % (what, host.p.returncode,
                                           "summary" if "summary ---" in out else "no summary", out[-1500:]))


def check_trace_lines(out):
    longest = max((len(line) for line in out.splitlines()), default=0)
    print("figures: longest trace line %d characters, %d lines" % (longest, out.count("\n")))
    check(longest < FLOOD_LONGEST_LINE, "a trace line of %d characters" % longest)


class Background:
    """The host in the background, its output in a file (a pipe left unread
    would stop it); killed when it is still running at the end."""

    def __init__(self, s, options, device, name):
        self.out_path = os.path.join(s.dir, name + ".out")
        os.makedirs(s.dir, exist_ok=True)
        cmd = (s.command(options) if device is None
               else shlex.split(s.args.emulator or "") + [s.args.host] + options + [device])
        print("$ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
        self.out = open(self.out_path, "w")
        self.p = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if re.search(pattern, self.text(), re.M):
                return
            check(self.p.poll() is None, "the host ended early:\n" + self.text()[-2000:])
            time.sleep(0.05)
        raise Failure("no %r within %d s" % (pattern, seconds))

    def ended_within(self, seconds):
        try:
            self.p.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.out.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else 0


def check_flood_ends(s, device=None):
    """--duration and SIGINT each end the host, with status 0 and its
    summary, within one response timeout and a second (counted from its
    start line), and its trace lines stay short; no value comes of the flood."""
    options = ["-l", "0", "-o", str(FLOOD_TIMEOUT_S), "--retry", "1", "--block-size", "4", "--trace", "--plain",
               "--tags", s.path("framing.csv")]
    duration = 2
    host = Background(s, options + ["--duration", str(duration)], device, "duration")
    try:
        host.wait_for(r" TX ", 30)
        ended = host.ended_within(duration + FLOOD_TIMEOUT_S + 1 + 30)
        out = host.text()
        late = now_of_day() - started_at(out) - duration
        print("figures: --duration %d ended %.2f s after its time" % (duration, late))
        check(ended and late <= FLOOD_TIMEOUT_S + 1, "--duration %d: ended %.2f s late%s" % (
            duration, late, "" if ended else " (still running, killed)"))
        check_ended_well(host, "--duration")
        check_trace_lines(out)
        check(not re.search(r" VALUE ", out), "a value taken from the flood")
        # Bytes are no silence; a station whose every frame fails may still go
        # off scan for failing.
        check(not re.search(r"station \d+ demoted: (no reply since the start|\d+ failures in a row without a reply)",
                            out), "a station demoted for silence while bytes kept coming")
    finally:
        host.close()
    host = Background(s, options, device, "sigint")
    try:
        host.wait_for(r" TX ", 30)
        time.sleep(1)
        asked = time.monotonic()
        host.p.send_signal(signal.SIGINT)
        ended = host.ended_within(FLOOD_TIMEOUT_S + 1 + 10)
        took = time.monotonic() - asked
        print("figures: SIGINT ended the host after %.2f s" % took)
        check(ended and took <= FLOOD_TIMEOUT_S + 1, "SIGINT: %s after %.2f s" % (
            "ended" if ended else "still running, killed", took))
        check_ended_well(host, "SIGINT")
        check_trace_lines(host.text())
    finally:
        host.close()


def check_flood_memory(s, device=None, seconds=60):
    """60 s of flood with --trace: the host's resident memory grows by less
    than 1 MB after its first 5 s, and its trace lines stay short."""
    options = ["-l", "0", "-o", str(FLOOD_TIMEOUT_S), "--retry", "1", "--block-size", "4", "--trace", "--plain",
               "--duration", str(seconds + 5), "--tags", s.path("framing.csv")]
    host = Background(s, options, device, "memory")
    try:
        host.wait_for(r" TX ", 30)
        start = time.monotonic()
        samples = []
        while host.p.poll() is None and time.monotonic() < start + seconds + 5:
            samples.append((time.monotonic() - start, rss_kib(host.p.pid)))
            time.sleep(0.5)
        settled = [kib for at, kib in samples if at >= 5 and kib]
        check(settled, "the host ended within 5 s:\n" + host.text()[-1500:])
        base = [kib for at, kib in samples if 4.5 <= at <= 5.5 and kib] or settled[:1]
        growth = max(settled) - base[0]
        print("figures: resident memory %d KiB at 5 s, at most %d KiB until %.0f s: growth %d KiB" % (
            base[0], max(settled), samples[-1][0], growth))
        check(host.ended_within(FLOOD_TIMEOUT_S + 1 + 10), "the host did not end after its --duration")
        check_ended_well(host, "--duration")
        check(samples[-1][0] >= seconds, "the host ended after %.0f s of %d" % (samples[-1][0], seconds + 5))
        if os.environ.get("MORVATIC_SANITIZED"):
            print("under a sanitizer: its quarantine of freed blocks is resident, the growth not held to a bound")
        else:
            check(growth < FLOOD_RSS_GROWTH_KIB, "resident memory grew by %d KiB under the flood" % growth)
        check_trace_lines(host.text())
    finally:
        host.close()


class FloodServer:
    """flood_server.py on a loopback port, by its process id."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.port_file = os.path.join(directory, "flood.port")
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood_server.py")
        self.p = subprocess.Popen([sys.executable, script, self.port_file])
        deadline = time.monotonic() + 10
        while not os.path.exists(self.port_file):
            check(self.p.poll() is None and time.monotonic() < deadline, "the flood server did not start")
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.address = "tcp://127.0.0.1:%d" % int(f.read())

    def __enter__(self):
        return self.address

    def __exit__(self, *_):
        self.p.terminate()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def scenario_flood(s):
    """The simulator babbles from the first request on, without end."""
    check_flood_ends(s)


def scenario_flood_memory(s):
    check_flood_memory(s)


def scenario_tcp_flood(s):
    """A server that sends bytes without a pause to the host over tcp://."""
    with FloodServer(s.dir) as address:
        check_flood_ends(s, address)


def scenario_tcp_flood_memory(s):
    with FloodServer(s.dir) as address:
        check_flood_memory(s, address)



def scenario_notify(s):
    """Under systemd's notify protocol, with a 2 s watchdog: READY=1 once the
    first read cycle is done, a STATUS= line, and WATCHDOG=1 every second
    while the exchange loop makes progress."""
    import socket
    path = os.path.join(s.dir, "notify.sock")
    if os.path.exists(path):
        os.remove(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="2000000")
    env.pop("WATCHDOG_PID", None)
    cmd = s.command(["--plain", "--multi-station", "--tags", SAMPLE_TAGS, "-l", "200", "--duration", "14"])
    print("$ NOTIFY_SOCKET=%s WATCHDOG_USEC=2000000 %s" % (path, " ".join(shlex.quote(c) for c in cmd)), flush=True)
    host = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    messages = []  # (seconds since the start, text)
    started = time.monotonic()
    try:
        while time.monotonic() - started < 13:
            ready, _, _ = select.select([sock], [], [], 0.5)
            if ready:
                messages.append((time.monotonic() - started, sock.recv(4096).decode()))
        out, _ = host.communicate(timeout=TIMEOUT)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        sock.close()
    print(out)
    for at, text in messages:
        print("%6.2f s  %s" % (at, text.replace("\n", " | ")))
    check(host.returncode == 0, "host exit status %d" % host.returncode)
    lines = [(at, line) for at, text in messages for line in text.splitlines()]
    ready = [at for at, line in lines if line == "READY=1"]
    pings = [at for at, line in lines if line == "WATCHDOG=1" and at <= 12.5]
    check(len(ready) == 1, "READY=1 sent %d times" % len(ready))
    check(len(pings) >= 8, "%d WATCHDOG=1 in 12 s with WATCHDOG_USEC=2000000" % len(pings))
    check(any(line.startswith("STATUS=polling ") for _, line in lines), "no STATUS= line after the first cycle")


def chromium_program():
    for name in ("chromium", "chromium-browser"):
        for d in os.environ.get("PATH", "").split(os.pathsep):
            path = os.path.join(d, name)
            if os.access(path, os.X_OK):
                return path
    return None


def chromium(args, timeout=60):
    """Headless Chromium with no network of its own and a fresh profile; as
    root it needs --no-sandbox."""
    import tempfile
    with tempfile.TemporaryDirectory() as profile:
        cmd = [chromium_program(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile] + (["--no-sandbox"] if os.geteuid() == 0 else []) + args
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    return p.stdout


def scenario_http(s):
    """--http on a port the kernel picks: /health 200, /metrics parsed by
    prometheus_client, /values.json every tag with its quality, no write
    endpoint, and the status page rendered by headless Chromium with the tags
    in its DOM (its screenshot kept beside the test's output)."""
    import urllib.error
    import urllib.request
    host = s.host(["--plain", "--multi-station", "--tags", SAMPLE_TAGS, "-l", "200", "--duration", "30",
                   "--http", "127.0.0.1:0"], background=True)
    out = ""
    try:
        deadline = time.monotonic() + 10
        url = None
        while url is None and time.monotonic() < deadline:
            line = host.stdout.readline()
            out += line
            m = re.search(r"serving (http://127\.0\.0\.1:\d+/)", line)
            url = m.group(1) if m else None
        check(url is not None, "no serving line:\n" + out)
        time.sleep(2)  # a tick after the first cycle

        def get(path, method="GET"):
            try:
                with urllib.request.urlopen(urllib.request.Request(url + path, method=method), timeout=5) as r:
                    return r.status, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, ""

        status, _ = get("health")
        check(status == 200, "/health: %d" % status)
        status, text = get("metrics")
        check(status == 200, "/metrics: %d" % status)
        metrics_file = os.path.join(s.dir, "scraped.prom")
        with open(metrics_file, "w") as f:
            f.write(text)
        families = read_metrics(metrics_file)
        check("morvatic_frames_sent" in families or any(n.startswith("morvatic_") for n in families),
              "no morvatic families on /metrics: %s" % sorted(families))
        status, text = get("values.json")
        values = json.loads(text)
        labels = [t["label"] for t in values["tags"]]
        check(len(labels) == 17, "/values.json holds %d tags" % len(labels))
        check(all(t["quality"] == "good" for t in values["tags"]), "tags not good: %s" % [
            (t["label"], t["quality"]) for t in values["tags"] if t["quality"] != "good"])
        check(sorted(st["station"] for st in values["stations"]) == [1, 2], "stations: %s" % values["stations"])
        for method in ("POST", "PUT", "DELETE"):
            status, _ = get("values.json", method)
            check(status >= 400, "%s /values.json answered %d" % (method, status))
        if chromium_program():
            dom = chromium(["--virtual-time-budget=3000", "--dump-dom", url])
            missing = [l for l in labels if ">%s<" % l not in dom]
            check(not missing, "the page's DOM lacks %s:\n%s" % (missing, dom[:2000]))
            shot = os.path.join(s.dir, "status-page.png")
            chromium(["--virtual-time-budget=3000", "--window-size=1200,900", "--screenshot=" + shot, url])
            check(os.path.exists(shot), "no screenshot")
            print("screenshot: " + shot)
        else:
            print("no chromium on PATH: the page's rendering not checked")
        host.send_signal(signal.SIGINT)
        rest, _ = host.communicate(timeout=TIMEOUT)
        out += rest
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    print(out)
    check(host.returncode == 0, "host exit status %d" % host.returncode)



def scenario_reload(s):
    """SIGHUP reads the tag file again: an added tag is polled and the others
    keep their values; a broken file is refused with file:line and the old
    tags poll on; both are counted in the metrics."""
    tags_file = os.path.join(s.dir, "reload-tags.csv")
    values = os.path.join(s.dir, "values.txt")
    metrics = os.path.join(s.dir, "metrics.prom")
    with open(SAMPLE_TAGS) as f:
        sample = f.readlines()
    added = sample[-1]
    with open(tags_file, "w") as f:
        f.writelines(sample[:-1])
    for path in (values, metrics):
        if os.path.exists(path):
            os.remove(path)
    added_label = added.split(",")[0]

    def lines_of(path):
        try:
            with open(path) as f:
                return {line.split()[0]: line.split() for line in f if line.strip()}
        except FileNotFoundError:
            return {}

    def wait(what, test, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test():
                return
            time.sleep(0.1)
        raise Failure("timed out waiting for " + what)

    def reload_and_wait(p, pattern):
        p.send_signal(signal.SIGHUP)
        return read_until(p, pattern, 10)

    def meanwhile(p):
        out = read_until(p, r"polling \d+ tags", 10)
        wait("16 tags good in --values", lambda: sum(v[5] == "good" for v in lines_of(values).values()) == 16)
        before = lines_of(values)["line_pressure"]
        with open(tags_file, "a") as f:
            f.write(added)
        out += reload_and_wait(p, r"reloaded .*: 16 tags kept, 1 added, 0 removed")
        wait("the added tag polled", lambda: lines_of(values).get(added_label, [""] * 6)[5] == "good")
        check(len(lines_of(values)) == 17, "tags in --values: %d" % len(lines_of(values)))
        after = lines_of(values)["line_pressure"]
        check(after[5] == "good" and before[5] == "good", "line_pressure: %s then %s" % (before, after))
        with open(tags_file, "a") as f:
            f.write("broken,holding,r9,1,1,nosuchtype\n")
        out += reload_and_wait(p, r"reload refused, the old tags poll on: %s:%d: " % (
            re.escape(tags_file), len(sample) + 1))
        stamp = os.stat(values).st_mtime
        wait("the old tags polled on", lambda: os.stat(values).st_mtime > stamp and all(
            v[5] == "good" for v in lines_of(values).values()) and len(lines_of(values)) == 17)
        with open(metrics) as f:
            text = f.read()
        check(re.search(r'^morvatic_reloads_total\{line="[^"]+",result="ok"\} 1$', text, re.M) and
              re.search(r'^morvatic_reloads_total\{line="[^"]+",result="refused"\} 1$', text, re.M),
              "reload counts in the metrics:\n" + "\n".join(l for l in text.splitlines() if "reload" in l))
        p.send_signal(signal.SIGINT)
        return out

    run = s.host_meanwhile(["--log", "states", "--plain", "--multi-station", "--tags", tags_file, "-l", "100",
                            "--values", values,
                            "--metrics", metrics, "--stats-interval", "0.2", "--duration", "40"], meanwhile)
    check(run.rc == 0, "host exit status %d" % run.rc)



def scenario_check(s):
    """--check opens no device: the sample tags hold (0), a bad option is the
    command line (2), a bad tag file is named with its line (5)."""
    os.makedirs(s.dir, exist_ok=True)
    missing = os.path.join(s.dir, "no-such-port")
    run = s.host(["--check", "--multi-station", "--tags", SAMPLE_TAGS, missing], device=False)
    check("configuration OK: 17 tags on 2 stations" in run.out, "no OK line: %s" % run.out)
    check(not os.path.exists(missing), "--check created the device path")
    s.host(["--check", "-l", "soon", missing], expect_rc=2, device=False)
    bad = os.path.join(s.dir, "bad-tags.csv")
    with open(bad, "w") as f:
        f.write("a,holding,r1,1,1,u16\nb,holding,r2,1,1,nosuchtype\n")
    run = s.host(["--check", "--tags", bad, missing], expect_rc=5, device=False)
    check("%s:2:" % bad in run.out, "the tag file's error does not name %s:2: %s" % (bad, run.out))


class NoisySlave:
    """noisy_slave.py on a pty or a loopback port, by its process id."""

    def __init__(self, directory, mode):
        os.makedirs(directory, exist_ok=True)
        self.file = os.path.join(directory, "noisy.%s" % mode)
        if os.path.exists(self.file):
            os.remove(self.file)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "noisy_slave.py")
        self.p = subprocess.Popen([sys.executable, script, mode, self.file])
        deadline = time.monotonic() + 10
        while not os.path.exists(self.file):
            check(self.p.poll() is None and time.monotonic() < deadline, "the noisy slave did not start")
            time.sleep(0.05)
        with open(self.file) as f:
            where = f.read().strip()
        self.device = where if mode == "pty" else "tcp://127.0.0.1:%s" % where

    def __enter__(self):
        return self.device

    def __exit__(self, *_):
        self.p.terminate()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


class NoisyMemory:
    """What noisy_slave.py's station 1 holds, as dump_state gives the simulator's."""

    def get(self, key, default=None):
        import noisy_slave
        station, table, address = key
        return noisy_slave.value(address) if station == 1 and table == "holding" else default


def scenario_noise_before(s, mode):
    """A few bytes of noise right before every reply, without a gap: the
    reply that ends them is taken, no value is another's, and the station,
    whose line is alive, is never demoted."""
    with NoisySlave(s.dir, mode) as device:
        run = s.host(["--log", "changes", "-l", "0"] + FRAMING_OPTIONS +
                     ["--duration", "3", "-o", "0.2", "--retry", "1", "--tags", s.path("framing.csv")],
                     device=False, after=[device])
    frames, good = summary_counts(run)
    reads, wrong = wrong_replies(run, NoisyMemory())
    print("figures: frames %d, good replies %d, read replies taken %d, of them wrong %d" %
          (frames, good, len(reads), len(wrong)))
    check(not wrong, "%d replies taken answer another request:\n  %s" % (len(wrong), "\n  ".join(wrong[:10])))
    check(good >= 0.9 * frames, "good replies %d of %d frames" % (good, frames))
    check(not run.lines(r"station \d+ demoted"), "the station was demoted behind noise")


def scenario_hand_over(s):
    """Every reply starts late in the response timeout of 0.1 s (the
    simulator's delay and the request's hand-over to it: 0.90, 0.95 and 0.98
    of it), on the emulated line through 16-byte FIFO groups too: each is
    waited for through its wire time and its hand-over, and taken. The
    simulator's own delay overshoots on a loaded machine, which pushes some
    replies past the wait: 70 % of them must be taken (without the
    hand-over, 2 of 21 were at 0.99 on the emulated line)."""
    tags = read_tags(s.path("framing.csv"))
    run = poll_framing(s, ["--duration", "3", "-o", "0.1", "--retry", "1"])
    check_framing_values(run, tags, dump_state(s.dir), s.values)
    frames, good = summary_counts(run)
    check(good >= 0.7 * frames, "good replies %d of %d frames" % (good, frames))


def blocks_of_one_value(s, count):
    """A tag file of `count` one-register blocks of station 1, r1 up."""
    path = os.path.join(s.dir, "blocks.csv")
    with open(path, "w") as f:
        f.write("label,area,address,count,station,type\n")
        for i in range(count):
            f.write("w%d,holding,r%d,1,1,u16\n" % (i, i + 1))
    return path


def scenario_zeros(s):
    """100 one-register blocks that all hold 0: every block's first read
    repeats the block before's reply, yet the station has shown nothing out
    of turn, so at most two such copies are held, and after the first cycle
    none: each reply is taken at its frame gap, every value is 0."""
    path = blocks_of_one_value(s, 100)
    run = s.host(["-l", "0", "-o", "0.2", "--block-size", "1", "--trace", "--plain", "--duration", "3",
                  "--tags", path, "--values", s.values])
    frames, good = summary_counts(run)
    held = run.lines(r" RX .*\(held: ")
    print("figures: frames %d, good replies %d, replies held %d" % (frames, good, len(held)))
    check(len(held) <= 2, "%d replies held, at most 2 expected" % len(held))
    check(frames >= 300 and good == frames, "good replies %d of %d frames" % (good, frames))
    values = read_values(s.values)
    check(len(values) == 100 and all(v["values"] == ["0"] for v in values.values()),
          "a block's value is not 0: %s" % [(k, v["values"]) for k, v in values.items() if v["values"] != ["0"]][:5])


def scenario_zeros_duplicate(s):
    """100 one-register blocks, most of them 0 and every tenth another value,
    with 30 % of the replies sent again 10 ms later: the copies put the
    station in doubt, and no value taken is another block's."""
    path = blocks_of_one_value(s, 100)
    run = s.host(["-l", "0", "-o", "0.2", "--retry", "1", "--block-size", "1", "--trace", "--plain",
                  "--duration", "4", "--tags", path, "--values", s.values])
    frames, good = summary_counts(run)
    reads, wrong = wrong_replies(run, dump_state(s.dir))
    print("figures: frames %d, good replies %d, read replies taken %d, of them wrong %d" %
          (frames, good, len(reads), len(wrong)))
    check(not wrong, "%d replies taken answer another request:\n  %s" % (len(wrong), "\n  ".join(wrong[:10])))
    check(good >= 0.3 * frames, "good replies %d of %d frames" % (good, frames))


AREAS = ["--stations", "1", "--no-demo", "--init", "{data}/areas-init.txt"]
FRAMING = ["--stations", "1", "--no-demo", "--init", "{data}/framing-init.txt"]
DUPLICATE_MS = [1, 10, 50, 250]

# The simulator options of each scenario's line ({data}: the --data directory;
# --state DIR/state.txt is always given); None: the scenario needs no line.
LINES = {
    "cyclic": AREAS,
    "remote": AREAS,
    "writes-queued": AREAS,
    "writes-direct": AREAS,
    "once": AREAS,
    "long-writes": ["--stations", "1", "--no-demo"],
    "device-loss": AREAS,
    # Writes to holding 40019 (ih, area 5) are answered 4 s late: the line goes
    # away while one waits.
    "device-loss-in-flight": AREAS + ["--late-ms", "4000", "--fault-at", "late:4:18"],
    "device-replaced": AREAS,
    "write-to-silenced-station": AREAS,
    # Writes to holding 40019 (ih) get no reply.
    "write-open-at-end": AREAS + ["--fault-at", "silent:4:18"],
    # Reads of holding 40101 (hold) get no reply.
    "once-open-at-end": AREAS + ["--fault-at", "silent:4:100"],
    "fault-rates": AREAS + ["--seed", "3", "--fault", "crc:0.1", "--fault", "silent:0.05", "--fault", "short:0.05"],
    "stations": ["--stations", "1,2,3", "--no-demo", "--init", "{data}/stations-init.txt"],
    "faults": ["--stations", "1", "--no-demo", "--init", "{data}/faults-init.txt", "--late-ms", "450",
               "--gap-ms", "30", "--fault-at", "silent:4:1000", "--fault-at", "crc:4:1100", "--fault-at",
               "short:4:1200", "--fault-at", "wrong-station:4:1300", "--fault-at", "exception:4:1400",
               "--fault-at", "late:4:1500:1", "--fault-at", "gap:4:1600"],
    # Writes to holding 40019 are answered 1 s late (the host waits 0.4 s and
    # drains 0.4 s), those to 40020 refused.
    "stale-write-reply": AREAS + ["--late-ms", "1000", "--fault-at", "late:4:18", "--fault-at", "exception:4:19"],
    # The first two reads of hold (holding 40011) answered 0.6 s late: after
    # the host's 0.4 s timeout, before its drain of 0.4 s ends.
    "late-reply": ["--stations", "1", "--no-demo", "--init", "{data}/replies-init.txt", "--late-ms", "600",
                   "--fault-at", "late:4:10:2"],
    # The first two reads of each: hold_o (holding 40031) answered from the
    # input registers, coils (coil 9..16) from the discrete inputs, hold_x
    # (holding 40041) with a padded exception 2.
    "wrong-replies": ["--stations", "1", "--no-demo", "--init", "{data}/replies-init.txt",
                      "--fault-at", "wrong-function:4:30:2", "--fault-at", "wrong-function:1:8:2",
                      "--fault-at", "padded-exception:4:40:2"],
    # Every write refused with an exception padded to 8 bytes, or echoed as
    # another function: wr_ih (holding 40018) and wr_ic (coil 68) refused,
    # wr_fn (holding 40020) taken but echoed as function 5.
    "refused-writes": ["--stations", "1", "--no-demo", "--init", "{data}/replies-init.txt",
                       "--fault-at", "refused-echo:4:17", "--fault-at", "refused-echo:1:67",
                       "--fault-at", "wrong-function:4:19"],
    "rs485": AREAS,
    "poller": AREAS,
    "cli": None,
    "field": AREAS,
    "table-summary": AREAS,
    # The first three reads of holding word 0 get no reply.
    "states": ["--stations", "1", "--no-demo", "--fault-at", "silent:4:0:3"],
    "table": AREAS,
    "table-resize": AREAS,
    "table-silent-station": AREAS + ["--fault-at", "exception:0:16"],
    # Half the replies glued behind the station's previous answer.
    "stale-glued": FRAMING + ["--seed", "5", "--fault", "stale-glued:0.5"],
    "frame-before": FRAMING + ["--fault-at", "frame-before:4:0", "--fault-at", "frame-before:4:8"],
    # The first read of hi gets lo's answer 20 ms before its own.
    "stale-apart": FRAMING + ["--fault-at", "stale-glued:4:8:1", "--stale-gap-us", "20000"],
    "corrupt-exception": FRAMING + ["--fault-at", "corrupt-exception:4:0", "--fault-at", "corrupt-exception:4:8"],
    # The first read of lo starts 1.5 s of babble at the line's rate.
    "babble-ends": FRAMING + ["--fault-at", "babble:4:0:1", "--babble-ms", "1500", "--babble-paced"],
    # Babble from the first read of lo on, without end.
    "flood": FRAMING + ["--fault-at", "babble:4:0"],
    "flood-memory": FRAMING + ["--fault-at", "babble:4:0"],
    # A third-party slave, pymodbus, in place of the simulator: no demo
    # values, no faults, no remote frames.
    "peer-cyclic": ["--stations", "1", "--init", "{data}/areas-init.txt"],
    "peer-writes-queued": ["--stations", "1", "--init", "{data}/areas-init.txt"],
    "peer-writes-direct": ["--stations", "1", "--init", "{data}/areas-init.txt"],
    "peer-once": ["--stations", "1", "--init", "{data}/areas-init.txt"],
    "peer-stations": ["--stations", "1,2,3", "--init", "{data}/stations-init.txt"],
    "peer-mbpoll-modbus": ["--stations", "1", "--init", "{data}/compare-init.txt"],
    "mbpoll-plc": ["--stations", "1", "--no-demo", "--init", "{data}/compare-init.txt"],
    "mbpoll-modbus": ["--stations", "1", "--no-demo", "--init", "{data}/compare-init.txt"],
    "byte-orders": ["--stations", "1", "--no-demo", "--init", "{data}/byte-orders-init.txt"],
    "peer-byte-orders": ["--stations", "1", "--init", "{data}/byte-orders-peer-init.txt"],
    # A standard device's small tables: holding 40001 is past their end.
    "peer-standard-device": ["--stations", "1", "--table-size", "1000", "--init", "{data}/byte-orders-peer-init.txt"],
    "absent-values": AREAS,
}

LINES.update({"duplicate-%d" % ms: FRAMING + ["--duplicate-ms", str(ms), "--fault-at", "duplicate:4:0",
                                               "--fault-at", "duplicate:4:8"] for ms in DUPLICATE_MS})
# Replies that start at 0.90, 0.95 and 0.98 of a 0.1 s timeout: the delay,
# and about 2 ms of the request's hand-over to the simulator (at 0.99 the
# simulator's own oversleeping on a loaded machine decides).
HAND_OVER = {90: 88, 95: 93, 98: 96}
LINES.update({"hand-over-%d" % share: FRAMING + ["--fault", "late:1", "--late-ms", str(ms)]
              for share, ms in HAND_OVER.items()})
LINES["noise-before"] = None
LINES["tcp-noise-before"] = None
LINES["zeros"] = ["--stations", "1", "--no-demo"]
# Every tenth of the 100 words holds its number and 1000.
LINES["zeros-duplicate"] = ["--stations", "1", "--no-demo", "--init", "{data}/zeros-init.txt", "--seed", "3",
                            "--fault", "duplicate:0.3", "--duplicate-ms", "10"]

# Scenarios through ser2net: the lines of their pty twins.
TCP_TWINS = ["cyclic", "remote", "writes-queued", "writes-direct", "once", "stations", "device-loss",
             "device-loss-in-flight", "faults", "fault-rates", "stale-write-reply", "late-reply", "wrong-replies",
             "refused-writes", "stale-glued", "stale-apart", "frame-before", "corrupt-exception", "babble-ends"] + [
                 "duplicate-%d" % ms for ms in DUPLICATE_MS]
LINES.update({"tcp-" + name: LINES[name] for name in TCP_TWINS})
LINES.update({
    "tcp-silent-station": ["--stations", "1,2", "--no-demo", "--init", "{data}/silent-station-init.txt"],
    "tcp-rs485": AREAS,
    "tcp-missing": None,
    # The flood server in place of ser2net and a line.
    "tcp-flood": None,
    "tcp-flood-memory": None,
    # Station 1's reads silent 30 % of the time, station 2's (holding 40201)
    # answered 100 ms late.
    # Seed 14 draws close to 30 % silent frames from the first draws on
    # (seed 7 drew 41 % of its first 110).
    "stats": ["--stations", "1,2", "--no-demo", "--seed", "14", "--fault", "silent:0.3", "--late-ms", "100",
              "--fault-at", "late:4:200"],
})
LINES["tcp-stats"] = LINES["stats"]
# The sample tags' two stations with the simulator's demo values.
LINES["service"] = ["--stations", "1,2"]
LINES["tcp-service"] = LINES["service"]
LINES["outputs"] = None
LINES["notify"] = LINES["service"]
LINES["check"] = None
LINES["reload"] = LINES["service"]
LINES["http"] = LINES["service"]

# Scenarios also run on morvatic-line with 16-byte FIFO groups (wire.NAME.BAUD),
# where the host sees silence only as coarsely as a UART shows it.
WIRE_TWINS = {name: [19200, 115200] for name in ["stale-glued", "stale-apart", "frame-before", "corrupt-exception", "babble-ends"] +
              ["duplicate-%d" % ms for ms in DUPLICATE_MS]}
WIRE_TWINS["flood"] = [115200]
WIRE_TWINS.update({"hand-over-%d" % share: [19200] for share in HAND_OVER})
WIRE_TWINS["zeros-duplicate"] = [19200, 115200]
WIRE_FIFO = 16
# Scenarios that need no ser2net, though they run over tcp://.
OWN_SERVER = {"tcp-flood", "tcp-flood-memory", "tcp-noise-before"}
# Through ser2net fewer frames go out in the scenario's 4 s; seed 1 draws a
# frame's three failures in a row early enough.
LINES["tcp-fault-rates"] = [o if o != "3" else "1" for o in LINES["fault-rates"]]

# --- value types, byte orders and qualities --------------------------------------------

# A value of each type, written and read back in each of the four byte orders.
TYPE_VALUES = [("s16", "-2"), ("u16", "4660"), ("hex", "0xBEEF"), ("s32", "-123456"), ("u32", "305419896"),
               ("float", "1.5"), ("s64", "-1234567890123"), ("u64", "18446744073709551000"), ("f64", "0.1"),
               ("string", "AbC")]
BYTE_ORDERS = ["abcd", "cdab", "badc", "dcba"]
STRING_REGISTERS = 2
# Holding registers 1..4 = 1, 2, 3, 4 read as u64 in each order.
U64_OF_ONE_TO_FOUR = {"abcd": "281483566841860", "cdab": "1125912791875585", "badc": "72059793111516160",
                      "dcba": "288233674720149760"}


def registers_of(kind, order, text):
    """The registers a value takes, from Python's own packing: the value's
    bytes highest first (A B C D ...), then the byte order applied."""
    if kind == "string":
        raw = text.encode("latin-1").ljust(2 * STRING_REGISTERS, b"\0")
    else:
        fmt = {"s16": ">h", "u16": ">H", "hex": ">H", "s32": ">i", "u32": ">I", "float": ">f", "s64": ">q",
               "u64": ">Q", "f64": ">d"}[kind]
        raw = struct.pack(fmt, float(text) if kind in ("float", "f64") else int(text, 0))
    words = [raw[i:i + 2] for i in range(0, len(raw), 2)]
    if order in ("cdab", "dcba"):
        words.reverse()
    if order in ("badc", "dcba"):
        words = [w[::-1] for w in words]
    return [int.from_bytes(w, "big") for w in words]


def byte_order_tags(path):
    """A tag for every type and order, eight registers apart from register
    11 on, and one u64 tag an order over registers 1..4; {label: (type,
    order, value, first register)} of the written ones."""
    written = {}
    with open(path, "w") as f:
        f.write("label,area,address,count,station,type\n")
        for order in BYTE_ORDERS:
            f.write("one_to_four_%s,holding,r1,1,1,u64-%s\n" % (order, order))
        for i, ((kind, value), order) in enumerate((tv, o) for tv in TYPE_VALUES for o in BYTE_ORDERS):
            label = "%s_%s" % (kind, order)
            register = 11 + 8 * i
            count = STRING_REGISTERS if kind == "string" else 1
            f.write("%s,holding,r%d,%d,1,%s-%s\n" % (label, register, count, kind, order))
            written[label] = (kind, order, value, register)
    return written


def scenario_byte_orders(s, device_map):
    """Every type in every byte order: a write puts the registers Python's
    packing gives, a read shows the value written, and holding 1..4 = 1, 2,
    3, 4 read as u64 in the four orders."""
    tags = os.path.join(s.dir, "orders.csv")
    written = byte_order_tags(tags)
    options = ["--device-map", device_map, "-1", "-l", "0", "--tags", tags]
    run = s.host(options + [o for label, (_, _, v, _) in written.items() for o in ("--write", "%s=%s" % (label, v))])
    check(len(run.lines(r"write \S+ = .*: read back .*, ok$")) == len(written), "not every write read back ok")
    state = dump_state(s.dir)
    base = 40001 if device_map == "plc" else 0
    wrong = []
    for label, (kind, order, value, register) in written.items():
        want = registers_of(kind, order, value)
        got = [state.get((1, "holding", base + register - 1 + k), 0) for k in range(len(want))]
        if got != want:
            wrong.append("%s = %s: registers %s, Python packs %s" % (label, value, got, want))
    check(not wrong, "writes that put other registers:\n  " + "\n  ".join(wrong))
    s.host(options + ["--values", s.values])
    values = read_values(s.values)
    shown = {label: v["values"][0] if not label.startswith("string") else ",".join(v["values"])
             for label, v in values.items()}
    expected = {label: value for label, (_, _, value, _) in written.items()}
    expected.update({"one_to_four_" + o: v for o, v in U64_OF_ONE_TO_FOUR.items()})
    wrong = ["%s: shown %s, expected %s" % (l, shown.get(l), v) for l, v in sorted(expected.items()) if shown.get(l) != v]
    check(not wrong, "values read back otherwise:\n  " + "\n  ".join(wrong))
    check(all(v["quality"] == "good" for v in values.values()), "values read now that are not good")


def scenario_standard_device(s):
    """A device that numbers its tables from 0 and ends them early: the
    default map's holding 1 (40001) gets exception 2, and the host names
    --device-map modbus once for the station; with it the register reads."""
    run = s.host(["-1", "-l", "0", "-o", "0.3", "--plain", "-t", "4", "-r", "1", "-c", "2"], expect_rc=1)
    hints = run.lines(r" hint: station 1 answered exception 2 \(illegal data address\) to holding 1, .*"
                      r"protocol address 40001; .* --device-map modbus$")
    check(len(hints) == 1, "%d hints naming --device-map modbus, not one" % len(hints))
    run = s.host(["--device-map", "modbus", "-1", "-l", "0", "-t", "4:u64-badc", "-r", "1", "--values", s.values])
    check("hint:" not in run.out, "a hint under the modbus map")
    values = read_values(s.values)["holding:1"]
    check(values["values"] == [U64_OF_ONE_TO_FOUR["badc"]] and values["quality"] == "good",
          "holding 1..4 as u64-badc: %s" % values)


def scenario_absent_values(s):
    """A station that never answers: its tags are never good in --values,
    during the run and at its end, while the answered station's are; a -1
    poll of a tag file prints every value it read."""
    tags = os.path.join(s.dir, "absent.csv")
    with open(tags, "w") as f:
        f.write("here,holding,r101,2,1,u16,0.5,,bar\ngone,holding,r1,1,9,u16\ngone_bits,coil,r1,4,9,bit\n")
    s.host(["-l", "100", "-o", "0.1", "--retry", "0", "--multi-station", "--duration", "2", "--tags", tags,
            "--values", s.values])
    values = read_values(s.values)
    check(values["here"]["quality"] == "good" and float(values["here"]["age"]) < 1.0,
          "the answered tag: %s" % values["here"])
    check(values["here"]["values"] == ["250.0", "21.0"], "scaled values: %s" % values["here"]["values"])
    for label in ("gone", "gone_bits"):
        check(values[label]["quality"] in ("demoted", "failed") and values[label]["age"] == "-" and
              values[label]["values"] == ["-"], "the absent station's tag %s: %s" % (label, values[label]))
    run = s.host(["-1", "-l", "0", "-o", "0.1", "--retry", "0", "--plain", "--log", "states", "--multi-station",
                  "--tags", tags], expect_rc=1)
    check(run.lines(r" VALUE here st 1 holding 101 = 250\.0,21\.0 bar$"), "the -1 poll did not print its value")
    check(not run.lines(r" VALUE gone"), "a value printed that was never read")


PYMODBUS_SLAVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "pymodbus_slave.py")


def slave_of(name):
    """The program that serves a scenario's line."""
    return PYMODBUS_SLAVE if name.startswith("peer-") else None


def pymodbus_available():
    """pymodbus is Debian's python3-pymodbus, for Debian's own interpreter."""
    try:
        return subprocess.run(["/usr/bin/python3", "-c", "import pymodbus"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except OSError:
        return False

SCENARIOS = {
    "cyclic": scenario_cyclic,
    "remote": scenario_remote,
    "writes-queued": lambda s: scenario_writes(s, "queued"),
    "writes-direct": lambda s: scenario_writes(s, "direct"),
    "once": scenario_once,
    "long-writes": scenario_long_writes,
    "stations": scenario_stations,
    "faults": scenario_faults,
    "fault-rates": scenario_fault_rates,
    "device-loss": scenario_device_loss,
    "device-loss-in-flight": scenario_device_loss_in_flight,
    "device-replaced": scenario_device_replaced,
    "write-to-silenced-station": scenario_write_to_silenced_station,
    "write-open-at-end": scenario_write_open_at_end,
    "once-open-at-end": scenario_once_open_at_end,
    "stale-write-reply": scenario_stale_write_reply,
    "late-reply": scenario_late_reply,
    "wrong-replies": scenario_wrong_replies,
    "refused-writes": scenario_refused_writes,
    "cli": scenario_cli,
    "field": scenario_field,
    "states": scenario_states,
    "table": scenario_table,
    "table-resize": scenario_table_resize,
    "table-summary": scenario_table_summary,
    "table-silent-station": scenario_table_silent_station,
    "rs485": scenario_rs485,
    "poller": scenario_poller,
    "peer-cyclic": scenario_cyclic,
    "peer-writes-queued": lambda s: scenario_writes(s, "queued"),
    "peer-writes-direct": lambda s: scenario_writes(s, "direct"),
    "peer-once": scenario_once,
    "peer-stations": scenario_stations,
    "peer-mbpoll-modbus": lambda s: scenario_mbpoll(s, "modbus"),
    "mbpoll-plc": lambda s: scenario_mbpoll(s, "plc"),
    "mbpoll-modbus": lambda s: scenario_mbpoll(s, "modbus"),
    "byte-orders": lambda s: scenario_byte_orders(s, "plc"),
    "peer-byte-orders": lambda s: scenario_byte_orders(s, "modbus"),
    "peer-standard-device": scenario_standard_device,
    "absent-values": scenario_absent_values,
    "stale-glued": scenario_stale_glued,
    "stale-apart": scenario_stale_apart,
    "frame-before": scenario_frame_before,
    "corrupt-exception": scenario_corrupt_exception,
    "babble-ends": scenario_babble_ends,
    "flood": scenario_flood,
    "flood-memory": scenario_flood_memory,
}
SCENARIOS.update({"duplicate-%d" % ms: (lambda s, ms=ms: scenario_duplicate(s, ms)) for ms in DUPLICATE_MS})
SCENARIOS.update({"hand-over-%d" % share: scenario_hand_over for share in HAND_OVER})
SCENARIOS.update({"tcp-" + name: SCENARIOS[name] for name in TCP_TWINS})
SCENARIOS.update({
    "tcp-device-loss": scenario_tcp_device_loss,
    "tcp-device-loss-in-flight": scenario_tcp_device_loss_in_flight,
    "tcp-silent-station": scenario_tcp_silent_station,
    "tcp-rs485": scenario_tcp_rs485,
    "tcp-missing": scenario_tcp_missing,
    "stats": scenario_stats,
    "tcp-stats": scenario_stats,
    "service": scenario_service,
    "tcp-service": scenario_service,
    "outputs": scenario_outputs,
    "notify": scenario_notify,
    "check": scenario_check,
    "reload": scenario_reload,
    "http": scenario_http,
    "tcp-flood": scenario_tcp_flood,
    "tcp-flood-memory": scenario_tcp_flood_memory,
    "noise-before": lambda s: scenario_noise_before(s, "pty"),
    "tcp-noise-before": lambda s: scenario_noise_before(s, "tcp"),
    "zeros": scenario_zeros,
    "zeros-duplicate": scenario_zeros_duplicate,
})


def scenario_class(name):
    return TcpScenario if name.startswith("tcp-") else Scenario


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--dir", default="")
    parser.add_argument("--data", default="")
    parser.add_argument("--sim", default="")
    parser.add_argument("--fixture", default="")
    parser.add_argument("--wire", type=int, default=0, help="an emulated line at this baud rate")
    parser.add_argument("--line", default="", help="morvatic-line (default: beside --sim)")
    parser.add_argument("--fifo", type=int, default=0, help="the emulated line's FIFO groups (default: its own)")
    action = parser.add_mutually_exclusive_group()
    action.add_argument("--list", action="store_true", help="print each scenario and whether it needs a line")
    action.add_argument("--start", action="store_true", help="start the scenario's line")
    action.add_argument("--stop", action="store_true", help="stop the scenario's line")
    parser.add_argument("scenario", nargs="?", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    assert set(LINES) == set(SCENARIOS), "LINES and SCENARIOS name other scenarios"
    if args.list:
        peers = pymodbus_available()
        for name in sorted(SCENARIOS):
            if slave_of(name) and not peers:
                print("%s: skipped, /usr/bin/python3 has no pymodbus (python3-pymodbus)" % name, file=sys.stderr)
                continue
            if name.startswith("tcp-") and name not in OWN_SERVER and not ser2net_fixture.program():
                print("%s: skipped, no ser2net" % name, file=sys.stderr)
                continue
            print(name, "-" if LINES[name] is None else "line")
            for baud in WIRE_TWINS.get(name, []):
                print(name, "line", "wire.%s.%d" % (name, baud), "--wire", baud, "--fifo", WIRE_FIFO)
        return 0
    needed = ["dir", "data"] + (["sim", "fixture"] if args.start or args.stop else ["host"])
    missing = [n for n in needed if not getattr(args, n)] + ([] if args.scenario else ["a scenario"])
    if missing:
        parser.error("missing: " + ", ".join(missing))
    s = scenario_class(args.scenario)(args)
    if args.start or args.stop:
        s.fixture("start" if args.start else "stop")
        return 0
    try:
        SCENARIOS[args.scenario](s)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed: %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
