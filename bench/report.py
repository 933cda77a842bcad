#!/usr/bin/env python3
"""Prints the figures and ratios of one bench/run.sh run as Markdown tables.

    bench/report.py RESULTS_DIR

Reads the Google Benchmark JSON files, the callgrind totals and the
side-by-side rates and the absent-station traces that run.sh left in
RESULTS_DIR. Of several repetitions,
a time is the fastest one (on a shared machine other work only ever adds
time) and a rate counter the median. Each target is marked "met" or "NOT met"
by the criterion printed beside it.
"""
import json
import math
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "tests", "plant"))
import host_trace  # noqa: E402

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def gap_s(baud):
    """The inter-frame gap: 3.5 characters of 11 bits rounded up to a microsecond,
    1.75 ms above 19200 baud (as the host keeps it)."""
    return 1.75e-3 if baud > 19200 else math.ceil(11 * 3.5e6 / baud) * 1e-6


def wire_s(baud):
    """A 64-register read in 8E1: 8 request and 133 reply characters of 11 bits,
    and a gap after each."""
    return (8 + 133) * 11 / baud + 2 * gap_s(baud)


WIRE_S = wire_s(115200)


def parse_name(run_name):
    """'BM_X/remote:0/store:1/manual_time' -> ('BM_X', {'remote': '0', ...}, [positional])."""
    parts = run_name.split("/")
    named, positional = {}, []
    for p in parts[1:]:
        if ":" in p:
            k, v = p.split(":", 1)
            named[k] = v
        elif re.fullmatch(r"-?\d+", p):
            positional.append(int(p))
    return parts[0], named, positional


class Results:
    def __init__(self, folder, program):
        self.rows = []
        path = os.path.join(folder, program + ".json")
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            return
        with open(path) as f:
            data = json.load(f)
        by_run = {}
        medians = {}
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                print(f"  {program}: {b['name']}: {b.get('error_message')}")
                continue
            run = b.get("run_name", b["name"])
            if b.get("run_type", "iteration") == "iteration":
                by_run.setdefault(run, []).append(b)
            elif b.get("aggregate_name") == "median":
                medians[run] = b
        # A run reported only by its aggregates stands in with its median.
        for run, b in medians.items():
            by_run.setdefault(run, [b])
        for run, reps in by_run.items():
            base, named, positional = parse_name(run)
            row = {}
            for key in reps[0]:
                values = [r[key] for r in reps if isinstance(r.get(key), (int, float))]
                row[key] = statistics.median(values) if len(values) == len(reps) else reps[0][key]
            row["ns"] = min(r["real_time"] * UNIT_NS[r.get("time_unit", "ns")] for r in reps)
            row["repetitions"] = len(reps)
            self.rows.append((base, named, positional, row))

    def find(self, base, *positional, **named):
        for b, n, p, row in self.rows:
            if b != base or p[: len(positional)] != list(positional):
                continue
            if all(n.get(k) == str(v) for k, v in named.items()):
                return row
        return None

    def ns(self, base, *positional, **named):
        row = self.find(base, *positional, **named)
        return row["ns"] if row else None

    def counter(self, name, base, *positional, **named):
        row = self.find(base, *positional, **named)
        return row.get(name) if row else None


def fmt(v, digits=3):
    if v is None:
        return "—"
    if isinstance(v, str):
        return v
    if v == 0:
        return "0"
    a = abs(v)
    if a >= 1e6:
        return f"{v / 1e6:.{digits}g}M" if a < 1e9 else f"{v:.3e}"
    if a >= 1e4:
        return f"{v / 1e3:.{digits}g}k"
    if a >= 100:
        return f"{v:.0f}"
    return f"{v:.{digits}g}"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def verdict(ok):
    if ok is None:
        return "—"
    return "met" if ok else "NOT met"


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for r in rows:
        print("| " + " | ".join(fmt(c) if not isinstance(c, str) else c for c in r) + " |")
    print()


def machine(folder):
    info = {}
    path = os.path.join(folder, "machine.txt")
    if os.path.exists(path):
        for line in open(path):
            k, _, v = line.strip().partition(" ")
            info[k] = v
    print("## Machine\n")
    print(f"- CPU: {info.get('cpu', '?')}, nproc {info.get('nproc', '?')}, kernel {info.get('kernel', '?')}")
    print(f"- load average at start: {info.get('load', '?')}; {info.get('date', '')}; commit {info.get('commit', '?')}")
    print()


