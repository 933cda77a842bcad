#!/usr/bin/env python3
"""scripts/demo.sh on the emulated line with the programs of a build tree
(--built, so that nothing is configured or built): it ends with status 0,
every tag of examples/tags.csv is among the final values, every write is
read back, and none of the processes it started is left.

  demo.py --demo DEMO_SH --built BUILD_DIR --tags TAGS_CSV --dir DIR BAUD SECONDS
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402

TIMEOUT = 120  # seconds for the whole demo, far above a short one's


def run_demo(args):
    """The demo's output; its work folder goes under DIR (TMPDIR)."""
    cmd = [args.demo, "--built", args.built, "--wire", str(args.baud), "--duration", str(args.seconds)]
    print("$ " + " ".join(cmd), flush=True)
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         env=dict(os.environ, TMPDIR=args.dir), start_new_session=True)
    try:
        out, _ = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGTERM)  # the demo's own group: its cleanup stops the rest
        out, _ = p.communicate()
        print(out)
        raise e2e.Failure("the demo did not end within %d s" % TIMEOUT)
    print(out)
    e2e.check(p.returncode == 0, "demo exit status %d" % p.returncode)
    return out


def final_values(out):
    """{label: value} of the demo's "final values" listing."""
    section = out.split("== final values", 1)
    e2e.check(len(section) == 2, "no final values")
    values = {}
    for line in section[1].splitlines()[1:]:
        if line.startswith("=="):
            break
        fields = line.split()
        if len(fields) == 7:
            values[fields[0]] = fields[4]
    return values


def left_behind(directory):
    """Command lines of running processes that name the demo's work folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if os.path.join(directory, "morvatic-demo.") in cmdline:
            found.append("%s: %s" % (pid, cmdline))
    return found


def check_demo(args):
    out = run_demo(args)
    values = final_values(out)
    missing = sorted(set(e2e.read_tags(args.tags)) - set(values))
    e2e.check(not missing, "tags without a final value: %s" % missing)
    written = {m.group(1) for m in re.finditer(r"^\S+ write (\S+) = \S+: read back \S+, ok$", out, re.M)}
    e2e.check(written == {"setpoint", "valves", "pump2_speed"}, "writes read back: %s" % sorted(written))
    e2e.check(values["setpoint"] == "1234" and values["pump2_speed"] == "1500",
              "the final values do not show the writes")
    e2e.check(not left_behind(args.dir), "processes left: %s" % left_behind(args.dir))
    e2e.check(not [n for n in os.listdir(args.dir) if n.startswith("morvatic-demo.")], "the work folder is left")


def main():
    parser = argparse.ArgumentParser()
    for name in ("demo", "built", "tags", "dir"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("baud", type=int)
    parser.add_argument("seconds", type=int)
    args = parser.parse_args()
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    try:
        check_demo(args)
    except e2e.Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed: demo at %d baud" % args.baud)
    return 0


if __name__ == "__main__":
    sys.exit(main())
