#!/usr/bin/env python3
"""The host's timing on an emulated serial line (morvatic-line between the
host and the simulator), measured in the line's byte log.

  wire.py --host HOST [--emulator CMD] --sim SIM --line LINE --fixture SCRIPT
          --data E2E_DIR --dir DIR CASE BAUD

Cases, all 8E1:
  gap       cyclic reads of all six areas: the silence before every request is
            at least 3.5 character times (1.75 ms above 19200), and every
            value shown is the simulator's
  long      writes of 123 registers with a response timeout shorter than the
            request's own wire time: the timeout counts from its last byte
  pieces    replies sent byte by byte with pauses far longer than a frame gap
            but within the response timeout: each is taken whole
  noise     flipped and lost bytes, and a line that goes silent for a while:
            every exchange with a damaged or lost byte in its request or reply
            is a failure, never a value
  tcp-gap   as gap, but through ser2net (tcp://127.0.0.1:PORT) and without
            --gap-us: the silence the host keeps by itself for the baud rate
            it was given, as on a serial device server
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402
import ser2net_fixture  # noqa: E402


def frame_gap_us(baud):
    return 1750 if baud > 19200 else 11 * 3_500_000 / baud


def char_us(baud):
    return 11 * 1_000_000 / baud


class Wire:
    def __init__(self, args, line_options, sim_options):
        self.args = args
        self.dir = args.dir
        self.log = os.path.join(self.dir, "bytes.log")
        self.values = os.path.join(self.dir, "values.txt")
        os.makedirs(self.dir, exist_ok=True)
        env = dict(os.environ, SIM_FIXTURE_LINE=args.line,
                   SIM_FIXTURE_LINE_OPTIONS=" ".join(["--baud", str(args.baud), "--log", self.log] + line_options))
        self.env = env
        subprocess.run(["sh", args.fixture, "start", self.dir, args.sim, "--baud", str(args.baud),
                        "--state", os.path.join(self.dir, "state.txt"), "--no-demo", "--stations", "1"] + sim_options,
                       check=True, timeout=60, env=env)
        # Through ser2net the host takes the line for a serial one and keeps
        # its own gap; on the bare pty it keeps none unless told to. ser2net
        # passes the line's bytes on at once, so that the silences on the
        # line are the host's.
        self.tcp = args.case.startswith("tcp-")
        kind = e2e.TcpScenario if self.tcp else e2e.Scenario
        self.scenario = kind(argparse.Namespace(scenario=None, dir=self.dir, data=args.data, host=args.host,
                                                emulator=args.emulator))
        if self.tcp:
            try:
                ser2net_fixture.start(self.dir, os.path.join(self.dir, "master.pty"), at_once=True)
            except Exception:
                self.stop()
                raise

    def host(self, options, expect_rc=0):
        gap = [] if self.tcp else ["--gap-us", str(int(frame_gap_us(self.args.baud) + 0.999))]
        return self.scenario.host(["-b", str(self.args.baud), "-p", "E"] + gap + options, expect_rc=expect_rc)

    def stop(self):
        try:
            if self.tcp:
                self.scenario.server("stop")
        finally:
            subprocess.run(["sh", self.args.fixture, "stop", self.dir], check=True, timeout=60, env=self.env)

    def frames(self):
        """[(direction, [log rows])]: bytes of one direction back to back make a frame."""
        frames = []
        last_end = None
        for row in (line.split() for line in open(self.log)):
            d, start, end = row[0], float(row[1]), float(row[2])
            byte = dict(start=start, end=end, fate=row[7])
            if frames and frames[-1][0] == d and last_end is not None and start - last_end < 0.5 * char_us(self.args.baud):
                frames[-1][1].append(byte)
            else:
                frames.append((d, [byte]))
            last_end = end
        return frames


def check_silences(w, frames):
    """The line was silent for a frame gap before every request."""
    need = frame_gap_us(w.args.baud) - 0.01
    silences = []  # (silence, start of the request)
    line_free = None
    for d, rows in frames:
        if d == "m" and line_free is not None:
            silences.append((rows[0]["start"] - line_free, rows[0]["start"]))
        line_free = max(line_free or 0, rows[-1]["end"])
    short = ["%.1f us at %.0f us" % s for s in silences if s[0] < need]
    print("silence before a request: least %.1f us, need %.1f us, %d requests" %
          (min(silences)[0], need, len(silences) + 1))
    e2e.check(not short, "requests after too short a silence: " + ", ".join(short))


def case_gap(w):
    tags = e2e.read_tags(w.scenario.path("areas.csv"))
    run = w.host(["-l", "0", "--duration", "2", "--trace", "--tags", w.scenario.path("areas.csv"),
                  "--values", w.values])
    state = e2e.dump_state(w.dir)
    e2e.check_shown_values(run, tags, state)
    e2e.compare_values(tags, e2e.read_values(w.values), state)
    frames = w.frames()
    requests = [f for f in frames if f[0] == "m"]
    e2e.check(len(requests) >= 6, "only %d requests on the line" % len(requests))
    check_silences(w, frames)


def case_long(w):
    # 123 registers: a 255-byte request, 292 ms at 9600, against a 100 ms timeout.
    tags = e2e.read_tags(w.scenario.path("long.csv"))
    words = [str((i * 13) & 0xFFFF) for i in range(300)]
    # Under an emulator such as qemu the host needs longer after the echo.
    timeout = "0.2" if w.args.emulator else "0.1"
    run = w.host(["-1", "-l", "0", "-o", timeout, "--retry", "0", "--block-size", "123", "--trace",
                  "--tags", w.scenario.path("long.csv"), "--write", "many_words=" + ",".join(words)])
    e2e.check(run.lines(r"write many_words = .*: read back .*, ok"), "the write was not read back")
    failed = [e for e in run.exchanges() if e["results"] != [1]]
    e2e.check(not failed, "exchanges that failed: %s" % [(e["frame"][:30], e["results"]) for e in failed])
    state = e2e.dump_state(w.dir)
    e2e.check(e2e.expected_units(tags["many_words"], state, e2e.write_location) == [int(v) for v in words],
              "the registers in the simulator differ")
    longest = max(len(rows) for d, rows in w.frames() if d == "m")
    e2e.check(longest * char_us(w.args.baud) > float(timeout) * 1e6, "no request longer than the timeout")


def case_pieces(w):
    tags = e2e.read_tags(w.scenario.path("areas.csv"))
    run = w.host(["-1", "-l", "0", "-o", "0.6", "--retry", "0", "--trace", "--tags", w.scenario.path("areas.csv"),
                  "--values", w.values])
    results = [r for e in run.exchanges() for r in e["results"]]
    e2e.check(results and all(r == 1 for r in results), "results %s" % results)
    state = e2e.dump_state(w.dir)
    e2e.compare_values(tags, e2e.read_values(w.values), state)
    # Pieces of one reply: frames of the slave's with pauses longer than a frame gap.
    pieces = [f for f in w.frames() if f[0] == "s"]
    e2e.check(len(pieces) > 2 * len(results), "the replies did not come in pieces")


def silent_stretches(frames):
    """Runs of three or more bytes lost in a row: the line went silent there
    (bytes lost one at a time at the noise's rate seldom come three in a row)."""
    stretches, lost = 0, 0
    for _, rows in frames:
        for b in rows:
            lost = lost + 1 if b["fate"] == "lost" else 0
            stretches += lost == 3
    return stretches


def case_noise(w):
    tags = e2e.read_tags(w.scenario.path("areas.csv"))
    run = w.host(["-l", "0", "--duration", "4", "-o", "0.3", "--retry", "1", "--trace",
                  "--tags", w.scenario.path("areas.csv"), "--values", w.values], expect_rc=None)
    state = e2e.dump_state(w.dir)
    e2e.check_shown_values(run, tags, state)
    results = [r for e in run.exchanges() for r in e["results"]]
    w.stop()
    # An exchange: a request and whatever came back before the next one.
    exchanges = []
    for d, rows in w.frames():
        if d == "m":
            exchanges.append(False)
        if exchanges:
            exchanges[-1] = exchanges[-1] or any(b["fate"] != "ok" for b in rows)
    e2e.check(len(results) == len(exchanges), "%d results for %d requests" % (len(results), len(exchanges)))
    damaged = [i for i, bad in enumerate(exchanges) if bad]
    taken = [i for i in damaged if results[i] == 1]
    clean_failed = [i for i, bad in enumerate(exchanges) if not bad and results[i] != 1]
    silent = silent_stretches(w.frames())
    print("%d exchanges, %d damaged, %d clean ones failed, %d silent stretches" %
          (len(exchanges), len(damaged), len(clean_failed), silent))
    e2e.check(len(damaged) >= 3, "too little noise: %d damaged exchanges" % len(damaged))
    e2e.check(silent >= 1, "the line never went silent")
    e2e.check(not taken, "damaged exchanges taken as good: %s" % taken)
    check_silences(w, w.frames())  # after timeouts and drained lines too


CASES = {"gap": (case_gap, [], []),
         "long": (case_long, [], []),
         "pieces": (case_pieces, ["--fifo", "16"], ["--fault", "gap:1", "--gap-ms", "8"]),
         # At one byte in 500 the line goes silent for 100 ms: the rest of the
         # frame and whatever comes meanwhile are lost.
         "noise": (case_noise, ["--seed", "11", "--flip", "0.003", "--lose", "0.002", "--silent", "0.002:100"], []),
         "tcp-gap": (case_gap, [], [])}


def main():
    parser = argparse.ArgumentParser()
    for name in ("host", "emulator", "sim", "line", "fixture", "data", "dir"):
        parser.add_argument("--" + name, default="")
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("baud", type=int)
    args = parser.parse_args()
    run, line_options, sim_options = CASES[args.case]
    init = ["--init", os.path.join(args.data, "areas-init.txt")]
    w = Wire(args, line_options, sim_options + init)
    try:
        run(w)
    except e2e.Failure as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        if os.path.exists(os.path.join(w.dir, "line.proc")):
            w.stop()
    print("passed: %s %d" % (args.case, args.baud))
    return 0


if __name__ == "__main__":
    sys.exit(main())
