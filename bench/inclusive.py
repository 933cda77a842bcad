#!/usr/bin/env python3
"""Prints the inclusive instruction count of one function in a callgrind
output file: its own cost lines and the inclusive cost of every call it
makes, over all threads and every source file inlined into it.

    bench/inclusive.py CALLGRIND_FILE FUNCTION_PREFIX

FUNCTION_PREFIX matches the start of the demangled name, e.g.
"stationstats::StationStats::record(". The function must not call itself.
(callgrind_annotate lists a function once per source file, and which of
those entries it shows depends on the folder it runs in.)
"""
import re
import sys

FUNCTION = re.compile(r"^fn=(?:\((\d+)\))?\s*(.*)$")
NAME = re.compile(r"^c?fn=\((\d+)\)\s*(\S.*)$")


def inclusive(path, prefix):
    names = {}  # compressed id -> name
    positions = 1  # columns before the first event
    inside = False
    total = 0
    for line in open(path, errors="replace"):
        named = NAME.match(line)
        if named:
            names[named.group(1)] = named.group(2).strip()
        if line.startswith("positions:"):
            positions = len(line.split()) - 1
            continue
        function = FUNCTION.match(line)
        if function:
            ident, name = function.groups()
            inside = (name.strip() or names.get(ident, "")).startswith(prefix)
            continue
        # A cost line (the call's inclusive cost after a calls= line, too).
        if inside and (line[:1].isdigit() or line[:1] in "+-*"):
            fields = line.split()
            total += int(fields[positions]) if len(fields) > positions else 0
    return total


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    print(inclusive(sys.argv[1], sys.argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
