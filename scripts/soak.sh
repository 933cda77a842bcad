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
#   scripts/soak.sh [--exchanges N] [--asan] [--dir DIR] [-- SOAK_OPTION...]
#
#   --exchanges N  exchanges under faults (default 50000)
#   --asan         host, library and simulator built under ASan+UBSan (the
#                  memory growth is then not bounded: the quarantine holds it)
#   --dir DIR      where the run's files go (default build/soak[-asan]/run)
#   -- ...         further options of host/tests/soak/soak.py (--seed,
#                  --writes, --fault-rate, --retry, --rss-growth-kib, ...)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exchanges=50000
preset=native
dir=""
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --exchanges) exchanges=${2:?--exchanges needs a number}; shift 2 ;;
    --asan) preset=asan; shift ;;
    --dir) dir=${2:?--dir needs a directory}; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
echo "soak of $exchanges exchanges ($preset build), files in $dir"
exec python3 "$root/host/tests/soak/soak.py" --host "$build/host/morvatic-host" --sim "$build/sim/morvatic-sim" \
    --fixture "$root/sim/tests/sim-fixture.sh" --dir "$dir" --exchanges "$exchanges" "${memory[@]}" "${extra[@]}"