def exchange(folder):
    r = Results(folder, "bench_exchange")
    print("## 1. One exchange: 64-register read\n")
    print(f"Wire time of the same exchange at 115200 baud 8E1 with the gaps: {WIRE_S * 1e3:.2f} ms.\n")
    rows = []
    for remote, store, name in ((0, 0, "direct, image"), (0, 1, "direct, store 10k"),
                                (1, 0, "remote, image"), (1, 1, "remote, store 10k")):
        com = r.ns("BM_ComCommunication", remote=remote, store=store)
        data = r.ns("BM_DataCom", remote=remote, store=store)
        get = r.ns("BM_GetBlock", remote=remote, store=store)
        total = r.ns("BM_Exchange", remote=remote, store=store)
        share = total / (WIRE_S * 1e9) * 100 if total else None
        rows.append([name, com, data, get, total, f"{share:.4f} %" if share is not None else "—"])
    table(["mode", "ComCommunication ns", "DataCom ns", "GetRegisterData(64) ns", "all three ns",
           "share of wire time"], rows)
    clock = r.ns("BM_ClockOverhead")
    print(f"ComCommunication and DataCom are timed one call at a time; each figure includes the clock "
          f"read around it ({fmt(clock)} ns). \"All three\" runs them back to back without it.\n")

    path = os.path.join(folder, "callgrind.txt")
    rows = []
    if os.path.exists(path):
        for line in open(path):
            f = line.split()
            if len(f) < 7 or not f[4].isdigit() or not f[6].isdigit():
                rows.append([" ".join(f[:3]), "—", "—", "failed"])
                continue
            n1, t1, n2, t2 = int(f[3]), int(f[4]), int(f[5]), int(f[6])
            per = (t2 - t1) / (n2 - n1)
            what = "frame + reply + host read" if f[2] == "read" else "frame + reply"
            target = ""
            if f[0] == "direct" and f[1] == "image" and f[2] == "read":
                target = f"≤ 5000: {verdict(per <= 5000)}"
            rows.append([f"{f[0]}, {f[1]}", what, f"{per:.0f}", target])
    print("Instructions per exchange (callgrind, (total(N2) − total(N1)) / (N2 − N1), "
          "N1 = 2000, N2 = 12000):\n")
    table(["mode", "counted", "instructions", "target"], rows)


def crc(folder):
    r = Results(folder, "bench_crc")
    print("## 2. CRC per byte\n")
    rows = []
    for n in (6, 131, 256):
        cal = r.ns("BM_CalCRC", n)
        bit = r.ns("BM_CrcBitLoop", n)
        tab = r.ns("BM_CrcTable", n)
        rows.append([str(n), cal / n if cal else None, bit / n if bit else None, tab / n if tab else None,
                     ratio(bit, cal)])
    table(["bytes", "CalCRC ns/byte", "bit loop ns/byte", "one-table loop ns/byte", "bit loop / CalCRC"], rows)


