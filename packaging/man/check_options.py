#!/usr/bin/env python3
"""Every option a program's --help lists is in its man page's source.

    check_options.py PAGE PROGRAM [RUNNER...]

The options are the words starting with "-" at the start of --help's lines
(after the indent), and "--name" anywhere in them; the page's source is read
with its \\- escapes undone.
"""
import re
import subprocess
import sys


def help_options(command):
    text = subprocess.run(command + ["--help"], stdout=subprocess.PIPE, text=True, timeout=60, check=True).stdout
    options = set(re.findall(r"(?<![\w-])--[a-z0-9][a-z0-9-]*", text))
    for line in text.splitlines():
        options.update(re.findall(r"^\s+(-[A-Za-z0-9])\b", line))
        options.update(re.findall(r"^\s+-[A-Za-z0-9]\|(-[A-Za-z0-9])\b", line))
    return options


def main():
    page, command = sys.argv[1], sys.argv[3:] + [sys.argv[2]]  # the runner (an emulator) first
    with open(page) as f:
        source = f.read().replace("\\-", "-")
    missing = sorted(o for o in help_options(command) if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), source))
    if missing:
        print("%s: options of --help not in the page: %s" % (page, " ".join(missing)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
