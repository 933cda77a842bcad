"""The simulator's state-file format, one value a line:
`<station> <table> <address> <value>`, all decimal but the table name; blank
lines and `#` comments are skipped. Its --state, --init and --journal files
all use it."""

import collections


def entries(path):
    """((station, table, address), value) for every value line, in file order."""
    with open(path) as f:
        for number, line in enumerate(f, 1):
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            if len(parts) != 4:
                raise ValueError("%s:%d: expected <station> <table> <address> <value>" % (path, number))
            yield (int(parts[0]), parts[1], int(parts[2])), int(parts[3])


def read_state(path):
    """A state or init file as {(station, table, address): value}."""
    return dict(entries(path))


def read_journal(path):
    """A journal as {(station, table, address): [value, ...]}, values in the order set."""
    journal = collections.defaultdict(list)
    for place, value in entries(path):
        journal[place].append(value)
    return journal
