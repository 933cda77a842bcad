#!/usr/bin/env python3
"""Fault soak of morvatic-host and the driver against morvatic-sim.

Starts socat and the simulator (sim-fixture.sh, by process id) with every
fault kind at a steady rate for the first N requests, runs the host with a
writer thread making queued writes and a reader thread reading values for N
exchanges and then until three clean read cycles, samples the host's memory
from /proc meanwhile, and checks afterwards:

  - the host ended by itself within the time bound, with status 0 and no
    sanitizer report;
  - every write is accounted for: done + failed + dropped = made, none lost,
    none finished after it was dropped;
  - every write the host counts as done is in the simulator's journal of
    writes (in order per tag), and each unit (bit or word) of a writable
    tag's final value in the simulator is that of its last done write or of
    a later one reported failed or dropped (a write of several requests that
    failed halfway may have landed in part);
  - every polled value equals the simulator's memory (no wrong values), and
    the reader thread found no torn 32-bit value;
  - the resident memory did not grow by more than the bound after warm-up.

  soak.py --host HOST --sim SIM --fixture SCRIPT --dir DIR [--exchanges N] ...

With --absent STATION:N the station's requests get no reply until each of
its tags' addresses has gone without one N times, and the host takes silent
stations off scan: the station is demoted while writes are made to it, and
restored. With --stop-after S the host is stopped with SIGTERM after S
seconds, before the soak's exchanges are done: it must end with status 1 and
account for every write still open as unconfirmed (which, like a failed one,
may or may not have reached the simulator); the polled values are not
compared then, as the host has not read the tags since the last writes.

Prints the figures; exit status 1 when a check failed.
"""

import argparse
import collections
import os
import re
import shlex
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import e2e  # noqa: E402  (tags, values and simulator memory)
import simstate  # noqa: E402

FAULT_KINDS = ["silent", "crc", "short", "late", "wrong-station", "exception", "gap", "wrong-function",
               "padded-exception", "refused-echo"]
SANITIZER_MARKS = ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"]


class Failure(Exception):
    pass


def kib(text):
    return int(text.split()[0])


def memory(pid):
    """VmRSS and VmHWM of a process in KiB, None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return kib(fields["VmRSS"]), kib(fields["VmHWM"])
    except (OSError, KeyError):
        return None


def last_progress(path):
    """Exchanges of the host's last SOAK progress line, 0 before the first."""
    exchanges = 0
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = re.search(r" SOAK exchanges (\d+),", line)
                if m:
                    exchanges = int(m.group(1))
    except OSError:
        pass
    return exchanges


def backtraces(pid):
    """Every thread's stack of a host that stopped making progress, if gdb is there."""
    try:
        return subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return "(no gdb)"


