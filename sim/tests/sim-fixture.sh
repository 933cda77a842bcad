#!/bin/sh
# A virtual null-modem (socat pty pair) with the simulator on one end, started
# and stopped by process id, for CTest fixtures and end-to-end runs.
#
#   sim-fixture.sh start DIR SIM [SIM_OPTION...]
#       Starts socat with the links DIR/sim.pty and DIR/master.pty, then SIM on
#       DIR/sim.pty with --pidfile DIR/sim.pid and the options given. Returns 0
#       once the simulator serves the line (its pidfile exists); a master opens
#       DIR/master.pty. Logs: DIR/socat.log, DIR/sim.log (stderr and stdout).
#   sim-fixture.sh stop DIR
#       SIGTERM to the simulator, then to socat, by the recorded process ids;
#       waits for each to end. Fails if one had to be killed with SIGKILL.
#
# SIM_FIXTURE_TIMEOUT (seconds, default 10) bounds every wait.
# SIM_FIXTURE_LINE=PATH puts the line emulator morvatic-line there in socat's
# place, with the options in SIM_FIXTURE_LINE_OPTIONS (e.g. "--baud 9600"),
# started with --pidfile DIR/line.pid; its log: DIR/line.log.
set -eu

usage() { echo "usage: $0 start DIR SIM [SIM_OPTION...] | stop DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2
limit=$(( ${SIM_FIXTURE_TIMEOUT:-10} * 20 ))  # in steps of 50 ms

# Prints the state and start time of PID ("S 123456"), nothing when it is gone.
# Fields of /proc/PID/stat after the command name: state is the 1st, start time the 20th.
proc_info() {
    sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1,20
}

# Records the process NAME started as PID, with its start time against reuse of the id.
record() {
    echo "$2 $(proc_info "$2" | cut -d' ' -f2)" > "$dir/$1.proc"
}

# True while the process recorded as NAME runs (a zombie counts as ended).
running() {
    [ -f "$dir/$1.proc" ] || return 1
    read -r pid start < "$dir/$1.proc"
    info=$(proc_info "$pid")
    [ -n "$info" ] && [ "${info#* }" = "$start" ] && [ "${info%% *}" != Z ]
}

# Waits until the shell command "$2" succeeds; fails after the time limit or
# when the process recorded as $1 ends first.
wait_for() {
    n=0
    until eval "$2"; do
        if ! running "$1"; then
            echo "$0: $1 ended before: $2" >&2
            return 1
        fi
        n=$((n + 1))
        if [ "$n" -gt "$limit" ]; then
            echo "$0: timed out waiting for: $2" >&2
            return 1
        fi
        sleep 0.05
    done
}

stop_one() {
    [ -f "$dir/$1.proc" ] || return 0
    rc=0
    if running "$1"; then
        read -r pid start < "$dir/$1.proc"
        kill -TERM "$pid" 2>/dev/null || true
        n=0
        while running "$1" && [ "$n" -le "$limit" ]; do
            n=$((n + 1))
            sleep 0.05
        done
        if running "$1"; then
            echo "$0: $1 ($pid) ignored SIGTERM; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
            rc=1
        fi
    fi
    rm -f "$dir/$1.proc"
    return $rc
}

stop_all() {
    rc=0
    stop_one sim || rc=1
    stop_one socat || rc=1
    stop_one line || rc=1
    return $rc
}

fail_start() {
    echo "$0: $1" >&2
    for log in "$dir/socat.log" "$dir/line.log" "$dir/sim.log"; do
        [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    stop_all || true
    exit 1
}

case $action in
start)
    [ $# -ge 1 ] || usage
    sim=$1
    shift
    mkdir -p "$dir"
    stop_all || true  # leftovers of an interrupted run
    rm -f "$dir/sim.pty" "$dir/master.pty" "$dir/sim.pid" "$dir/line.pid"

    if [ -n "${SIM_FIXTURE_LINE:-}" ]; then
        # shellcheck disable=SC2086 # the options are words
        "$SIM_FIXTURE_LINE" --slave-link "$dir/sim.pty" --master-link "$dir/master.pty" \
            --pidfile "$dir/line.pid" ${SIM_FIXTURE_LINE_OPTIONS:-} < /dev/null > "$dir/line.log" 2>&1 &
        record line $!
        wait_for line '[ -s "$dir/line.pid" ]' || fail_start "the line emulator did not start"
    else
        socat -d -d pty,raw,echo=0,link="$dir/sim.pty" pty,raw,echo=0,link="$dir/master.pty" \
            < /dev/null > "$dir/socat.log" 2>&1 &
        record socat $!
        wait_for socat '[ -e "$dir/sim.pty" ] && [ -e "$dir/master.pty" ]' || fail_start "no pty pair"
    fi

    "$sim" --port "$dir/sim.pty" --pidfile "$dir/sim.pid" "$@" < /dev/null > "$dir/sim.log" 2>&1 &
    simpid=$!
    record sim $simpid
    wait_for sim '[ -s "$dir/sim.pid" ]' || fail_start "the simulator did not start"
    [ "$(cat "$dir/sim.pid")" = "$simpid" ] || fail_start "$dir/sim.pid does not hold $simpid"
    ;;
stop)
    stop_all
    ;;
*)
    usage
    ;;
esac
