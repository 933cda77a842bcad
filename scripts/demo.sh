#!/usr/bin/env bash
# The main job: builds the driver, the reference host and the PLC simulator,
# puts the simulator on a virtual null-modem (socat), and runs the host with
# examples/tags.csv: a live table for a bounded time (or until Ctrl-C), a few
# writes read back, and the summary. Every process it starts is stopped by
# its process id on the way out.
#
#   scripts/demo.sh [--duration SECONDS] [--port DEVICE] [--wire BAUD] [--built DIR] [-- HOST_OPTION...]
#
#   --duration S   how long the host polls (default 20)
#   --port DEV     poll a real device instead: no socat, no simulator
#   --wire BAUD    an emulated 8E1 line at BAUD (morvatic-line) instead of socat
#   --built DIR    the programs already built in the build tree DIR (e.g.
#                  build/native): nothing is installed, configured or built
#   -- ...         further options for morvatic-host (e.g. -b 9600 -p none)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
duration=20
port=""
wire=""
built=""
host_options=()
# An option's value must follow it: otherwise a message and status 2.
need_value() {
    if [ -z "$2" ]; then
        echo "demo.sh: $1 needs $3" >&2
        exit 2
    fi
}
while [ $# -gt 0 ]; do
    case $1 in
    --duration) need_value "$1" "${2-}" "whole seconds"; duration=$2; shift 2 ;;
    --port) need_value "$1" "${2-}" "a device"; port=$2; shift 2 ;;
    --wire) need_value "$1" "${2-}" "a baud rate"; wire=$2; shift 2 ;;
    --built) need_value "$1" "${2-}" "a build directory"; built=$2; shift 2 ;;
    --) shift; host_options=("$@"); break ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
# Checked before anything is built or started.
if ! [[ $duration =~ ^[0-9]+$ ]] || [ "$duration" -lt 1 ]; then
    echo "demo.sh: --duration needs whole seconds, 1 or more (not \"$duration\")" >&2
    exit 2
fi
if [ -n "$wire" ] && ! [[ $wire =~ ^[1-9][0-9]{1,6}$ ]]; then
    echo "demo.sh: --wire needs a baud rate such as 19200 (not \"$wire\")" >&2
    exit 2
fi

say() { printf '\n== %s\n' "$*"; }

# --- build: what the build and the run need (installed only when missing), then
# the native preset's programs; with --built, the ones already there -----------
build_native() {
    local packages=(cmake ninja-build g++ pkg-config qtbase5-dev libqt5serialport5-dev libgtest-dev) log targets
    [ -z "$port" ] && packages+=(libmodbus-dev socat)
    "$root/scripts/install-deps.sh" "${packages[@]}"
    say "building (native preset)"
    cd "$root"
    log=$(mktemp)
    cmake --preset native -DMORVATIC_HOST=ON -DMORVATIC_SIM=ON > "$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
    rm -f "$log"
    targets=(morvatic-host)
    [ -z "$port" ] && targets+=(morvatic-sim)
    [ -n "$wire" ] && targets+=(morvatic-line)
    cmake --build --preset native --target "${targets[@]}"
}
if [ -n "$built" ]; then
    build=$(cd "$built" && pwd)
else
    build_native
    build=$root/build/native
fi
host=$build/host/morvatic-host

# --- the line -------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/morvatic-demo.XXXXXX")
fixture=$root/sim/tests/sim-fixture.sh
cleanup() {
    if [ -z "$port" ] && [ -d "$work" ]; then
        sh "$fixture" stop "$work" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# An emulated line: the fixture runs morvatic-line in socat's place, and the
# host keeps the line's frame gap, which it leaves out on a bare pty.
sim_line=()
line_name=socat
if [ -n "$wire" ] && [ -z "$port" ]; then
    export SIM_FIXTURE_LINE=$build/sim/morvatic-line SIM_FIXTURE_LINE_OPTIONS="--baud $wire --fifo 16"
    sim_line=(--baud "$wire")
    line_name="an emulated $wire baud line"
    gap_us=$(( wire > 19200 ? 1750 : (11 * 3500000 + wire - 1) / wire ))
    host_options=(-b "$wire" -p E --gap-us "$gap_us" "${host_options[@]}")
fi

if [ -z "$port" ]; then
    say "starting $line_name and the simulator (stations 1 and 2) in $work"
    sh "$fixture" start "$work" "$build/sim/morvatic-sim" --stations 1,2 --state "$work/state.txt" "${sim_line[@]}"
    device=$work/master.pty
else
    device=$port
fi

# --- the host ---------------------------------------------------------------------
# Ctrl-C goes to the host too, which then stops polling and prints its
# summary; the script carries on to clean up.
interrupted=0
trap 'interrupted=1' INT
# The writes go out 5 s in, or halfway through a shorter run.
write_after=$(( duration < 10 ? duration / 2 : 5 ))
say "polling $device for ${duration} s (Ctrl-C stops it sooner)"
set +e
"$host" --multi-station --tags "$root/examples/tags.csv" -l 250 --duration "$duration" \
    --write-after "$write_after" --write setpoint=1234 --write valves=1,0,1,1,0,0,0,1 --write pump2_speed=1500 \
    --values "$work/values.txt" "${host_options[@]}" "$device"
status=$?
set -e
trap - INT

if [ -f "$work/values.txt" ]; then
    say "final values (label station area address value)"
    cat "$work/values.txt"
fi
if [ -z "$port" ] && [ -f "$work/sim.proc" ]; then
    read -r simpid _ < "$work/sim.proc"
    kill -USR1 "$simpid" 2>/dev/null && sleep 0.3
    say "simulator memory (station table address value, non-zero only)"
    [ -f "$work/state.txt" ] && cat "$work/state.txt"
fi
[ "$interrupted" -eq 1 ] && echo "(stopped with Ctrl-C)"
exit "$status"