def growth(folder):
    print("## 3. Growth\n")
    r = Results(folder, "bench_rebuild")
    print("Read-list rebuilding (criterion n log n: each step's ratio divided by the n log n ratio "
          "lies in 0.5 … 2; a quadratic cost gives 7.5 and 4.3):\n")
    rows = []

    def nlogn(n):
        return n * math.log(n)

    for base, label in (("BM_Rebuild", "ReCreatReadVarList"), ("BM_BubbleSort", "Bubble_Sort"),
                        ("BM_ReferenceSort", "quadratic reference sort")):
        t = {n: r.ns(base, n) for n in (1000, 10000, 50000)}
        steps = []
        ok = True
        for a, b in ((1000, 10000), (10000, 50000)):
            q = ratio(t[b], t[a])
            if q is None:
                steps += [None, None]
                continue
            norm = q / (nlogn(b) / nlogn(a))
            steps += [q, norm]
            ok = ok and 0.5 <= norm <= 2
        measured = [v for v in steps if v is not None]
        check = verdict(ok if measured else None) if base != "BM_ReferenceSort" else "(reference)"
        rows.append([label, t[1000] and t[1000] / 1e6, t[10000] and t[10000] / 1e6,
                     t[50000] and t[50000] / 1e6] + steps + [check])
    table(["", "1k ms", "10k ms", "50k ms", "10k/1k", "÷ n log n", "50k/10k", "÷ n log n", "n log n"], rows)

    r = Results(folder, "bench_store")
    print("Per-station store, one ExtendFindSameVar of an existing key (criterion flat: "
          "log-log slope from 10 to 100,000 records ≤ 0.1, i.e. 100k/10 ≤ 2.5; linear would be 10,000):\n")
    t = {n: r.ns("BM_ExtendFindSameVar", n) for n in (10, 10000, 100000)}
    q = ratio(t[100000], t[10])
    slope = math.log(q) / math.log(10000) if q else None
    table(["10 ns", "10k ns", "100k ns", "10k/10", "100k/10", "slope", "flat"],
          [[t[10], t[10000], t[100000], ratio(t[10000], t[10]), q, slope,
            verdict(slope <= 0.1 if slope is not None else None)]])

    r = Results(folder, "bench_access")
    print("GetRegisterData for 1 to 1,000 values (criterion linear: the cost per added value, "
          "(t(n) − t(1)) / (n − 1), at 1,000 is 0.5 … 2 times that at 100):\n")
    rows = []
    for area, store, label in ((4, 0, "image, words"), (1, 0, "image, bits"),
                               (4, 1, "store, words"), (1, 1, "store, bits")):
        t = {n: r.ns("BM_GetRegisterData", values=n, store=store, area=area) for n in (1, 10, 100, 1000)}
        per = {n: (t[n] - t[1]) / (n - 1) if t[n] is not None and t[1] is not None else None
               for n in (10, 100, 1000)}
        q = ratio(per[1000], per[100])
        rows.append([label, t[1], t[10], t[100], t[1000], per[100], per[1000], q,
                     verdict(0.5 <= q <= 2 if q is not None else None)])
    table(["", "1 ns", "10 ns", "100 ns", "1000 ns", "ns/value at 100", "ns/value at 1000", "ratio", "linear"],
          rows)


def load(folder):
    r = Results(folder, "bench_load")
    print("## 4. Host reads under load\n")
    print("The exchange loop against the in-process PLC on one thread, GetRegisterData of the same 64 "
          "values on another; each alone and both together (rates over wall-clock time).\n")
    rows = []
    for store, label in ((0, "image"), (1, "store 10k")):
        ex_alone = r.counter("exchanges_per_s", "BM_ExchangeLoop", store=store, together=0)
        ex_with = r.counter("exchanges_per_s", "BM_ExchangeLoop", store=store, together=1)
        rd_with_a = r.counter("reads_per_s", "BM_ExchangeLoop", store=store, together=1)
        rd_alone = r.counter("reads_per_s", "BM_HostReads", store=store, together=0)
        rd_with = r.counter("reads_per_s", "BM_HostReads", store=store, together=1)
        ex_with_b = r.counter("exchanges_per_s", "BM_HostReads", store=store, together=1)
        rows.append([label, ex_alone, ex_with, ex_with_b, ratio(ex_alone, ex_with),
                     rd_alone, rd_with, rd_with_a, ratio(rd_alone, rd_with)])
    table(["mode", "exchanges/s alone", "together (a)", "together (b)", "exchange slowdown (a)",
           "reads/s alone", "together (b)", "together (a)", "read slowdown (b)"], rows)
    print("(a): timed on the exchange thread; (b): timed on the reading thread. "
          "A slowdown is the rate alone divided by the rate together.\n")
    rows = []
    for store, label in ((0, "image"), (1, "store 10k")):
        ex_alone = r.counter("exchanges_per_s", "BM_ExchangeLoop", store=store, together=0)
        ex_paced = r.counter("exchanges_per_s", "BM_ExchangeLoop", store=store, together=2)
        reads = r.counter("reads_per_s", "BM_ExchangeLoop", store=store, together=2)
        q = ratio(ex_alone, ex_paced)
        rows.append([label, ex_alone, ex_paced, reads, q, verdict(q <= 1.10 if q else None)])
    print("With a reader that reads the 64 values 100 times a second, as a display would:\n")
    table(["mode", "exchanges/s alone", "with the 100 Hz reader", "reads/s", "exchange slowdown",
           "target ≤ 1.10"], rows)


