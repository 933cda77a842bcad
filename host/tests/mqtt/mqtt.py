#!/usr/bin/env python3
"""MQTT scenarios of morvatic-host: the host against the simulator on a socat
pty pair (sim-fixture.sh) and a real mosquitto broker on a loopback port,
with a config file of the scenario's own, both started and stopped by
process id. The peers are mosquitto_sub and mosquitto_pub.

  mqtt.py --host HOST --sim SIM --fixture SCRIPT --tags TAGS [--mosquitto BROKER] --dir DIR SCENARIO
  mqtt.py --dir DIR --stop      stops what a scenario left in DIR (CTest cleanup)
  mqtt.py --list

Scenarios:
  sample     the sample tags, station 2 absent, --mqtt-writable setpoint:
             retained values with their quality, the status topics, set
             messages obeyed or refused, discovery configs, a broker restart,
             the last will of a host killed with SIGKILL
  loss       the line goes away and comes back: the station's status goes
             offline and its values stale, then online and good again
  auth       a broker with a password file and an ACL: the host's user
             publishes, a reader may not write, a wrong password publishes
             nothing and polling goes on, a clean stop leaves offline
  tls        a CA and server certificate made with openssl: a verified
             broker is reached; a wrong CA, a wrong name, plain MQTT to the
             TLS port and a missing client certificate are not
  refusals   command lines and tag files refused before anything starts
"""

import argparse
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import time

SCENARIOS = ["sample", "loss", "auth", "tls", "refusals"]
PREFIX = "morvatic/line1"
PROGRAMS = {"mosquitto": "mosquitto"}  # --mosquitto
WAIT = 30  # seconds for any one condition, far above what it needs


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, probe, limit=WAIT):
    """Calls probe() until it returns something true; fails after limit seconds."""
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.2)
    raise Failure("timed out waiting for %s (last: %r)" % (what, last))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- processes recorded by id --------------------------------------------------

def proc_start(pid):
    """The start time of pid from /proc, None when it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else fields[19]


def record(directory, name, pid):
    with open(os.path.join(directory, name + ".proc"), "w") as f:
        f.write("%d %s\n" % (pid, proc_start(pid)))


def stop_recorded(directory, name):
    """SIGTERM to the process recorded as name, SIGKILL after 10 s; waits for it."""
    path = os.path.join(directory, name + ".proc")
    if not os.path.exists(path):
        return
    with open(path) as f:
        pid, start = f.read().split()
    pid = int(pid)
    if proc_start(pid) == start:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while proc_start(pid) == start and time.monotonic() < deadline:
            time.sleep(0.05)
        if proc_start(pid) == start:
            os.kill(pid, signal.SIGKILL)
    os.remove(path)


class Broker:
    """mosquitto on a loopback port with the scenario's config lines."""

    def __init__(self, directory, port, lines, name="broker"):
        self.directory, self.port, self.lines, self.name = directory, port, lines, name
        self.proc = None

    def start(self):
        conf = os.path.join(self.directory, self.name + ".conf")
        with open(conf, "w") as f:
            # Run as root, mosquitto would change to its own user, who cannot
            # read the scenario's files.
            f.write("persistence false\nlog_dest stderr\nuser %s\n" % pwd.getpwuid(os.getuid()).pw_name +
                    "\n".join(self.lines) + "\n")
        log = open(os.path.join(self.directory, self.name + ".log"), "a")
        self.proc = subprocess.Popen([PROGRAMS["mosquitto"], "-c", conf], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
        record(self.directory, self.name, self.proc.pid)

        def listening():
            check(self.proc.poll() is None, "mosquitto ended at start: see %s.log" % self.name)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until("mosquitto on port %d" % self.port, listening)

    def stop(self):
        stop_recorded(self.directory, self.name)
        if self.proc:
            self.proc.wait(timeout=10)


# --- MQTT peers -----------------------------------------------------------------

def retained(port, topic="%s/#" % PREFIX, extra=()):
    """The retained messages under topic: {topic: payload}."""
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "--retained-only",
                          "-W", "2", "-F", "%t\t%p"] + list(extra),
                         capture_output=True, text=True, timeout=20).stdout
    messages = {}
    for line in out.splitlines():
        t, _, payload = line.partition("\t")
        messages[t] = payload
    return messages


