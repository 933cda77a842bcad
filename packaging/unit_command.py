#!/usr/bin/env python3
"""Prints the command line that systemd runs for a unit's ExecStart=, one
argument a line, expanded as systemd.service(5) and systemd.exec(5) say:
the instance's specifiers (%i, %I, %S), the unit's Environment= and
EnvironmentFile= assignments in order (a later one wins; a file's lines are
NAME=VALUE with # comments and optional quotes), "$VAR" split into words at
whitespace and "${VAR}" kept as one word.

    unit_command.py UNIT_FILE INSTANCE

For running a unit's program where there is no systemd (a container): the
install test runs what this prints.
"""
import shlex
import sys

STATE_DIRECTORY = "/var/lib"


def specifiers(text, instance):
    out, i = "", 0
    while i < len(text):
        if text[i] == "%" and i + 1 < len(text):
            out += {"i": instance, "I": instance, "S": STATE_DIRECTORY, "%": "%"}[text[i + 1]]
            i += 2
        else:
            out += text[i]
            i += 1
    return out


def service_settings(path):
    """(key, value) of every line in [Service], in order."""
    section, settings = None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
            elif section == "Service" and "=" in line:
                key, value = line.split("=", 1)
                settings.append((key.strip(), value.strip()))
    return settings


def environment_file(path, env):
    optional = path.startswith("-")
    try:
        with open(path.lstrip("-")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        if optional:
            return
        raise
    for line in lines:
        line = line.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        name, value = line.split("=", 1)
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[name.strip()] = value


def expand(words, env):
    out = []
    for word in words:
        if word.startswith("${") and word.endswith("}"):
            out.append(env.get(word[2:-1], ""))
        elif word.startswith("$") and word[1:].isidentifier():
            out.extend(env.get(word[1:], "").split())
        else:
            out.append(word)
    return out


def command(unit, instance):
    env, exec_start = {}, None
    for key, value in service_settings(unit):
        value = specifiers(value, instance)
        if key == "Environment":
            for assignment in shlex.split(value):
                name, val = assignment.split("=", 1)
                env[name] = val
        elif key == "EnvironmentFile":
            environment_file(value, env)
        elif key == "ExecStart":
            exec_start = value
    if exec_start is None:
        raise SystemExit("%s: no ExecStart=" % unit)
    words = shlex.split(exec_start)
    words[0] = words[0].lstrip("-@:+!")
    return expand(words, env)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    print("\n".join(command(sys.argv[1], sys.argv[2])))