# Kind, title, baud rate, the FIFO's idle timeout in characters (None: no wire).
SIDE_LINES = (("pty", "a socat pty pair", 115200, None),
              ("wire", "morvatic-line at 115200 8E1, 16-byte FIFO groups", 115200, 4),
              ("wire19200", "morvatic-line at 19200 8E1, 16-byte FIFO groups", 19200, 4),
              ("wire9600", "morvatic-line at 9600 8E1, 16-byte FIFO groups", 9600, 4),
              ("wire-noidle", "morvatic-line at 115200 8E1, 16-byte FIFO groups without the idle timeout",
               115200, 0))
SIDE_PROGRAMS = (("host", "reference host + driver, no gap"), ("master", "libmodbus master, no gap"),
                 ("host_gap", "reference host + driver, {gap} gap"),
                 ("master_gap", "libmodbus master, {gap} gap"))
GOAL_SHARE = 99.0


def side(folder):
    print("## 5. Side by side with libmodbus: the same line, slave and 64-register read\n")
    path = os.path.join(folder, "side.txt")
    if not os.path.exists(path):
        print("Not run (reference host, simulator or socat missing).\n")
        return
    runs = {}
    for line in open(path):
        f = line.split()
        if len(f) == 4:
            runs.setdefault((f[0], f[1]), []).append((float(f[2]), None if f[3] == "-" else float(f[3])))
    instructions = {}  # (line, program): (whole process, per-station recording or None)
    cpath = os.path.join(folder, "side-callgrind.txt")
    if os.path.exists(cpath):
        for line in open(cpath):
            f = line.split()
            if len(f) in (3, 4):
                record = float(f[3]) if len(f) == 4 and f[3] != "-" else None
                instructions[(f[0], f[1])] = (float(f[2]), record)
    for kind, title, baud, idle in SIDE_LINES:
        if not any(line == kind for line, _ in runs):
            continue
        print(f"### On {title}\n")
        limit = 1 / wire_s(baud)
        gap = f"{gap_s(baud) * 1e3:g} ms"
        rows = []
        med = {}
        for who, label in SIDE_PROGRAMS:
            v = runs.get((kind, who))
            if not v:
                continue
            rate = statistics.median(r for r, _ in v)
            cpus = [c for _, c in v if c is not None]
            cpu = statistics.median(cpus) if cpus else None
            counted, record = instructions.get((kind, who), (None, None))
            med[who] = (rate, cpu, counted)
            share = 100 * rate / limit if idle is not None else None
            rows.append([label.format(gap=gap), " / ".join(f"{r:.1f}" if r < 100 else f"{r:.0f}" for r, _ in v), rate,
                         f"{share:.1f} %" if share is not None else "—",
                         verdict(share >= GOAL_SHARE if share is not None else None), cpu, counted, record])
        table(["program", "exchanges/s per run", "median", "share of the wire limit", f"target ≥ {GOAL_SHARE:g} %",
               "CPU µs/exchange beyond start-up", "instructions/exchange", "of them per-station recording"], rows)
        for host, master in (("host", "master"), ("host_gap", "master_gap")):
            if host not in med or master not in med:
                continue
            h, m = med[host], med[master]
            qi = ratio(h[2], m[2])
            qc = ratio(h[1], m[1])
            qr = ratio(h[0], m[0])
            counts = f"instructions {fmt(qi)} (target ≤ 1: {verdict(qi <= 1)}), " if qi else ""
            print(f"- {host} / {master}: {counts}"
                  f"CPU {fmt(qc)} (target ≤ 1: {verdict(qc <= 1 if qc else None)}), rate {fmt(qr)}")
        print()
        if idle is None:
            continue
        print(f"Wire limit: {limit:.2f} exchanges/s (8 request and 133 reply characters of 11 bits at {baud} "
              f"and a {gap} gap after each). The slave's reply starts {gap} after the request's last bit at the "
              "earliest", end="")
        if not idle:
            print("; without the idle timeout the receivers hand the request and the reply's last 5 bytes over as "
                  "soon as their last byte has arrived, so the line itself caps nothing below the limit.\n")
            continue
        # Both receivers hold a group of fewer than 16 bytes for the idle
        # timeout: the master the reply's last 5 bytes, the slave the whole
        # request, which delays the reply where that is longer than the gap.
        held = idle * 11 / baud
        late = max(0.0, held - gap_s(baud))
        cap = 100 * wire_s(baud) / (wire_s(baud) + held + late)
        print(f". Both UARTs hand a group of fewer than 16 bytes over after {idle} idle character times "
              f"({held * 1e3:.2f} ms): the master the reply's last 5 bytes (133 = 8 × 16 + 5)", end="")
        if late:
            print(f", the slave the 8-byte request, {late * 1e3:.2f} ms after the turnaround, so the reply starts "
                  f"{held * 1e3:.2f} ms after the request's last bit at the earliest", end="")
        else:
            print(", the slave the 8-byte request, within the turnaround", end="")
        print(f". A master that times its gap from the last byte it received reaches at most {cap:.1f} % of the "
              "limit.\n")
    print("Per-station recording: the host's instructions per exchange inside `StationStats::record` and what "
          "it calls (its lock, the response-time histogram), inclusive, from the same callgrind runs.\n")