def publish(port, topic, payload, extra=()):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-m", payload] + list(extra),
                   check=True, timeout=20)


def set_and_wait(port, station, label, payload, extra=(), limit=20):
    """Publishes a set message; returns the JSON of its result, or None when none came in limit s."""
    topic = "%s/%d/%s" % (PREFIX, station, label)
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic + "/result", "-C", "1",
                            "-W", str(limit)] + list(extra), stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        time.sleep(0.3)  # subscribed before the set goes
        publish(port, topic + "/set", payload, extra)
        out, _ = sub.communicate(timeout=limit + 10)
    finally:
        if sub.poll() is None:
            sub.kill()
            sub.wait()
    return json.loads(out) if out.strip() else None


# --- the host and the line -------------------------------------------------------

class Line:
    def __init__(self, args, directory, sim_options):
        self.args, self.directory, self.sim_options = args, directory, sim_options

    def __enter__(self):
        subprocess.run(["sh", self.args.fixture, "start", self.directory, self.args.sim] + self.sim_options,
                       check=True, timeout=60)
        return os.path.join(self.directory, "master.pty")

    def __exit__(self, *exc):
        subprocess.run(["sh", self.args.fixture, "stop", self.directory], check=True, timeout=60)


class Host:
    def __init__(self, args, directory, device, options, name="host"):
        self.log = os.path.join(directory, name + ".log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([args.host, "--plain"] + options + [device], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
        self.directory, self.name = directory, name
        record(directory, name, self.proc.pid)

    def output(self):
        with open(self.log) as f:
            return f.read()

    def wait(self, limit=60):
        code = self.proc.wait(timeout=limit)
        os.remove(os.path.join(self.directory, self.name + ".proc"))
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait()

    def kill(self):
        self.proc.kill()
        return self.wait()


def sample_tags(path):
    """label -> (station, count, type) of a tag file."""
    tags = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or line.startswith("label,"):
                continue
            label, _area, _address, count, station, kind = [p.strip() for p in line.split(",")][:6]
            tags[label] = (int(station), int(count), kind)
    return tags


TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")


def check_value_message(label, payload, count, kind):
    """The payload of a tag's topic: its four fields and a value of the tag's shape."""
    m = json.loads(payload)
    check(sorted(m) == ["quality", "ts", "unit", "value"], "%s: fields %s" % (label, sorted(m)))
    check(m["quality"] in ("good", "stale", "failed", "demoted", "never"), "%s: quality %r" % (label, m["quality"]))
    check(TS.match(m["ts"]), "%s: ts %r is not ISO 8601 with an offset" % (label, m["ts"]))
    if m["quality"] == "never":
        check(m["value"] is None, "%s: never read but value %r" % (label, m["value"]))
        return m
    if m["value"] is None:  # never read, and failed or demoted since
        check(m["quality"] != "good", "%s: good without a value" % label)
        return m
    values = m["value"] if count > 1 else [m["value"]]
    check(isinstance(values, list) and len(values) == count, "%s: value %r for %d values" % (label, m["value"], count))
    for v in values:
        if kind == "bit":
            check(v in (0, 1), "%s: bit %r" % (label, v))
        elif kind == "hex":
            check(isinstance(v, str) and v.startswith("0x"), "%s: hex %r" % (label, v))
        else:
            check(isinstance(v, (int, float)) and not isinstance(v, bool), "%s: number %r" % (label, v))
    return m


def all_published(port, tags, extra=()):
    """The retained messages once every tag and status is there, station 1's tags good; else None."""
    msgs = retained(port, extra=extra)
    if any("%s/%d/%s" % (PREFIX, st, label) not in msgs for label, (st, _, _) in tags.items()):
        return None
    if msgs.get(PREFIX + "/status") != "online":
        return None
    for label, (st, _, _) in tags.items():
        q = json.loads(msgs["%s/%d/%s" % (PREFIX, st, label)])["quality"]
        if st == 1 and q != "good":
            return None
    return msgs


def metric(path, name):
    """A line-wide sample's value (its only label is the line's)."""
    with open(path) as f:
        for line in f:
            if line.startswith(name + " ") or line.startswith(name + "{line="):
                return float(line.split()[-1])
    return None


# --- scenarios ------------------------------------------------------------------------

def scenario_sample(args, d):
    tags = sample_tags(args.tags)
    port = free_port()
    broker = Broker(d, port, ["listener %d 127.0.0.1" % port, "allow_anonymous true"])
    broker.start()
    try:
        with Line(args, d, ["--stations", "1"]) as device:
            metrics = os.path.join(d, "metrics.prom")
            host = Host(args, d, device, ["--multi-station", "-l", "100", "-o", "0.2", "--tags", args.tags,
                                          "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-prefix", PREFIX,
                                          "--mqtt-writable", "setpoint", "--mqtt-discovery", "homeassistant",
                                          "--metrics", metrics, "--stats-interval", "0.5"])
            try:
                sample_checks(args, d, tags, port, broker, host, metrics)
            finally:
                if host.proc.poll() is None:
                    host.kill()
    finally:
        broker.stop()


def sample_checks(args, d, tags, port, broker, host, metrics):
    msgs = wait_until("every tag retained, station 1 good", lambda: all_published(port, tags))
    for label, (st, count, kind) in tags.items():
        m = check_value_message(label, msgs["%s/%d/%s" % (PREFIX, st, label)], count, kind)
        check(st == 1 or m["quality"] != "good", "%s of the absent station is %s" % (label, m["quality"]))
    wait_until("P/2/status offline, P/1/status online",
               lambda: (lambda m: m.get(PREFIX + "/1/status") == "online" and m.get(PREFIX + "/2/status") == "offline")(
                   retained(port)))

    configs = retained(port, "homeassistant/#")
    check(len(configs) == len(tags), "%d discovery configs for %d tags" % (len(configs), len(tags)))
    for topic, payload in configs.items():
        c = json.loads(payload)
        station = int(re.search(r"/(\d+)_[^/]+/config$", topic).group(1))
        check([a["topic"] for a in c["availability"]] == [PREFIX + "/status", "%s/%d/status" % (PREFIX, station)],
              "%s: availability %r" % (topic, c["availability"]))
        check(c["state_topic"].startswith("%s/%d/" % (PREFIX, station)), "%s: state topic %r" % (topic, c))

    # Set messages: obeyed for the writable tag and read back, refused with
    # their reason otherwise, and nothing written then.
    cases = [
        # station, label, payload, ok, value or reason
        (1, "setpoint", "4242", True, 4242),
        (1, "valves", "1,0,1", False, "not writable"),
        (1, "no_such_tag", "1", False, "no tag"),
        (2, "setpoint", "1", False, "no tag setpoint on station 2"),
        (1, "setpoint", "lots", False, "lots"),
        (1, "setpoint", "70000", False, "70000"),
        (1, "setpoint", "", False, "no value"),
    ]
    for station, label, payload, ok, expect in cases:
        r = set_and_wait(port, station, label, payload)
        check(r is not None, "no result for %s/%s = %r" % (station, label, payload))
        check(sorted(r) == ["ok", "reason", "value"], "result fields %r" % r)
        check(r["ok"] is ok, "%s/%s = %r: %r" % (station, label, payload, r))
        if ok:
            check(r["value"] == expect, "%s read back %r" % (label, r["value"]))
        else:
            check(expect in r["reason"], "%s/%s = %r: reason %r" % (station, label, payload, r["reason"]))
    value = lambda: json.loads(retained(port, "%s/1/setpoint" % PREFIX).get("%s/1/setpoint" % PREFIX, "{}"))
    wait_until("setpoint 4242 published", lambda: value().get("value") == 4242)
    valves = json.loads(retained(port, "%s/1/valves" % PREFIX)["%s/1/valves" % PREFIX])
    check(valves["value"] == [0] * 8, "valves written though refused: %r" % valves)

    # The broker restarts without its retained messages: the host publishes
    # its status and every value again.
    broker.stop()
    time.sleep(2)
    broker.start()
    wait_until("every value again after the broker's restart",
               lambda: all_published(port, tags) and retained(port).get(PREFIX + "/2/status") == "offline")
    wait_until("the reconnect in the metrics", lambda: (metric(metrics, "morvatic_mqtt_reconnects_total") or 0) >= 1)
    check(metric(metrics, "morvatic_mqtt_connected") == 1, "metrics: not connected")
    check((metric(metrics, "morvatic_mqtt_messages_sent_total") or 0) >= 2 * len(tags), "metrics: too few sent")

    # Killed without a word: the broker publishes the last will.
    check(retained(port, PREFIX + "/status").get(PREFIX + "/status") == "online", "online before the kill")
    host.kill()
    wait_until("P/status offline by the last will",
               lambda: retained(port, PREFIX + "/status").get(PREFIX + "/status") == "offline", limit=10)


def scenario_loss(args, d):
    tags = {k: v for k, v in sample_tags(args.tags).items() if v[0] == 1}
    station_one = os.path.join(d, "station1.csv")
    with open(args.tags) as src, open(station_one, "w") as out:
        out.writelines(line for line in src if line.strip().split(",")[4:5] != ["2"])
    port = free_port()
    broker = Broker(d, port, ["listener %d 127.0.0.1" % port, "allow_anonymous true"])
    broker.start()
    line = Line(args, d, ["--stations", "1"])
    device = line.__enter__()
    try:
        # A new pty pair is another device to the host, taken on purpose.
        host = Host(args, d, device, ["--multi-station", "-l", "100", "-o", "0.2", "--reopen-interval", "200",
                                      "--accept-new-device", "--tags", station_one, "--mqtt", "mqtt://127.0.0.1:%d" % port,
                                      "--mqtt-prefix", PREFIX])
        try:
            def qualities():
                msgs = retained(port)
                return msgs.get(PREFIX + "/1/status"), {json.loads(msgs["%s/1/%s" % (PREFIX, label)])["quality"]
                                                        for label in tags if "%s/1/%s" % (PREFIX, label) in msgs}
            wait_until("station 1 online and good", lambda: qualities() == ("online", {"good"}))
            line.__exit__(None, None, None)  # the pty pair goes: the device is lost
            wait_until("station 1 offline and stale while the device is lost",
                       lambda: qualities() == ("offline", {"stale"}))
            line.__enter__()
            wait_until("station 1 online and good again", lambda: qualities() == ("online", {"good"}))
            check(len(retained(port)) == len(tags) + 2, "topics %r" % sorted(retained(port)))
        finally:
            code = host.stop()
        check(code == 0, "host exit %d: %s" % (code, host.output()))
        check("device lost" in host.output(), "no device loss told: " + host.output())
    finally:
        line.__exit__(None, None, None)
        broker.stop()


def scenario_auth(args, d):
    tags = sample_tags(args.tags)
    port = free_port()
    passwords = os.path.join(d, "passwords")
    open(passwords, "w").close()
    for user, password in (("poller", "poller pass 1"), ("reader", "reader-pass")):
        subprocess.run(["mosquitto_passwd", "-b", passwords, user, password], check=True, timeout=20)
    os.chmod(passwords, 0o600)
    acl = os.path.join(d, "acl")
    with open(acl, "w") as f:
        f.write("user poller\ntopic readwrite %s/#\n\nuser reader\ntopic read %s/#\n" % (PREFIX, PREFIX))
    os.chmod(acl, 0o600)
    broker = Broker(d, port, ["listener %d 127.0.0.1" % port, "allow_anonymous false",
                              "password_file " + passwords, "acl_file " + acl])
    reader = ["-u", "reader", "-P", "reader-pass"]
    broker.start()
    try:
        with Line(args, d, ["--stations", "1"]) as device:
            def run_host(password, name, duration):
                pw_file = os.path.join(d, name + ".pw")
                with open(pw_file, "w") as f:
                    f.write(password + "\n")
                return Host(args, d, device, ["--multi-station", "-l", "100", "-o", "0.2", "--tags", args.tags,
                                              "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-prefix", PREFIX,
                                              "--mqtt-user", "poller", "--mqtt-password-file", pw_file,
                                              "--mqtt-writable", "setpoint", "--duration", str(duration)], name)

            # A wrong password: the broker refuses, nothing is published, and
            # polling goes on all the same.
            wrong = run_host("not the password", "wrong", 4)
            check(wrong.wait() == 0, "the host with a refused connection failed: " + wrong.output())
            out = wrong.output()
            check("refused the connection" in out, "no refusal told: " + out)
            check("not the password" not in out, "the password was logged")
            check(re.search(r"good replies [1-9]", out), "polling stopped behind the broker: " + out)
            check(retained(port, extra=reader) == {}, "published with a wrong password")

            host = run_host("poller pass 1", "host", 30)
            try:
                msgs = wait_until("values with the right password", lambda: all_published(port, tags, reader))
                check(msgs.get(PREFIX + "/status") == "online", "status %r" % msgs.get(PREFIX + "/status"))
                # The ACL lets the reader read only: its set never reaches the host.
                check(set_and_wait(port, 1, "setpoint", "17", reader, limit=3) is None,
                      "a set by a read-only user was answered")
                check(json.loads(retained(port, "%s/1/setpoint" % PREFIX, reader)["%s/1/setpoint" % PREFIX])
                      ["value"] == 0, "a set by a read-only user was written")
                r = set_and_wait(port, 1, "setpoint", "18", ["-u", "poller", "-P", "poller pass 1"])
                check(r and r["ok"] and r["value"] == 18, "the poller's set: %r" % r)
            finally:
                code = host.stop()
            check(code == 0, "host exit %d: %s" % (code, host.output()))
            check("poller pass 1" not in host.output(), "the password was logged")
            check(retained(port, PREFIX + "/status", reader).get(PREFIX + "/status") == "offline",
                  "a clean stop left the status online")
    finally:
        broker.stop()


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, timeout=60, capture_output=True)


