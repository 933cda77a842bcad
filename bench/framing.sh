#!/usr/bin/env bash
# Rates of the reference host where the framing rules decide them, against
# the simulator on a socat pty pair (bench/README.md, "Blocks of one value"
# and "Through a serial device server"):
#   - 100 one-register blocks of zeros against 100 of distinct values, 10 s
#     each, `-l 0 -o 0.2 --gap-us 1750`, in turns (best of the rounds);
#   - 10,000 one-register tags of zeros on 4 stations, 60 s, the same options:
#     frames sent;
#   - 64 registers at 115200 through ser2net, with its default accepter
#     (Nagle on) and with `tcp(nodelay)`: the host, and a raw RTU-over-TCP
#     client (bench/rtu_tcp_client.c) plain and with TCP_QUICKACK.
#
#   bench/framing.sh [--quick] [zeros] [tags] [tcp]   (no step named: all)
#
# Environment: BENCH_HOST_BUILD (a native build with morvatic-host,
# morvatic-sim and the library; default build/h-bench-native, built here
# unless BENCH_NO_BUILD=1), BENCH_HOST (another morvatic-host to measure, with
# BENCH_LIBRARY its libMorvatic.so.1: for before/after figures), BENCH_OUT
# (results folder, default build/bench/framing), BENCH_ROUNDS (default 2).
# Every process started here is stopped by its PID, also on error or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
steps=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    zeros | tags | tcp) steps+=("$arg") ;;
    *) echo "usage: bench/framing.sh [--quick] [zeros] [tags] [tcp]" >&2; exit 2 ;;
  esac