def cycle(folder):
    r = Results(folder, "bench_cycle")
    print("## 6. Poll cycle of a realistic tag list\n")
    rows = []
    for remote, label in ((0, "direct"), (1, "remote")):
        row = r.find("BM_PollCycle", remote=remote)
        if not row:
            rows.append([label] + [None] * 8)
            continue
        rows.append([label, row.get("variables"), row.get("frames"), row.get("bytes_out"), row.get("bytes_in"),
                     row.get("cycle_ms_9600"), row.get("cycle_ms_19200"), row.get("cycle_ms_115200"),
                     row["ns"] / 1e3])
    table(["mode", "variables", "frames", "bytes out", "bytes in", "cycle ms 9600", "cycle ms 19200",
           "cycle ms 115200", "rebuild µs"], rows)
    print("Four stations, the six areas, clusters of neighbouring addresses; blockSize 64. Cycle time: "
          "11 bits per character, a 3.5-character gap after each request and each reply "
          "(1.75 ms above 19200 baud); the PLC's turnaround is not counted.\n")


ABSENT_SETTINGS = (("default", "default options"), ("fast", "`-l 100 -o 0.2`"))
ABSENT_WINDOW_S = 15  # the last seconds of a run with -l 100 -o 0.2 that count


def demotion(folder):
    r = Results(folder, "bench_demotion")
    if not r.rows:
        return
    print("## 8. The host's demotion on the exchange thread\n")
    rows = [["earliest probe, %d stations off scan" % n, r.ns("BM_EarliestProbe", n)] for n in (0, 2, 247)]
    rows += [["turn of a frame, station on scan", r.ns("BM_TurnFor", 5)],
             ["turn of a frame, station off scan", r.ns("BM_TurnFor", 1)],
             ["an attempt's outcome", r.ns("BM_Attempted")]]
    table(["call", "ns"], rows)


def absent_run(folder, setting, tags):
    path = os.path.join(folder, f"absent.{setting}.{tags}.log")
    if not os.path.exists(path):
        return None, ""
    text = open(path, errors="replace").read()
    return host_trace.read(text), text