def make_certificates(d):
    """ca.crt signing server.crt (localhost only) and client.crt; other-ca.crt signing nothing."""
    paths = {n: os.path.join(d, n) for n in ("ca.key", "ca.crt", "other-ca.key", "other-ca.crt", "server.key",
                                             "server.csr", "server.crt", "client.key", "client.csr", "client.crt",
                                             "ext.cnf")}
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test %s" % ca,
                "-keyout", paths[ca + ".key"], "-out", paths[ca + ".crt"])
    with open(paths["ext.cnf"], "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    for who, cn in (("server", "localhost"), ("client", "poller")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", paths[who + ".key"],
                "-out", paths[who + ".csr"])
        openssl("x509", "-req", "-in", paths[who + ".csr"], "-CA", paths["ca.crt"], "-CAkey", paths["ca.key"],
                "-CAcreateserial", "-days", "2", "-out", paths[who + ".crt"],
                *(["-extfile", paths["ext.cnf"]] if who == "server" else []))
    return paths


def scenario_tls(args, d):
    p = make_certificates(d)
    port, client_port = free_port(), free_port()
    tls = ["cafile " + p["ca.crt"], "certfile " + p["server.crt"], "keyfile " + p["server.key"]]
    broker = Broker(d, port, ["listener %d 127.0.0.1" % port] + tls + [
        "listener %d 127.0.0.1" % client_port] + tls + ["require_certificate true", "allow_anonymous true"])
    sub = ["--cafile", p["ca.crt"], "-h", "localhost"]
    cases = [
        # name, URL, options, whether it connects
        ("verified", "mqtts://localhost:%d" % port, ["--mqtt-ca", p["ca.crt"]], True),
        ("client-certificate", "mqtts://localhost:%d" % client_port,
         ["--mqtt-ca", p["ca.crt"], "--mqtt-cert", p["client.crt"], "--mqtt-key", p["client.key"]], True),
        ("other-ca", "mqtts://localhost:%d" % port, ["--mqtt-ca", p["other-ca.crt"]], False),
        ("wrong-name", "mqtts://127.0.0.1:%d" % port, ["--mqtt-ca", p["ca.crt"]], False),
        ("plain-to-tls", "mqtt://localhost:%d" % port, [], False),
        ("no-client-certificate", "mqtts://localhost:%d" % client_port, ["--mqtt-ca", p["ca.crt"]], False),
    ]
    broker.start()
    try:
        with Line(args, d, ["--stations", "1"]) as device:
            for name, url, options, connects in cases:
                prefix = "tls/" + name
                host = Host(args, d, device, ["-l", "100", "-o", "0.2", "--mqtt", url, "--mqtt-prefix", prefix,
                                              "--duration", "3"] + options, name)
                code = host.wait()
                out = host.output()
                check(code == 0, "%s: exit %d: %s" % (name, code, out))
                check(("MQTT: connected to" in out) == connects, "%s: %s" % (name, out))
                check(re.search(r"good replies [1-9]", out), "%s: polling stopped: %s" % (name, out))
                for listener in (port, client_port):
                    extra = sub + (["--cert", p["client.crt"], "--key", p["client.key"]] if listener == client_port
                                   else [])
                    got = retained(listener, prefix + "/#", extra)
                    if listener == (client_port if "client" in name else port):
                        check((prefix + "/status" in got) == connects, "%s: retained %r" % (name, got))
    finally:
        broker.stop()