done
[ ${#steps[@]} -gt 0 ] || steps=(zeros tags tcp)
wants() { [[ " ${steps[*]} " == *" $1 "* ]]; }

host_build=${BENCH_HOST_BUILD:-build/h-bench-native}
out=${BENCH_OUT:-build/bench/framing}
rounds=${BENCH_ROUNDS:-2}
zeros_seconds=10
tags_seconds=60
tcp_seconds=10
if [ "$quick" -eq 1 ]; then
  zeros_seconds=3
  tags_seconds=10
  tcp_seconds=3
  rounds=1
fi
if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  cmake --preset native -B "$host_build" -DMORVATIC_TESTS=OFF >/dev/null
  cmake --build "$host_build" -j "$(nproc)" --target morvatic-host morvatic-sim Morvatic >/dev/null
fi
host=${BENCH_HOST:-$host_build/host/morvatic-host}
library=${BENCH_LIBRARY:-$host_build/driver/libMorvatic.so.1}
sim=$host_build/sim/morvatic-sim
mkdir -p "$out"
out=$(cd "$out" && pwd)
client=$out/rtu_tcp_client
cc -O2 -o "$client" bench/rtu_tcp_client.c

pids=()
stop_pid() {
  if kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$1" 2>/dev/null && kill -9 "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  pids=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A socat pty pair with the simulator on one end: $out/sim.pty, $out/host.pty.
# Arguments: the simulator's options.
start_line() {
  cleanup
  rm -f "$out/sim.pty" "$out/host.pty" "$out/sim.pid"
  socat "pty,raw,echo=0,link=$out/sim.pty" "pty,raw,echo=0,link=$out/host.pty" 2>>"$out/socat.log" &
  pids+=("$!")
  for _ in $(seq 50); do [ -e "$out/sim.pty" ] && [ -e "$out/host.pty" ] && break; sleep 0.1; done
  "$sim" --port "$out/sim.pty" --no-demo --pidfile "$out/sim.pid" "$@" >>"$out/sim.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 50); do [ -s "$out/sim.pid" ] && break; sleep 0.1; done
  [ -s "$out/sim.pid" ] || { echo "simulator did not start"; cat "$out/sim.log"; exit 1; }
}

# The host's summary figure named $2 ("frames", "good replies") in log $1.
figure() { sed -n "s/.*$2 \([0-9]*\).*/\1/p" "$1" | tail -n 1; }

run_host() {
  local log=$1 seconds=$2
  shift 2
  timeout $((seconds * 3 + 60)) "$host" --library "$library" --plain --duration "$seconds" "$@" >"$log" 2>&1 || true
}

if wants zeros; then
  echo "=== 100 one-register blocks: zeros against distinct values (${zeros_seconds} s each) ==="
  {
    echo "label,area,address,count,station,type"
    for i in $(seq 0 99); do echo "w$i,holding,r$((i + 1)),1,1,u16"; done
  } >"$out/blocks100.csv"
  for i in $(seq 0 99); do echo "1 holding $((40001 + i)) $((1000 + i))"; done >"$out/distinct-init.txt"
  for round in $(seq "$rounds"); do
    for values in zeros distinct; do
      init=()
      [ "$values" = distinct ] && init=(--init "$out/distinct-init.txt")
      start_line --stations 1 "${init[@]}"
      run_host "$out/blocks.$values.$round.log" "$zeros_seconds" -l 0 -o 0.2 --gap-us 1750 --block-size 1 \
        --tags "$out/blocks100.csv" "$out/host.pty"
      good=$(figure "$out/blocks.$values.$round.log" "good replies")
      echo "$values round $round: good replies ${good:-?} in ${zeros_seconds} s"
    done
  done
  cleanup
fi

if wants tags; then
  echo "=== 10,000 one-register tags of zeros on 4 stations (${tags_seconds} s) ==="
  {
    echo "label,area,address,count,station,type"
    for s in 1 2 3 4; do for i in $(seq 0 2499); do echo "s${s}w$i,holding,r$((i + 1)),1,$s,u16"; done; done
  } >"$out/tags10000.csv"
  start_line --stations 1,2,3,4
  run_host "$out/tags10000.log" "$tags_seconds" -l 0 -o 0.2 --gap-us 1750 --block-size 1 --multi-station \
    --tags "$out/tags10000.csv" "$out/host.pty"
  echo "frames $(figure "$out/tags10000.log" "frames sent"), good replies $(figure "$out/tags10000.log" "good replies") in ${tags_seconds} s"
  cleanup
fi

ser2net_bin=$(command -v ser2net || { [ -x /usr/sbin/ser2net ] && echo /usr/sbin/ser2net; } || true)
if wants tcp && [ -z "$ser2net_bin" ]; then echo "ser2net missing: no TCP step"; fi
if wants tcp && [ -n "$ser2net_bin" ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  echo "=== 64 registers at 115200 through ser2net (${tcp_seconds} s each) ==="
  for accepter in tcp "tcp(nodelay)"; do
    name=$([ "$accepter" = tcp ] && echo defaults || echo nodelay)
    start_line --stations 1 --baud 115200
    printf 'connection: &bench\n  accepter: %s,127.0.0.1,%d\n  connector: serialdev,%s,115200n81,local\n' \
      "$accepter" "$port" "$out/host.pty" >"$out/ser2net.$name.yaml"
    "$ser2net_bin" -n -u -c "$out/ser2net.$name.yaml" -P "$out/ser2net.$name.pid" >"$out/ser2net.$name.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 50); do
      grep -q "$(printf ':%04X 00000000:0000 0A' "$port")" /proc/net/tcp && break
      sleep 0.1
    done
    for round in $(seq "$rounds"); do
      for gap in default 0; do
        gap_option=()
        [ "$gap" = 0 ] && gap_option=(--gap-us 0)
        log=$out/tcp.$name.host-gap-$gap.$round.log
        run_host "$log" "$tcp_seconds" -b 115200 -p even -a 1 -t 4 -r 1 -c 64 --block-size 64 -l 0 \
          "${gap_option[@]}" "tcp://127.0.0.1:$port"
        good=$(figure "$log" "good replies")
        echo "ser2net $name, host (request gap $gap): $(python3 -c "print('%.1f' % (${good:-0} / $tcp_seconds))") exchanges/s"
      done
      for flags in "" "--quickack"; do
        "$client" --port "$port" --count 64 --seconds "$tcp_seconds" $flags >"$out/tcp.$name.client$flags.$round.log" 2>&1 || true
        echo "ser2net $name, raw client ${flags:-plain}: $(cat "$out/tcp.$name.client$flags.$round.log")"
      done
    done
    cleanup
  done
fi
