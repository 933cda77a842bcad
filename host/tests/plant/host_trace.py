"""The exchanges in morvatic-host --trace output: every frame the host sent
or skipped, with the result code the driver gave it, and the host's demotion
events, all timed in seconds since the trace's first line.

    trace = host_trace.read(text)
    trace.good(station)                 # good replies of a station
    trace.cycles()                      # (start, end) of every whole read cycle
"""

import re
import time
from dataclasses import dataclass, field

# The host's ISO 8601 stamp; the time of day is what counts here.
STAMP = re.compile(r"^(?:\d{4}-\d\d-\d\dT)?(\d\d):(\d\d):(\d\d(?:\.\d+)?)(?:[+-]\d\d:\d\d)? (.*)$")
FRAME_HEX = re.compile(r"((?:[0-9A-F]{2} )*[0-9A-F]{2}) +\|")
STATION = re.compile(r"\| st (\d+)\b")
RESULT = re.compile(r"^RESULT (\d+)\b")
SKIP_RESULT = re.compile(r"; result (\d+)\b")
EVENT = re.compile(r"\bstation (\d+) (demoted|restored)\b")


@dataclass
class Attempt:
    """One frame handed to the host: sent on the line, or skipped at once.
    Its result is the last RESULT before the next attempt: a probe's repeats
    are finished at once, each with a RESULT line of its own."""
    at: float
    station: int
    frame: str
    sent: bool
    probe: bool
    result: int = -1  # -1 until its RESULT line
    result_at: float = -1.0

    def repeated(self):
        return self.result == 0


@dataclass
class Trace:
    attempts: list = field(default_factory=list)
    events: list = field(default_factory=list)  # (at, station, "demoted" | "restored"), each change once
    end: float = 0.0  # time of the last stamped line
    origin: float = 0.0  # the first line's time of day, in seconds since midnight

    def at(self, when):
        """A time.time() value on the trace's clock."""
        t = since_midnight(when) - self.origin
        return t + 86400 if t < -43200 else t

    def of(self, station):
        return [a for a in self.attempts if a.station == station]

    def good(self, station, since=0.0, until=float("inf")):
        return sum(1 for a in self.of(station) if a.result == 1 and since <= a.result_at < until)

    def sent(self, station, since=0.0, until=float("inf")):
        return [a for a in self.of(station) if a.sent and since <= a.at < until]

    def first(self, kind, station=None):
        """Time of the first event of a kind (of a station), None without one."""
        times = [at for at, st, k in self.events if k == kind and station in (None, st)]
        return times[0] if times else None

    def cycles(self):
        """(start, end) of each whole read cycle: from a new (not repeated)
        attempt at the first frame of the run to the next one, as the host
        counts its cycles."""
        if not self.attempts:
            return []
        key = self.attempts[0].frame
        starts = [a.at for i, a in enumerate(self.attempts)
                  if a.frame == key and (i == 0 or not self.attempts[i - 1].repeated())]
        return list(zip(starts, starts[1:]))


def since_midnight(when):
    """A time.time() value as seconds since local midnight, as the trace stamps it."""
    t = time.localtime(when)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + when % 1


def seconds_of(match):
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))


def read(text):
    trace = Trace()
    origin = previous = None
    for line in text.splitlines():
        m = STAMP.match(line)
        if not m:
            continue
        t = seconds_of(m)
        if previous is not None and t < previous - 43200:
            t += 86400  # past midnight
        previous = t
        if origin is None:
            origin = trace.origin = t
        at = t - origin
        trace.end = at
        body = m.group(4)
        if body.startswith("RESULT "):
            if trace.attempts:
                trace.attempts[-1].result, trace.attempts[-1].result_at = int(RESULT.search(body).group(1)), at
            continue
        hex_frame = FRAME_HEX.search(body)
        if body.startswith(("TX ", "SKIP ")) and hex_frame:
            frame = hex_frame.group(1)
            st = STATION.search(body)
            skipped = body.startswith("SKIP ")
            attempt = Attempt(at, int(st.group(1)) if st else int(frame[:2], 16), frame, sent=not skipped,
                              probe=body.rstrip().endswith("(probe)"))
            # A skipped frame's line ends with the result its repeats came to.
            r = SKIP_RESULT.search(body, hex_frame.end()) if skipped else None
            if r:
                attempt.result, attempt.result_at = int(r.group(1)), at
            trace.attempts.append(attempt)
            continue
        e = EVENT.search(body)
        if e and not body.startswith("RX "):
            # The event line and the STATE line tell the same change.
            station, kind = int(e.group(1)), e.group(2)
            last = [k for _, st, k in trace.events if st == station][-1:]
            if last != [kind]:
                trace.events.append((at, station, kind))
    return trace