def scenario_refusals(args, d):
    """What is refused before polling: exit 5 for labels that cannot be topic levels, 2 for a password on the
    command line and a CA file that cannot be read."""
    bad_tags = os.path.join(d, "slash.csv")
    with open(bad_tags, "w") as f:
        f.write("label,area,address,count,station,type\nok_tag,holding,0,1,1,u16\npump/speed,holding,2,1,1,u16\n")
    plus_tags = os.path.join(d, "plus.csv")
    with open(plus_tags, "w") as f:
        f.write("speed+1,holding,0,1,1,u16\n")
    device = os.path.join(d, "no-device")
    cases = [
        # options, exit status, words of the message
        (["--tags", bad_tags, "--mqtt", "mqtt://127.0.0.1:1"], 5, bad_tags + ":3:"),
        (["--tags", plus_tags, "--mqtt", "mqtt://127.0.0.1:1"], 5, plus_tags + ":1:"),
        (["--mqtt", "mqtt://127.0.0.1:1", "--mqtt-password", "x"], 2, "--mqtt-password"),
        (["--mqtt", "mqtts://127.0.0.1:1", "--mqtt-ca", os.path.join(d, "missing.crt")], 2, "missing.crt"),
    ]
    with Line(args, d, ["--stations", "1"]) as live:
        for options, status, words in cases:
            target = live if status == 2 and "--mqtt-ca" in options else device
            proc = subprocess.run([args.host, "--plain", "--duration", "1"] + options + [target], capture_output=True,
                                  text=True, timeout=60)
            check(proc.returncode == status and words in proc.stderr,
                  "%s: exit %d, %s" % (options, proc.returncode, proc.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host")
    parser.add_argument("--sim")
    parser.add_argument("--fixture")
    parser.add_argument("--tags")
    parser.add_argument("--mosquitto", default="mosquitto")
    parser.add_argument("--dir")
    parser.add_argument("--stop", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(SCENARIOS))
        return 0
    if args.stop:
        for name in os.listdir(args.dir) if os.path.isdir(args.dir) else []:
            if name.endswith(".proc") and name not in ("sim.proc", "socat.proc", "line.proc"):
                stop_recorded(args.dir, name[:-5])
        if args.fixture:
            subprocess.run(["sh", args.fixture, "stop", args.dir], timeout=60)
        return 0
    os.makedirs(args.dir, exist_ok=True)
    PROGRAMS["mosquitto"] = args.mosquitto
    try:
        globals()["scenario_" + args.scenario](args, args.dir)
    except Failure as e:
        print("FAIL %s: %s" % (args.scenario, e), file=sys.stderr)
        return 1
    print("ok %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
