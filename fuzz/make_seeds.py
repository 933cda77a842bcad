#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/<target>/ and the regression inputs of
fuzz/regressions/<target>/.

Each seed is a short scenario (a typical exchange, write or rebuild) written
as the choices the target draws, encoded the way libFuzzer's
FuzzedDataProvider decodes them: integers from the end of the input, byte
strings from the front. The draws below follow the targets' code in order; a
change there that reorders draws only makes the seeds less typical.

    fuzz/make_seeds.py        (re)writes fuzz/corpus/*/seed-* and fuzz/regressions/*/*
"""
import os
import struct

INT_MIN = -(2 ** 31)


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # integer chunks in draw order

    def range(self, lo, hi, value):
        assert lo <= value <= hi, (lo, hi, value)
        span, offset, nbytes = hi - lo, 0, 0
        while offset < 64 and (span >> offset) > 0:
            nbytes += 1
            offset += 8
        v = value - lo
        # The first byte drawn (the input's last) is the most significant.
        drawn = [(v >> (8 * (nbytes - 1 - i))) & 0xFF for i in range(nbytes)]
        self.back.append(bytes(reversed(drawn)))

    def int32(self, value):
        self.range(INT_MIN, 2 ** 31 - 1, value)

    def u8(self, value):
        self.range(0, 255, value)

    def bool(self, value):
        self.u8(1 if value else 0)

    def pick(self, size, index):
        self.range(0, size - 1, index)

    def data(self, max_length, payload):
        self.range(0, max_length, len(payload))
        self.front += bytes(payload)

    def build(self):
        return bytes(self.front) + b"".join(reversed(self.back))


# Mirrors of the draws in fuzz_common.h.
def small(i, value, small_max=300):
    i.range(0, 15, 0)
    i.range(0, small_max, value)


def any_int(i, value):
    i.range(0, 15, 15)
    i.int32(value)


def area(i, a):
    i.range(0, 7, 1)
    i.range(0, 5, a)


def station(i, s):
    i.bool(False)
    i.int32(s)


def value_bytes(i, max_length, payload):
    i.data(max_length, payload)
    i.bool(False)


def text(i, a, element):
    """A well-formed address text: byte.bit in a bit area, a number otherwise."""
    i.range(0, 5, 0)
    if a <= 2:
        i.range(0, 8195, element // 8)
        i.range(0, 9, element % 8)
    else:
        i.range(0, 8195, 0)
        i.range(0, 9, 0)
        i.range(0, 131075, element)


# --- fuzz_reply ------------------------------------------------------------

def reply_settings(i, block=64, retry_limit_index=2, multi=None, remote=None, write_mode_index=0):
    for _ in range(5):
        i.int32(0)  # host words
    small(i, block, 130)
    i.bool(True)
    i.pick(10, 0)  # defaultStation 1
    i.pick(7, retry_limit_index)  # {0, 1, 2, 3, 5, -1, INT_MAX}
    i.range(0, 3, 0)  # retryCount
    if multi is None:
        i.bool(True)
    else:
        i.bool(False)
        i.pick(4, multi)
    if remote is None:
        i.bool(True)
    else:
        i.bool(False)
        i.pick(4, remote)
    i.bool(True)
    i.pick(4, 0)  # localLinkId 0
    i.pick(4, write_mode_index)  # {2, 0, 1, 3}
    i.int32(5)  # callbackChannel


def request(i, kind, a, address, count, st=1, operation_index=0, local=True, extra1_index=0,
            element=None, data=b"", channel=0, tag=1, mode_zero=True, set_count=None):
    i.range(0, 6, kind)
    i.bool(False)
    i.int32(channel)
    small(i, tag, 5)
    i.pick(6, operation_index)  # {0, 0, 1, 1, 2, -1}
    if local:
        i.range(0, 3, 1)
    else:
        i.range(0, 3, 0)
        small(i, 2, 4)
    area(i, a)
    small(i, address, 400)
    station(i, st)
    small(i, count, 130)
    i.range(0, 3, 1)
    i.pick(2, extra1_index)  # {0, -1}
    i.bool(True)  # extra2 0
    text(i, a, address if element is None else element)
    value_bytes(i, 300, data)
    if kind in (1, 3):
        i.bool(mode_zero)
    if kind == 5:
        small(i, count if set_count is None else set_count, 130)


def turn(i, form=0, header=True, payload=b""):
    i.range(0, 5, 1)  # no host request in between
    i.data(300, payload)
    i.range(0, 7, form)
    if form <= 2:
        i.u8(0x11)
        i.bool(header)


def reply_seeds():
    seeds = {}
    # A cyclic read of 10 holding registers at word 100, answered in full.
    i = Input()
    reply_settings(i)
    i.range(1, 8, 1)
    request(i, 0, 4, 100, 10)
    i.range(1, 16, 1)
    turn(i)
    seeds["read-holding"] = i.build()
    # Remote mode: a read of 2 bytes of discrete inputs whose data is stored (extra1 -1).
    i = Input()
    reply_settings(i, remote=0)
    i.range(1, 8, 1)
    request(i, 0, 0, 16, 2, local=False, extra1_index=1)
    i.range(1, 16, 1)
    turn(i)
    seeds["remote-read-bits"] = i.build()
    # A queued write of two words, then its acknowledgement and a read.
    i = Input()
    reply_settings(i)
    i.range(1, 8, 2)
    request(i, 5, 4, 0, 2, element=20, data=b"\x34\x12\x78\x56", operation_index=2)
    request(i, 0, 4, 10, 2)
    i.range(1, 16, 2)
    turn(i)
    turn(i)
    seeds["queued-write"] = i.build()
    # Per-station: a once-read of 40 coils in blocks of 2 bytes, with its callback.
    i = Input()
    reply_settings(i, block=2, multi=0)
    i.range(1, 8, 1)
    request(i, 3, 1, 0, 40, st=2, element=0, tag=4)
    i.range(1, 16, 3)
    for _ in range(3):
        turn(i)
    seeds["once-read-per-station"] = i.build()
    # A reply with a bad CRC, repeated once, then a good one.
    i = Input()
    reply_settings(i, retry_limit_index=1)
    i.range(1, 8, 1)
    request(i, 0, 3, 5, 1)
    i.range(1, 16, 2)
    bad = bytes([1, 4, 2, 0, 7]) + b"\x00\x00"
    turn(i, form=3, payload=bad)
    i.bool(True)
    i.pick(13, 0)  # stated length: the bytes' size
    turn(i)
    seeds["bad-crc-then-good"] = i.build()
    return seeds


# --- fuzz_host_access ------------------------------------------------------

def host_settings(i, multi=False, queued=False, failed=False, block=64):
    small(i, block, 130)
    i.bool(True)
    i.pick(10, 0)  # defaultStation 1
    i.bool(multi)
    if queued:
        i.bool(True)
    else:
        i.bool(False)
        i.range(0, 3, 0)
    i.bool(False)  # remoteMode
    i.int32(0)  # localLinkId
    i.bool(failed)


def count(i, n):
    if n <= 300:
        i.range(0, 31, 4)
        i.range(0, 300, n)
    else:
        i.range(0, 31, 1)
        i.range(0, 100000, n)


def host_write(i, a, element, payload, n, st=1):
    i.range(0, 6, 3)
    area(i, a)
    text(i, a, element * (2 if a > 2 else 1))
    station(i, st)
    value_bytes(i, 600, payload)
    count(i, n)
    i.int32(0)
    i.int32(0)


def host_read(i, a, element, n, st=1, out=b""):
    i.range(0, 6, 1)
    area(i, a)
    text(i, a, element * (2 if a > 2 else 1))
    station(i, st)
    count(i, n)
    i.data(16, out)


def host_seeds():
    seeds = {}
    i = Input()
    host_settings(i)
    i.range(1, 16, 2)
    host_write(i, 4, 100, b"\x34\x12\x78\x56", 2)
    host_read(i, 4, 100, 2, out=b"\xaa" * 8)
    seeds["words-direct"] = i.build()
    i = Input()
    host_settings(i, multi=True)
    i.range(1, 16, 2)
    host_write(i, 1, 19, b"\x01\x00\x01", 3, st=3)
    host_read(i, 1, 16, 8, st=3)
    seeds["bits-per-station"] = i.build()
    i = Input()
    host_settings(i, queued=True, failed=True)
    i.range(1, 16, 2)
    host_write(i, 4, 100, bytes(range(256)) + bytes(44), 150)
    host_read(i, 4, 100, 150)
    seeds["queued-link-down"] = i.build()
    i = Input()
    host_settings(i)
    i.range(1, 16, 2)
    i.range(0, 6, 0)  # conversion
    i.bool(True)
    area(i, 0)
    text(i, 0, 99)
    host_read(i, 5, 65530, 100000)
    seeds["convert-and-large-read"] = i.build()
    return seeds


# --- fuzz_rebuild ----------------------------------------------------------

def rebuild_settings(i, block=16, multi=False, remote=False):
    small(i, block, 130)
    i.bool(True)
    i.pick(6, 0)  # defaultStation 1
    i.bool(multi)
    i.bool(remote)
    i.range(-1, 3, 0)  # localLinkId
    i.range(0, 2, 1)  # retryLimit


def desc(i, a, element, n, st=1):
    i.u8(0)
    i.range(0, 7, 1)
    i.range(0, 5, a)
    i.bool(False)
    i.u8(st)
    i.u8(0)
    i.int32(0)
    text(i, a, element * (2 if a > 2 else 1))
    if 0 <= n <= 200:
        small(i, n, 200)
    else:
        any_int(i, n)


def rebuild_seeds():
    seeds = {}
    i = Input()
    rebuild_settings(i)
    i.range(1, 2, 1)
    i.range(0, 24, 4)
    for element, n in ((100, 2), (105, 1), (120, 4), (102, 1)):
        desc(i, 3, element, n)
    i.range(0, 16, 4)
    seeds["words-merged"] = i.build()
    i = Input()
    rebuild_settings(i, block=8, multi=True)
    i.range(1, 2, 1)
    i.range(0, 24, 5)
    desc(i, 0, 83, 1, st=1)
    desc(i, 0, 85, 1, st=1)
    desc(i, 0, 160, 16, st=2)
    desc(i, 4, 10, 20, st=2)
    desc(i, 1, 3, 70, st=1)
    i.range(0, 16, 8)
    seeds["bits-and-words-two-stations"] = i.build()
    i = Input()
    rebuild_settings(i, remote=True)
    i.range(1, 2, 2)
    i.range(0, 24, 3)
    desc(i, 5, 0, 8)
    desc(i, 2, 85, 9)
    desc(i, 1, 26, 70)
    i.range(0, 16, 6)
    i.range(0, 24, 1)
    desc(i, 4, 500, 3)
    i.range(0, 16, 2)
    seeds["remote-rebuilt-twice"] = i.build()
    return seeds


# --- regressions: the findings, written out as scenarios ---------------------

def rebuild_regressions():
    found = {}
    # A bit variable at 1.2, and one at 463.7 with a count of INT_MIN: merged, the second
    # shrank the first one's block to a negative count, so that bit 10 was no longer read.
    i = Input()
    rebuild_settings(i)
    i.range(1, 2, 1)
    i.range(0, 24, 2)
    desc(i, 1, 10, 1)
    desc(i, 1, 3711, -2 ** 31)
    i.range(0, 16, 2)
    found["negative-count-shrinks-block"] = i.build()
    return found


def write(directory, prefix, inputs):
    os.makedirs(directory, exist_ok=True)
    for name, data in inputs.items():
        with open(os.path.join(directory, prefix + name), "wb") as f:
            f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for target, seeds in (("fuzz_reply", reply_seeds()), ("fuzz_host_access", host_seeds()),
                          ("fuzz_rebuild", rebuild_seeds())):
        write(os.path.join(here, "corpus", target), "seed-", seeds)
    write(os.path.join(here, "regressions", "fuzz_rebuild"), "", rebuild_regressions())


if __name__ == "__main__":
    main()
