#!/bin/sh
# The simulator against a master the team did not write: mbpoll reads what the
# init file preloaded and writes registers and a coil, reading them back, on
# the line of the sim.peer fixture.
#
#   mbpoll-peer.sh DIR
set -eu
line="$1/master.pty"
poll() { mbpoll -m rtu -b 115200 -P even -0 -1 -o 1 "$@" "$line"; }
# write STATION TABLE REFERENCE VALUE...
write() {
    station=$1 table=$2 ref=$3
    shift 3
    mbpoll -m rtu -b 115200 -P even -0 -1 -o 1 -a "$station" -t "$table" -r "$ref" "$line" "$@" >/dev/null
}

# Prints the values of mbpoll's "[address]: value" lines, one per line.
values() { sed -n 's/^\[[0-9]*\]:[[:space:]]*\(-\{0,1\}[0-9]*\).*/\1/p'; }

expect() {
    got=$(echo "$2" | values | tr '\n' ' ')
    [ "$got" = "$3 " ] || { echo "FAIL $1: got '$got', expected '$3 '"; echo "$2"; exit 1; }
    echo "ok $1: $3"
}

expect "holding registers of station 1" "$(poll -a 1 -t 4 -r 40101 -c 2)" "10 20"
expect "input registers of station 2" "$(poll -a 2 -t 3 -r 30001 -c 1)" "333"
expect "discrete inputs of station 1" "$(poll -a 1 -t 1 -r 10001 -c 3)" "1 0 1"
write 3 4 40501 1234 4321
expect "registers written to station 3" "$(poll -a 3 -t 4 -r 40501 -c 2)" "1234 4321"
write 2 0 7 1
expect "coil written to station 2" "$(poll -a 2 -t 0 -r 6 -c 3)" "0 1 0"
# A station the line does not serve answers nothing: mbpoll times out.
if poll -a 9 -t 4 -r 40101 -c 1 >/dev/null 2>&1; then
    echo "FAIL station 9 answered"; exit 1
fi
echo "ok station 9 does not answer"
