"""morvatic-plot on a recorded run (the sample tags against the simulator's
demo values, 10 % of the frames silent; station 2 absent for the first 8 s,
so demoted; then the device lost for 2 s, and station 2 back): every line's
points are the recording's rows, bits and words apart, the loss per interval,
the demotion and the device loss marked at their recorded times, the legends
beside the panels; the SVG carries every panel's title as text.

    /usr/bin/python3 test_plot.py MORVATIC_PLOT [RECORDING]
"""
import csv
import datetime
import os
import runpy
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "morvatic-plot")
RECORDING = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "demo-run.csv")


def load_tool():
    """The tool's functions, without running its main."""
    return types.SimpleNamespace(**runpy.run_path(TOOL))


def recorded_rows():
    with open(RECORDING, newline="") as f:
        return list(csv.DictReader(f))


def expected_lines():
    """From the CSV alone: line label -> (times, numbers); a value series held
    at its last value to the last row's time, the loss of each interval
    between two station rows."""
    lines = {}
    rows = recorded_rows()
    end = max(datetime.datetime.fromisoformat(r["time"]) for r in rows)
    counts = {}
    for row in rows:
        at = datetime.datetime.fromisoformat(row["time"])
        if row["kind"] == "value":
            values = row["value"].split()
            for i, v in enumerate(values):
                name = row["label"] if len(values) == 1 else "%s[%d]" % (row["label"], i)
                point = float(int(v, 0)) if v.startswith("0x") else float(v)
                times, numbers = lines.setdefault("station %s %s" % (row["station"], name), ([], []))
                times.append(at)
                numbers.append(point)
        elif row["kind"] == "station":
            sent, good = int(row["frames_sent"]), int(row["good_replies"])
            before_sent, before_good = counts.get(row["station"], (0, 0))
            counts[row["station"]] = (sent, good)
            if sent > before_sent:
                times, numbers = lines.setdefault("station %s loss" % row["station"], ([], []))
                times.append(at)
                numbers.append(100.0 * (1 - (good - before_good) / (sent - before_sent)))
            for what in ("p50", "p95"):
                if row["response_%s_ms" % what]:
                    times, numbers = lines.setdefault("station %s %s" % (row["station"], what), ([], []))
                    times.append(at)
                    numbers.append(float(row["response_%s_ms" % what]))
    for label, (times, numbers) in lines.items():
        if not label.endswith(("loss", "p50", "p95")) and times[-1] < end:
            times.append(end)
            numbers.append(numbers[-1])
    return lines


def marks(ax, label):
    return [line.get_xdata(orig=True)[0] for line in ax.lines if line.get_label() == label] + \
        [line.get_xdata(orig=True)[0] for line in ax.lines
         if line.get_label() == "_nolegend_" and line.get_linestyle() == MARK_STYLES[label]]


MARK_STYLES = {"demoted": "--", "device lost": ":"}


