#!/usr/bin/env bash
# The reference host's Modbus TCP beside a libmodbus TCP master, on loopback
# against the simulator's libmodbus TCP server (bench/tcp_side.py does the
# runs and the arithmetic); then, with linux-perf, where the host's time goes.
#
#   bench/tcp_side.sh
#
# Environment: BENCH_BUILD (default build/bench), BENCH_HOST_BUILD (default
# build/h-bench-native), BENCH_OUT (default $BENCH_BUILD/results),
# BENCH_TCP_ROUNDS (default 9), BENCH_TCP_SECONDS (default 4), BENCH_TCP_PIN
# (SIM_CPU,PROGRAM_CPU: a second run with the server and the programs pinned
# there, e.g. 5,6), BENCH_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD:-build/bench}
host_build=${BENCH_HOST_BUILD:-build/h-bench-native}
out=${BENCH_OUT:-$build/results}
jobs=${BENCH_JOBS:-$(nproc)}
mkdir -p "$out"

echo "=== build ==="
cmake --preset bench -B "$build" -DMORVATIC_HOST=OFF -DMORVATIC_SIM=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target modbus_tcp_master >/dev/null
cmake --preset native -B "$host_build" -DMORVATIC_TESTS=OFF >/dev/null
cmake --build "$host_build" -j "$jobs" --target morvatic-host morvatic-sim Morvatic >/dev/null
echo "load $(cut -d' ' -f1-3 /proc/loadavg), nproc $(nproc), commit $(git rev-parse --short HEAD)" | tee "$out/tcp_machine.txt"

echo "=== Modbus TCP side by side ==="
python3 bench/tcp_side.py --host "$host_build/host/morvatic-host" --sim "$host_build/sim/morvatic-sim" \
  --master "$build/bench/modbus_tcp_master" --out "$out" --rounds "${BENCH_TCP_ROUNDS:-9}" \
  --seconds "${BENCH_TCP_SECONDS:-4}" --callgrind --profile
if [ -n "${BENCH_TCP_PIN:-}" ]; then
  echo "=== Modbus TCP side by side, the server and the programs pinned to CPUs $BENCH_TCP_PIN ==="
  python3 bench/tcp_side.py --host "$host_build/host/morvatic-host" --sim "$host_build/sim/morvatic-sim" \
    --master "$build/bench/modbus_tcp_master" --out "$out/pinned" --rounds "${BENCH_TCP_ROUNDS:-9}" \
    --seconds "${BENCH_TCP_SECONDS:-4}" --pin "$BENCH_TCP_PIN"
fi
