"""morvatic-plot on a recorded demo run (the sample tags against the
simulator's demo values, 10 % of the frames silent, station 2's holding word
0 answered 40 ms late): every line's points are the recording's rows, and the
SVG carries every panel's title as text.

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


def expected_lines():
    """From the CSV alone: line label -> (times, numbers)."""
    lines = {}
    with open(RECORDING, newline="") as f:
        rows = list(csv.DictReader(f))
    for row in rows:
        at = datetime.datetime.fromisoformat(row["time"])
        station = int(row["station"])
        if row["kind"] == "value":
            values = row["value"].split()
            for i, v in enumerate(values):
                name = row["label"] if len(values) == 1 else "%s[%d]" % (row["label"], i)
                point = float(int(v, 0)) if v.startswith("0x") else float(v)
                lines.setdefault("station %d %s" % (station, name), ([], []))
                lines["station %d %s" % (station, name)][0].append(at)
                lines["station %d %s" % (station, name)][1].append(point)
        else:
            series = [("loss", row["loss_percent"]), ("p50", row["response_p50_ms"]), ("p95", row["response_p95_ms"])]
            for what, v in series:
                if v:
                    key = "station %d %s" % (station, what)
                    lines.setdefault(key, ([], []))
                    lines[key][0].append(at)
                    lines[key][1].append(float(v))
    return lines


class PlotOfARecordedRun(unittest.TestCase):
    def setUp(self):
        self.tool = load_tool()
        self.figure = self.tool.build_figure(self.tool.read_run(RECORDING))

    def test_every_point_is_the_recordings(self):
        drawn = {line.get_label(): (list(line.get_xdata(orig=True)), list(line.get_ydata(orig=True)))
                 for ax in self.figure.axes for line in ax.lines}
        expected = expected_lines()
        self.assertEqual(sorted(drawn), sorted(expected))
        for label, (times, values) in expected.items():
            self.assertEqual(drawn[label][0], times, label)
            self.assertEqual(drawn[label][1], values, label)
        # The run is one with loss and late replies, not a flat line.
        self.assertGreater(max(expected["station 1 loss"][1]), 0)
        self.assertGreater(max(expected["station 2 p95"][1]), 30)

    def test_panels_and_svg_titles(self):
        titles = [ax.get_title() for ax in self.figure.axes]
        self.assertEqual(titles, self.tool.panel_titles(1) + self.tool.panel_titles(2))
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