class PlotOfARecordedRun(unittest.TestCase):
    def setUp(self):
        self.tool = load_tool()
        self.figure = self.tool.build_figure(self.tool.read_run(RECORDING))

    def test_every_point_is_the_recordings(self):
        drawn = {}
        for ax in self.figure.axes:
            lanes = {}
            if ax.get_title().startswith("Bits"):
                lanes = {t.get_text(): tick - 0.5 for t, tick in zip(ax.get_yticklabels(), ax.get_yticks())}
            for line in ax.lines:
                label = line.get_label()
                if label.startswith("_") or label in MARK_STYLES:
                    continue
                base = lanes.get(label.split(" ", 2)[2], 0.0) if lanes else 0.0
                drawn[label] = (list(line.get_xdata(orig=True)), [y - base for y in line.get_ydata(orig=True)])
        expected = expected_lines()
        self.assertEqual(sorted(drawn), sorted(expected))
        for label, (times, values) in expected.items():
            self.assertEqual(drawn[label][0], times, label)
            for got, want in zip(drawn[label][1], values):
                self.assertAlmostEqual(got, want, msg=label)
        # The run is one with loss, a station absent at first, and an outage.
        self.assertGreater(max(expected["station 1 loss"][1]), 0)
        self.assertEqual(max(expected["station 2 loss"][1]), 100)
        self.assertLess(min(expected["station 2 loss"][1]), 100, "loss per interval, not since the start")

    def test_bits_apart_from_words(self):
        # A tag (all its values) that only ever held 0 and 1 is drawn as bits.
        held = {}
        for r in recorded_rows():
            if r["kind"] == "value":
                held.setdefault((r["station"], r["label"]), set()).update(
                    float(int(v, 0)) if v.startswith("0x") else float(v) for v in r["value"].split())
        for ax in self.figure.axes:
            title = ax.get_title()
            station = title.rsplit(" ", 1)[1]
            if not title.startswith(("Bits", "Words")):
                continue
            for line in ax.lines:
                if line.get_label().startswith("_") or line.get_label() in MARK_STYLES:
                    continue
                name = line.get_label().split(" ", 2)[2]
                bits = held[(station, name.split("[")[0])] <= {0.0, 1.0}
                if title.startswith("Bits"):
                    self.assertTrue(bits, "%s: %s" % (title, name))
                    self.assertIn(name, [t.get_text() for t in ax.get_yticklabels()], title)
                elif title.startswith("Words"):
                    self.assertFalse(bits, "%s: %s" % (title, name))

    def test_demotions_and_device_losses_marked_at_their_recorded_times(self):
        rows = recorded_rows()
        demoted = {}
        for r in rows:
            if r["kind"] == "demoted":
                demoted.setdefault(r["station"], []).append(datetime.datetime.fromisoformat(r["time"]))
        lost = [datetime.datetime.fromisoformat(r["time"]) for r in rows if r["kind"] == "device_lost"]
        self.assertTrue(demoted and lost, "the recording holds a demotion and a device loss")
        for ax in self.figure.axes:
            station = ax.get_title().rsplit(" ", 1)[1]
            self.assertEqual(sorted(marks(ax, "demoted")), sorted(demoted.get(station, [])), ax.get_title())
            self.assertEqual(sorted(marks(ax, "device lost")), sorted(lost), ax.get_title())

    def test_legends_beside_the_data(self):
        self.figure.canvas.draw()
        for ax in self.figure.axes:
            legend = ax.get_legend()
            self.assertIsNotNone(legend, ax.get_title())
            self.assertGreaterEqual(legend.get_window_extent().x0, ax.get_window_extent().x1, ax.get_title())

    def test_panels_and_svg_titles(self):
        titles = [ax.get_title() for ax in self.figure.axes]
        self.assertEqual(titles, self.tool.panel_titles(1) + self.tool.panel_titles(2))
        self.assertEqual(titles[0], "Bits of station 1")
        with tempfile.TemporaryDirectory() as d:
            svg = os.path.join(d, "run.svg")
            p = subprocess.run([sys.executable, TOOL, RECORDING, "-o", svg], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout)
            with open(svg) as f:
                text = f.read()
            for title in titles:
                self.assertIn(">%s<" % title, text)
            png = os.path.join(d, "run.png")
            subprocess.run([sys.executable, TOOL, RECORDING, "-o", png], check=True, timeout=120)
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_file_that_is_no_recording(self):
        with tempfile.TemporaryDirectory() as d:
            empty = os.path.join(d, "empty.csv")
            with open(empty, "w") as f:
                f.write("time,kind,station,label,value,frames_sent,good_replies,loss_percent,"
                        "response_p50_ms,response_p95_ms\n")
            p = subprocess.run([sys.executable, TOOL, empty, "-o", os.path.join(d, "x.svg")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual(p.returncode, 1)
            self.assertIn("morvatic-plot: %s: the recording holds no rows" % empty, p.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