def absent(folder):
    print("## 7. A station absent: the sample tags at 19200 on morvatic-line, station 2 not on the line\n")
    path = os.path.join(folder, "absent.txt")
    if not os.path.exists(path):
        print("Not run (bench/run.sh --absent).\n")
        return
    rows = []
    for line in open(path):
        setting, seconds, *options = line.split()
        seconds = float(seconds)
        label = dict(ABSENT_SETTINGS).get(setting, setting)
        # The default options count over the whole run; the faster setting
        # over its last seconds, once demotion (where there is any) has settled.
        since = 0.0 if setting == "default" else max(0.0, seconds - ABSENT_WINDOW_S)
        span = seconds - since
        figures = {}
        for tags in ("all", "station1"):
            trace, text = absent_run(folder, setting, tags)
            if trace is None:
                continue
            cycles = [end - start for start, end in trace.cycles()]
            host_cycles = re.search(r"^cycles (\d+), last cycle ([\d.]+) ms", text, re.M)
            demoted = trace.first("demoted", 2)
            after = [end - start for start, end in trace.cycles() if demoted is not None and start >= demoted]
            figures[tags] = dict(good=trace.good(1, since, since + span), cycles=cycles, after=after,
                                 host=host_cycles.groups() if host_cycles else None,
                                 sent2=len(trace.sent(2)), probes2=sum(a.probe for a in trace.of(2)),
                                 skipped2=sum(not a.sent for a in trace.of(2)),
                                 demoted=demoted)
        if "all" not in figures or "station1" not in figures:
            continue
        a, b = figures["all"], figures["station1"]
        share = 100 * a["good"] / b["good"] if b["good"] else None

        def cycle_text(cycles):
            if not cycles:
                return "none whole"
            return f"{statistics.mean(cycles) * 1e3:.0f} ms ({len(cycles)})"
        window = "whole run" if since == 0 else f"last {span:g} s"
        rows.append([label, f"{seconds:g} s", window, cycle_text(a["cycles"]),
                     cycle_text(a["after"]) if a["demoted"] is not None else "—", cycle_text(b["cycles"]),
                     a["good"], b["good"],
                     f"{a['good'] / span:.2f} / {b['good'] / span:.2f}",
                     f"{share:.1f} %" if share is not None else "—",
                     f"{a['sent2']} ({a['probes2']} probes, {a['skipped2']} skipped)",
                     f"{a['demoted']:.1f} s" if a["demoted"] is not None else "—"])
    table(["setting", "run", "counted", "cycle, all tags (whole cycles)", "of them after station 2's demotion",
           "cycle, station 1's tags only",
           "station 1 good replies, all tags", "station 1's tags only", "good replies/s (all / st. 1 only)",
           "share", "station 2 frames on the line", "station 2 demoted at"], rows)
    print("Both runs of a setting at once, each on its own line with its own simulator serving station 1 only. "
          "Cycle: the mean time between new attempts at the run's first frame, as the host counts its cycles; "
          "share: station 1's good replies with all the tags over those with station 2's tags removed.\n")


def tag_growth(folder):
    """CPU per read cycle by tag count (bench/tag_scaling.py), and how late a write is queued."""
    path = os.path.join(folder, "tags.txt")
    if os.path.exists(path):
        print("## 8. CPU per read cycle as the tags grow\n")
        rows = []
        for line in open(path):
            f = line.split()
            if len(f) >= 9 and f[0] == "tags":
                rows.append([f[1], f[2], f[4], f[6], f[8], f[10] if len(f) > 10 else "—"])
        table(["stations", "tags", "CPU ms/cycle", "cycles counted", "frames/cycle", "growth exponent"], rows)
    path = os.path.join(folder, "write_after.txt")
    if os.path.exists(path):
        print("## 9. How late a --write-after 1 write is queued\n")
        for line in open(path):
            if line.startswith("write_after median"):
                f = line.split()
                print(f"median {f[2]} ms, max {f[4]} ms after the exec plus 1 s (target ≤ 10 ms)\n")
    path = os.path.join(folder, "wakeups.txt")
    if os.path.exists(path):
        print("## 10. Wake-ups a second while polling one register once a second\n")
        names = ("main", "exchange", "display")
        rows = []
        for line in open(path):
            f = line.split()
            if len(f) == 3 and f[0] == "wakeups":
                n = int(f[1])
                rows.append([names[n] if n < len(names) else f"thread {n}", f[2]])
        table(["thread", "voluntary context switches/s"], rows)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = sys.argv[1]
    machine(folder)
    # A run of the absent-station step alone has nothing for the others.
    if os.path.exists(os.path.join(folder, "bench_exchange.json")) or os.path.exists(os.path.join(folder, "side.txt")):
        exchange(folder)
        crc(folder)
        growth(folder)
        load(folder)
        side(folder)
        cycle(folder)
    absent(folder)
    demotion(folder)
    tag_growth(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
