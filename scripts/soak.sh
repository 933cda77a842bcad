#!/usr/bin/env bash
# The fault soak: the reference host and the driver against the simulator on
# a virtual null-modem, every fault kind injected (one request in ten in all)
# for the given number of exchanges while a writer thread makes queued writes
# and a reader thread reads values; then clean read cycles and the checks:
# every polled value equals the simulator's memory, every write is done (and
# in the simulator) or reported failed, the host's memory stayed flat after
# warm-up, no crash, no hang, no sanitizer report. Prints the figures; exit
# status 1 when a check failed. Every process it starts is stopped by its
# process id.
#
#   scripts/soak.sh [--exchanges N] [--timeouts LIST] [--asan] [--dir DIR] [-- SOAK_OPTION...]
#
#   --exchanges N  exchanges under faults (default 50000)
#   --timeouts LIST  one soak for each of these response timeouts of the host
#                  in ms, comma separated (default 100,5,1: at 5 and 1 ms most
#                  late replies come while the host waits for another request)
#   --asan         host, library and simulator built under ASan+UBSan (the
#                  memory growth is then not bounded: the quarantine holds it)
#   --dir DIR      where the runs' files go, DIR/timeout-MS for each (default
#                  build/soak[-asan]/run)
#   -- ...         further options of host/tests/soak/soak.py (--seed,
#                  --writes, --fault-rate, --retry, --rss-growth-kib, ...)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exchanges=50000
timeouts=100,5,1
preset=native
dir=""
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --exchanges) exchanges=${2:?--exchanges needs a number}; shift 2 ;;
    --timeouts) timeouts=${2:?--timeouts needs a list of milliseconds}; shift 2 ;;
    --asan) preset=asan; shift ;;
    --dir) dir=${2:?--dir needs a directory}; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done

packages=(cmake ninja-build g++ pkg-config python3 qtbase5-dev libqt5serialport5-dev libgtest-dev libmodbus-dev socat)
"$root/scripts/install-deps.sh" "${packages[@]}"

build=$root/build/soak
[ "$preset" = asan ] && build=$root/build/soak-asan
[ -n "$dir" ] || dir=$build/run
cd "$root"
log=$(mktemp)
cmake --preset "$preset" -B "$build" > "$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
rm -f "$log"
cmake --build "$build" --target morvatic-host morvatic-sim

memory=()
[ "$preset" = asan ] && memory=(--rss-growth-kib -1)
status=0
for timeout in ${timeouts//,/ }; do
    echo "soak of $exchanges exchanges at a $timeout ms timeout ($preset build), files in $dir/timeout-$timeout"
    python3 "$root/host/tests/soak/soak.py" --host "$build/host/morvatic-host" --sim "$build/sim/morvatic-sim" \
        --fixture "$root/sim/tests/sim-fixture.sh" --dir "$dir/timeout-$timeout" --exchanges "$exchanges" \
        --timeout-ms "$timeout" "${memory[@]}" "${extra[@]}" || status=1
done
exit $status