class Soak:
    def __init__(self, args):
        self.a = args
        self.dir = args.dir
        self.files = {name: os.path.join(self.dir, name) for name in
                      ("state.txt", "journal.txt", "accounting.txt", "values.txt", "host.log", "host.err", "sim.log")}
        self.tag_file = os.path.join(HERE, "soak.csv")
        if args.single_station:
            # Station 1's tags only, polled without per-station values: a
            # reported failure then drops every queued write.
            self.tag_file = os.path.join(self.dir, "soak-station1.csv")
            os.makedirs(self.dir, exist_ok=True)
            with open(os.path.join(HERE, "soak.csv")) as f, open(self.tag_file, "w") as out:
                out.writelines(line for line in f if line.startswith(("#", "label")) or ",2," not in line)
        self.tags = e2e.read_tags(self.tag_file)
        self.init = simstate.read_state(os.path.join(HERE, "soak-init.txt"))
        self.samples = []  # (seconds, exchanges, rss, hwm)
        self.problems = []
        self.figures = collections.OrderedDict()

    def problem(self, text):
        self.problems.append(text)

    # --- processes ---------------------------------------------------------------

    def sim_options(self):
        rate = self.a.fault_rate / len(FAULT_KINDS)
        options = ["--stations", "1,2", "--no-demo", "--stats", "--init", os.path.join(HERE, "soak-init.txt"),
                   "--state", self.files["state.txt"], "--journal", self.files["journal.txt"],
                   "--seed", str(self.a.seed), "--clean-after", str(self.a.exchanges),
                   "--late-ms", str(self.a.late_ms), "--gap-ms", str(self.a.gap_ms)]
        for kind in FAULT_KINDS:
            options += ["--fault", "%s:%.6f" % (kind, rate)]
        if self.a.absent:
            station, times = map(int, self.a.absent.split(":"))
            for tag in self.tags.values():
                if tag["station"] == station:
                    options += ["--fault-at", "silent:%d:%d:%d" % (tag["area"], e2e.number_of(tag["area"], tag["text"]),
                                                                   times)]
        return options + self.a.sim_option

    def host_command(self):
        emulator = shlex.split(self.a.emulator) if self.a.emulator else []
        mode = ([] if self.a.single_station else ["--multi-station"]) + (["--remote"] if self.a.remote else [])
        # Every exchange goes on the line unless a station is absent on
        # purpose: a stall of the simulator under a late fault must not take
        # a station off scan at the short timeouts.
        demotion = ["--demote-after", "3", "--demote-for", "0.5"] if self.a.absent else ["--demote-after", "0"]
        return emulator + [self.a.host] + mode + ["--tags", self.tag_file,
                           "--block-size", "8", "-l", "0", "-o", "%.3f" % (self.a.timeout_ms / 1000.0),
                           "--retry", str(self.a.retry), "--plain"] + demotion + [
                           "--soak-exchanges", str(self.a.exchanges), "--soak-writes", str(self.a.writes),
                           "--soak-reads", "--accounting", self.files["accounting.txt"],
                           "--values", self.files["values.txt"]] + self.a.host_option + [os.path.join(self.dir, "master.pty")]

    def fixture(self, action, *options):
        cmd = ["sh", self.a.fixture, action, self.dir] + ([self.a.sim] + list(options) if action == "start" else [])
        subprocess.run(cmd, check=True, timeout=60)

    def run(self):
        os.makedirs(self.dir, exist_ok=True)
        for name in ("state.txt", "journal.txt", "accounting.txt", "values.txt"):
            if os.path.exists(self.files[name]):
                os.remove(self.files[name])
        self.fixture("start", *self.sim_options())
        try:
            self.run_host()
        finally:
            self.fixture("stop")

    def run_host(self):
        cmd = self.host_command()
        print("$ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
        # Generous: several times what a run of this length takes.
        limit = self.a.exchanges * self.a.seconds_per_exchange + 120
        start = time.monotonic()
        with open(self.files["host.log"], "w") as out, open(self.files["host.err"], "w") as err:
            p = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            last_change, last_exchanges = start, -1
            next_sample = start
            stopped = False
            while p.poll() is None:
                now = time.monotonic()
                if self.a.stop_after and not stopped and now - start >= self.a.stop_after:
                    p.send_signal(signal.SIGTERM)
                    stopped = True
                if now >= next_sample:
                    exchanges = last_progress(self.files["host.log"])
                    m = memory(p.pid)
                    if m:
                        self.samples.append((now - start, exchanges, m[0], m[1]))
                    if exchanges != last_exchanges:
                        last_change, last_exchanges = now, exchanges
                    next_sample = now + self.a.sample_s
                if now - last_change > self.a.stall_s:
                    raise Failure("no progress for %d s (deadlock?); threads:\n%s" % (self.a.stall_s, backtraces(p.pid)))
                if now - start > limit:
                    raise Failure("the host did not end within %d s" % limit)
                time.sleep(0.2)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.figures["duration"] = "%.1f s" % (time.monotonic() - start)
        self.rc = p.returncode

    # --- reading the results --------------------------------------------------------

    def read_text(self, name):
        with open(self.files[name], errors="replace") as f:
            return f.read()

    def sim_stats(self):
        stats = {}
        for line in self.read_text("sim.log").splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit():
                stats[parts[0]] = int(parts[1])
        return stats

    def host_summary(self):
        log = self.read_text("host.log")
        summary = {}
        for key in ("frames sent", "result codes", "reported failures", "soak"):
            found = [line for line in log.splitlines() if line.startswith(key)]
            summary[key] = found[-1] if found else ""
        return summary

    def accounting(self):
        writes = []
        with open(self.files["accounting.txt"]) as f:
            for line in f:
                ident, outcome, code, label, station, area, text, units = line.split()
                writes.append(dict(id=int(ident), outcome=outcome, code=int(code), label=label,
                                   station=int(station), area=int(area), text=text,
                                   units=[int(u) for u in units.split(",")]))
        return sorted(writes, key=lambda w: w["id"])

    def journal(self):
        return simstate.read_journal(self.files["journal.txt"])

    # --- checks ---------------------------------------------------------------------

    def check_run(self):
        expected = 1 if self.a.stop_after else 0
        if self.rc != expected:
            self.problem("host exit status %d, expected %d" % (self.rc, expected))
        log = self.read_text("host.log")
        if self.a.stop_after and not re.search(r" SOAK stopped before it settled: \d+ writes not confirmed$", log, re.M):
            self.problem("the stopped host did not say how many writes it left unconfirmed")
        if self.a.absent:
            station = self.a.absent.split(":")[0]
            for event in ("demoted", "restored"):
                if not re.search(r" station %s %s: " % (station, event), log):
                    self.problem("station %s was not %s" % (station, event))
        err = self.read_text("host.err")
        for mark in SANITIZER_MARKS:
            if mark in err:
                self.problem("sanitizer report in %s:\n%s" % (self.files["host.err"], err[-4000:]))
                break

    def check_faults(self, stats):
        faults = {kind: stats.get("fault." + kind, 0) for kind in FAULT_KINDS}
        self.figures["exchanges under faults"] = "%d (the simulator's first requests)" % self.a.exchanges
        self.figures["simulator requests"] = stats.get("requests", 0)
        self.figures["faults injected"] = "%d: %s" % (sum(faults.values()),
                                                       ", ".join("%s %d" % kv for kv in faults.items()))
        if stats.get("requests", 0) < self.a.exchanges and not self.a.stop_after:
            self.problem("the simulator served %d requests, fewer than %d" % (stats.get("requests", 0), self.a.exchanges))
        missing = [kind for kind, n in faults.items() if n == 0]
        if missing:
            self.problem("fault kinds never injected: %s" % ", ".join(missing))

    def check_writes(self, writes, journal, state):
        by_outcome = collections.Counter(w["outcome"] for w in writes)
        soak_line = self.host_summary()["soak"]
        m = re.search(r"writes made (\d+), done (\d+), failed (\d+), dropped (\d+), unconfirmed (\d+), refused (\d+), "
                      r"lost (\d+), open (\d+), strays (\d+); reads (\d+), torn (\d+)", soak_line)
        if not m:
            self.problem("no soak line in the host's summary")
            return
        made, done, failed, dropped, unconfirmed, refused, lost, still_open, strays, reads, torn = map(int, m.groups())
        self.figures["writes made"] = made
        self.figures["writes confirmed (done)"] = done
        self.figures["writes reported failed"] = "%d (their own request failed %d, dropped after another's failure %d)" % (
            failed + dropped, failed, dropped)
        self.figures["writes unconfirmed at the stop"] = unconfirmed
        self.figures["reads (reader thread)"] = "%d, torn %d" % (reads, torn)
        if len(writes) != made:
            self.problem("accounting file holds %d writes, the host made %d" % (len(writes), made))
        if (by_outcome["done"], by_outcome["failed"], by_outcome["dropped"], by_outcome["unconfirmed"]) != (
                done, failed, dropped, unconfirmed):
            self.problem("accounting file %s disagrees with the summary %s" % (dict(by_outcome), soak_line))
        if done + failed + dropped + unconfirmed != made:
            self.problem("done %d + failed %d + dropped %d + unconfirmed %d != made %d" % (
                done, failed, dropped, unconfirmed, made))
        if unconfirmed and not self.a.stop_after:
            self.problem("%d writes unconfirmed without a stop" % unconfirmed)
        if self.a.absent:
            # Writes to the absent station fail while it is off scan, more
            # often than the others, which fail at the faults' rate (and more
            # when writes queue up behind a slow line, a failure dropping
            # every one queued for its station).
            station = int(self.a.absent.split(":")[0])
            absent = collections.Counter(w["outcome"] for w in writes if w["station"] == station)
            others = collections.Counter(w["outcome"] for w in writes if w["station"] != station)
            self.figures["writes to the absent station"] = ", ".join("%s %d" % kv for kv in sorted(absent.items()))
            self.figures["writes to the others"] = ", ".join("%s %d" % kv for kv in sorted(others.items()))
            share = [(c["failed"] + c["dropped"]) / max(1, sum(c.values())) for c in (absent, others)]
            if not absent["done"] or share[0] <= share[1]:
                self.problem("writes to station %d: %s, to the others %s; more should fail while it is absent, "
                             "some be done after" % (station, dict(absent), dict(others)))
        for name, n in (("refused", refused), ("lost", lost), ("open", still_open), ("stray", strays), ("torn", torn)):
            if n:
                self.problem("%d %s %s" % (n, name, "reads" if name == "torn" else "writes"))

        # Every done write in the journal, in order per address; a failed
        # write may or may not have reached the simulator.
        # Word values differ from write to write, so the journal also tells
        # which failed word writes took effect: a reported failure can have
        # reached the simulator (its reply was lost or spoilt), a dropped
        # write never did all of it, as some request of it was never sent.
        position = collections.defaultdict(int)
        applied = collections.Counter()
        missing = []
        for w in writes:
            tag = self.tags[w["label"]]
            n = e2e.number_of(tag["area"], tag["text"])
            places = [(tag["station"],) + e2e.write_location(tag["area"], n + i) for i in range(len(w["units"]))]
            if w["outcome"] != "done":
                if tag["area"] > 2 and all(v in journal[p][position[p]:] for p, v in zip(places, w["units"])):
                    applied[w["outcome"]] += 1
                continue
            for place, value in zip(places, w["units"]):
                seen = journal[place]
                try:
                    position[place] = seen.index(value, position[place]) + 1
                except ValueError:
                    missing.append("write %d to %s: %s = %d" % (w["id"], w["label"], place, value))
        self.figures["failed writes in simulator"] = "%d word writes reported failed took effect all the same" % (
            applied["failed"])
        if applied["dropped"]:
            self.problem("%d dropped word writes reached the simulator whole" % applied["dropped"])
        if missing:
            self.problem("%d done writes are not in the simulator's journal:\n  %s" % (
                len(missing), "\n  ".join(missing[:20])))

        # Each unit of a writable tag's final value: its last done write's, or
        # a later failed or dropped one's, which may have landed in part.
        wrong = []
        for label, tag in self.tags.items():
            own = [w for w in writes if w["label"] == label]
            if not own:
                continue
            done_at = [i for i, w in enumerate(own) if w["outcome"] == "done"]
            allowed = [w["units"] for w in (own[done_at[-1]:] if done_at else own)]
            if not done_at:
                allowed.append(e2e.expected_units(tag, self.init, e2e.write_location))
            final = e2e.expected_units(tag, state, e2e.write_location)
            if any(all(len(a) <= i or a[i] != unit for a in allowed) for i, unit in enumerate(final)):
                wrong.append("%s: simulator %s, last done write %s" % (
                    label, final, own[done_at[-1]]["units"] if done_at else "none"))
        if wrong:
            self.problem("writable tags whose final value no done or later write explains:\n  " + "\n  ".join(wrong))

    def check_values(self, state):
        values = e2e.read_values(self.files["values.txt"])
        wrong = 0
        for label, tag in self.tags.items():
            try:
                e2e.compare_values({label: tag}, values, state)
            except e2e.Failure as e:
                wrong += 1
                self.problem(str(e))
        self.figures["values compared"] = "%d tags, %d values, wrong %d" % (
            len(self.tags), sum(len(e2e.expected_units(t, state)) for t in self.tags.values()), wrong)

    def check_memory(self):
        # Warm-up: until a fifth of the exchanges are made.
        warm = [s for s in self.samples if s[1] >= self.a.exchanges / 5]
        if not self.samples:
            if not self.a.check_only:
                self.problem("no memory samples")
            return
        peak_rss = max(s[2] for s in self.samples)
        hwm = self.samples[-1][3]
        if len(warm) < 2:
            self.figures["memory"] = "peak RSS %d KiB, VmHWM %d KiB; too short a run to measure growth" % (peak_rss, hwm)
            return
        base = warm[0][2]
        growth = max(s[2] for s in warm) - base
        bound = "%d KiB" % self.a.rss_growth_kib if self.a.rss_growth_kib >= 0 else "none"
        self.figures["memory"] = ("peak RSS %d KiB, VmHWM %d KiB, RSS after warm-up %d KiB, growth after it %d KiB "
                                  "(bound %s, %d samples every %.0f s)" % (
                                      peak_rss, hwm, base, growth, bound, len(self.samples), self.a.sample_s))
        if self.a.rss_growth_kib >= 0 and growth > self.a.rss_growth_kib:
            self.problem("resident memory grew by %d KiB after warm-up (bound %d KiB)" % (growth, self.a.rss_growth_kib))

    def check(self):
        self.check_run()
        stats = self.sim_stats()
        summary = self.host_summary()
        self.figures["host exchanges"] = re.sub(r"^.*exchanges (\d+),.*$", r"\1", summary["soak"])
        self.figures["host frames"] = summary["frames sent"]
        self.figures["host result codes"] = summary["result codes"].replace("result codes: ", "")
        self.figures["host reported failures"] = summary["reported failures"].replace("reported failures: ", "")
        self.check_faults(stats)
        state = simstate.read_state(self.files["state.txt"])
        if os.path.exists(self.files["accounting.txt"]) and os.path.exists(self.files["journal.txt"]):
            self.check_writes(self.accounting(), self.journal(), state)
        else:
            self.problem("no accounting file or no journal")
        if self.a.stop_after:
            self.figures["values compared"] = "none: stopped before the tags were read again"
        elif os.path.exists(self.files["values.txt"]):
            self.check_values(state)
        else:
            self.problem("no values file")
        self.check_memory()

    def report(self):
        print("--- soak: %d exchanges asked, seed %d, faults %.0f%% of requests, %d writes/s ---" % (
            self.a.exchanges, self.a.seed, 100 * self.a.fault_rate, self.a.writes))
        for key, value in self.figures.items():
            print("%-28s %s" % (key, value))
        if self.problems:
            print("FAILED:\n- " + "\n- ".join(self.problems))
        else:
            print("soak passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--exchanges", type=int, default=50000)
    parser.add_argument("--writes", type=int, default=40, help="soak writes a second")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fault-rate", type=float, default=0.1, help="share of requests with a fault, all kinds")
    parser.add_argument("--retry", type=int, default=1)
    parser.add_argument("--timeout-ms", type=int, default=100, help="the host's response timeout")
    parser.add_argument("--late-ms", type=int, default=150, help="a late reply comes during the repeat")
    parser.add_argument("--gap-ms", type=int, default=2)
    parser.add_argument("--rss-growth-kib", type=int, default=512, help="bound of the growth after warm-up; -1: none")
    parser.add_argument("--sample-s", type=float, default=2.0)
    parser.add_argument("--stall-s", type=int, default=60, help="no progress this long fails the soak")
    parser.add_argument("--seconds-per-exchange", type=float, default=0.05, help="time bound of the host run")
    parser.add_argument("--single-station", action="store_true", help="station 1 only, without --multi-station")
    parser.add_argument("--remote", action="store_true", help="requests as remote frames")
    parser.add_argument("--absent", default="", help="STATION:N: the station silent until each of its addresses "
                        "went unanswered N times; the host demotes silent stations")
    parser.add_argument("--stop-after", type=float, default=0, help="stop the host with SIGTERM after S seconds")
    parser.add_argument("--host-option", action="append", default=[], help="one more host option (e.g. --trace)")
    parser.add_argument("--sim-option", action="append", default=[], help="one more simulator option (e.g. --verbose)")
    parser.add_argument("--check-only", action="store_true", help="check the files of an earlier run in --dir")
    args = parser.parse_args()
    s = Soak(args)
    try:
        if args.check_only:
            s.rc = 0
        else:
            s.run()
    except (Failure, subprocess.SubprocessError, OSError) as e:
        s.problem(str(e))
        s.report()
        return 1
    s.check()
    s.report()
    return 1 if s.problems else 0


if __name__ == "__main__":
    sys.exit(main())
