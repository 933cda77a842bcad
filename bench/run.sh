#!/usr/bin/env bash
# Builds the benchmarks (bench preset) and the reference host and simulator
# (native preset), runs every benchmark, counts the instructions of one
# exchange under callgrind, polls the simulator over a virtual null-modem
# with the reference host and with a plain libmodbus master in turn, and
# prints every figure and ratio (bench/report.py does the arithmetic).
#
#   bench/run.sh [--quick | --side-only | --tags-only] [--absent | --absent-only] [--framing] | --mqtt-only
#
# --quick: shorter runs, for trying the script out; the figures are noisier.
# --side-only: only the side-by-side comparison, with the same runs as a full run.
# --absent: also the sample tags with station 2 absent (see the step below);
# --absent-only: only that step, with only the reference host's build.
# --mqtt-only: only the MQTT link's latency, scale and broker outage
# (bench/mqtt_bench.py, about 4 minutes), with only the reference host's build.
# --framing: also bench/framing.sh (blocks of one value, 10,000 tags, ser2net).
# --tags-only: only the CPU per read cycle from 1,000 to 100,000 tags
# (bench/tag_scaling.py), the lateness of a --write-after write
# (bench/write_after.py) and the idle wake-ups (bench/idle_wakeups.py), with
# only the reference host's build.
# Environment: BENCH_BUILD (default build/bench), BENCH_HOST_BUILD (default
# build/h-bench-native), BENCH_OUT (results folder, default $BENCH_BUILD/results),
# BENCH_SIDE_SECONDS (seconds per side-by-side run, default 5),
# BENCH_RATE_SECONDS (seconds per rate-only run at 19200 and without the FIFO's
# idle timeout, default 20), BENCH_SIDE_ROUNDS (rounds of every program on each
# line; default 3), BENCH_JOBS (build jobs, default nproc), BENCH_ABSENT_SECONDS
# (seconds of the absent-station runs at the default options, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
side_only=0
absent=0
absent_only=0
mqtt_only=0
framing=0
tags_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --side-only) side_only=1 ;;
    --absent) absent=1 ;;
    --absent-only) absent=1 absent_only=1 ;;
    --mqtt-only) absent_only=1 mqtt_only=1 ;;
    --framing) framing=1 ;;
    --tags-only) tags_only=1 absent_only=1 ;;
    *) echo "usage: bench/run.sh [--quick | --side-only | --tags-only] [--absent | --absent-only] [--framing] | --mqtt-only" >&2; exit 2 ;;
  esac
done

build=${BENCH_BUILD:-build/bench}
host_build=${BENCH_HOST_BUILD:-build/h-bench-native}
out=${BENCH_OUT:-$build/results}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
side_seconds=${BENCH_SIDE_SECONDS:-5}
rate_seconds=${BENCH_RATE_SECONDS:-20}
side_rounds=${BENCH_SIDE_ROUNDS:-3}
absent_seconds=${BENCH_ABSENT_SECONDS:-60}
absent_fast_seconds=30
repetitions=5
min_time=0.3
if [ "$quick" -eq 1 ]; then
  side_seconds=1
  rate_seconds=2
  side_rounds=1
  repetitions=1
  min_time=0.05
  absent_seconds=10
  absent_fast_seconds=10
fi
jobs=${BENCH_JOBS:-$(nproc)}

# ---------------------------------------------------------------------------
# Processes started here are stopped by their PID, also on error or Ctrl-C:
# the pty pair and the simulator (pids), and the program polling them (side_pid).
# Only processes still running are signalled (kill -0 first).
pids=()
side_pid=""
absent_pids=()
stop_pid() {
  local pid=$1
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
# Running and not a zombie (a child that has exited keeps its PID until it is
# waited for, so a PID of ours is never someone else's).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
cleanup() {
  local pid
  if [ -n "$side_pid" ]; then stop_pid "$side_pid"; side_pid=""; fi
  for pid in "${absent_pids[@]}"; do stop_pid "$pid"; done
  absent_pids=()
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  pids=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------
echo "=== build ==="
if [ "$absent_only" -eq 0 ]; then
  cmake --preset bench -B "$build" -DMORVATIC_HOST=OFF -DMORVATIC_SIM=OFF >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
fi
have_side=1
if cmake --preset native -B "$host_build" -DMORVATIC_TESTS=OFF >/dev/null &&
  cmake --build "$host_build" -j "$jobs" --target morvatic-host morvatic-sim morvatic-line >/dev/null; then :; else
  echo "reference host or simulator did not build: no side-by-side comparison"
  have_side=0
fi
command -v socat >/dev/null || { echo "socat missing: no side-by-side comparison"; have_side=0; }
[ "$absent_only" -eq 1 ] || command -v valgrind >/dev/null || { echo "valgrind missing"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
if [ "$mqtt_only" -eq 1 ]; then
  echo "=== MQTT: latency, 10,000 tags, a broker outage ==="
  mqtt_seconds=60
  [ "$quick" -eq 0 ] || mqtt_seconds=15
  python3 bench/mqtt_bench.py --host "$host_build/host/morvatic-host" --sim "$host_build/sim/morvatic-sim" \
    --line "$host_build/sim/morvatic-line" --fixture sim/tests/sim-fixture.sh --dir "$out/mqtt" \
    --seconds "$mqtt_seconds" --latency-seconds $((mqtt_seconds / 2)) --outage $((mqtt_seconds / 2))
  exit
fi
{
  echo "nproc $(nproc)"
  echo "cpu $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "kernel $(uname -r)"
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet -- driver 2>/dev/null || echo ' (driver has uncommitted changes)')"
} >"$out/machine.txt"

# ---------------------------------------------------------------------------
# The benchmarks, then the instruction counts of one exchange.
run_benchmarks() {
  echo "=== benchmarks ==="
  for program in bench_exchange bench_crc bench_access bench_store bench_rebuild bench_load bench_cycle bench_demotion; do
    exe="$build/bench/$program"
    if [ ! -x "$exe" ]; then
      echo "$program: not built, skipped"
      continue
    fi
    echo "$program"
    args=(--benchmark_format=json --benchmark_min_time="$min_time")
    # The poll cycle's counters are taken once; the others are repeated (the
    # report takes the fastest repetition of a time, the median of a rate).
    if [ "$program" != bench_cycle ] && [ "$repetitions" -gt 1 ]; then
      args+=(--benchmark_repetitions="$repetitions")
    fi
    timeout 900 "$exe" "${args[@]}" >"$out/$program.json" 2>"$out/$program.log"
  done
}

count_instructions() {
  echo "=== instructions per exchange (callgrind) ==="
  n1=2000
  n2=12000
  count="$build/bench/exchange_count"
  : >"$out/callgrind.txt"
  for mode in "direct image read" "direct image noread" "remote image read" "direct store read" "remote store read"; do
    set -- $mode
    totals=()
    for n in $n1 $n2; do
      file="$out/callgrind.$1.$2.$3.$n"
      timeout 600 valgrind --tool=callgrind --callgrind-out-file="$file" "$count" "$n" "$1" "$2" "$3" \
        >/dev/null 2>"$file.log"
      totals+=("$(sed -n 's/^summary: //p' "$file" | head -n 1)")
    done
    echo "$1 $2 $3 $n1 ${totals[0]} $n2 ${totals[1]}" | tee -a "$out/callgrind.txt"
  done
}

if [ "$side_only" -eq 0 ] && [ "$absent_only" -eq 0 ]; then
  run_benchmarks
  count_instructions
fi

# ---------------------------------------------------------------------------
# Side by side against the simulator, on lines in turn: a socat pty pair (no
# wire time) and morvatic-line at 115200 8E1 handing bytes over 16 at a time,
# as from a UART FIFO. On each, the reference host with the driver and the
# libmodbus master poll the same 64 registers: without a gap (pty only:
# nothing else keeps a pty busy) and keeping the 3.5-character inter-frame
# gap. For each run: exchanges per second, the process's CPU time (user +
# system, from wait4) per exchange beyond a short run's; then, under
# callgrind, instructions per exchange of the whole process, (total(S2) -
# total(S1)) / (exchanges(S2) - exchanges(S1)), so start-up cancels out; of
# the host's, the same difference of those inside its per-station recording.
# Then only the rates (and CPU), in longer runs, with the gap: at 19200 8E1
# with the same FIFO, and at 115200 with the FIFO's idle timeout off.
if [ "$have_side" -eq 1 ] && [ "$absent_only" -eq 0 ]; then
  echo "=== side by side (${side_rounds} rounds of ${side_seconds} s each on a pty pair and an emulated line, of ${rate_seconds} s on three more emulated lines) ==="
  pty_a="$out/pty-sim"
  pty_b="$out/pty-master"
  line_pid=""
  sim_pid=""
  line_kind=""
  # Line kind $1's baud rate and its FIFO's idle timeout in characters (4, as
  # the emulator's default, or 0: off); the gap the programs keep and the
  # slave's turnaround are 3.5 characters of 11 bits rounded up to a
  # microsecond, 1750 us above 19200 baud (as the host's frameGap).
  line_of() {
    case $1 in
    pty | wire) line_baud=115200 line_idle=4 ;;
    wire-noidle) line_baud=115200 line_idle=0 ;;
    wire19200) line_baud=19200 line_idle=4 ;;
    wire9600) line_baud=9600 line_idle=4 ;;
    esac
    line_gap=$((line_baud > 19200 ? 1750 : (11 * 3500000 + line_baud - 1) / line_baud))
  }
  # (Re)starts the line of kind $1 (pty, wire, wire-noidle, wire19200 or wire9600) and
  # the simulator on one end.
  start_line() {
    line_kind=$1
    line_of "$line_kind"
    [ -n "$sim_pid" ] && stop_pid "$sim_pid"
    [ -n "$line_pid" ] && stop_pid "$line_pid"
    rm -f "$pty_a" "$pty_b" "$out/sim.pid" "$out/line.pid"
    if [ "$line_kind" = pty ]; then
      socat -d -d "pty,raw,echo=0,link=$pty_a" "pty,raw,echo=0,link=$pty_b" 2>>"$out/socat.log" &
      line_pid=$!
    else
      "$host_build/sim/morvatic-line" --slave-link "$pty_a" --master-link "$pty_b" --baud "$line_baud" --parity E \
        --fifo 16 --fifo-idle "$line_idle" --turnaround-us "$line_gap" --pidfile "$out/line.pid" 2>>"$out/line.log" &
      line_pid=$!
    fi
    pids=("$line_pid")
    for _ in $(seq 50); do [ -e "$pty_a" ] && [ -e "$pty_b" ] && break; sleep 0.1; done
    "$host_build/sim/morvatic-sim" --port "$pty_a" --baud "$line_baud" --parity E --stations 1 --no-demo \
      --pidfile "$out/sim.pid" >>"$out/sim.log" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    for _ in $(seq 50); do [ -s "$out/sim.pid" ] && break; sleep 0.1; done
    if [ ! -s "$out/sim.pid" ]; then
      echo "simulator did not start:"
      cat "$out/sim.log"
      exit 1
    fi
  }
  # Both must still be up before a run; if either went away, start afresh.
  check_line() {
    if ! alive "$line_pid" || ! alive "$sim_pid" || [ ! -e "$pty_b" ]; then
      echo "$line_kind line or simulator lost; restarted" | tee -a "$out/side.notes"
      start_line "$line_kind"
    fi
  }

  # Runs a program and prints its CPU seconds (user + system) after its output.
  with_cpu() {
    python3 -c 'import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:])
_, status, use = os.wait4(p.pid, 0)
print("cpu=%.6f" % (use.ru_utime + use.ru_stime), flush=True)
sys.exit(os.waitstatus_to_exitcode(status))' "$@"
  }
  # Exchanges a run's log counts: the host's good replies, the master's exchanges.
  exchanges_of() {
    if [ "$1" = host ] || [ "$1" = host_gap ]; then
      sed -n 's/.*good replies \([0-9]*\).*/\1/p' "$2" | tail -n 1
    else
      sed -n 's/.*exchanges=\([0-9]*\).*/\1/p' "$2" | tail -n 1
    fi
  }
  # Command of program $1 polling for $2 seconds.
  side_cmd() {
    local limit=$(($2 * 40 + 60))
    case $1 in
    host | host_gap)
      cmd=(timeout "$limit" "$host_build/host/morvatic-host" -b "$line_baud" -p even -a 1 -t 4 -r 1 -c 64
        --block-size 64 -l 0 --duration "$2" --plain --library "$build/driver/libMorvatic.so.1")
      if [ "$1" = host_gap ]; then cmd+=(--gap-us "$line_gap"); fi
      cmd+=("$pty_b") ;;
    master | master_gap)
      cmd=(timeout "$limit" "$build/bench/modbus_master" --port "$pty_b" --baud "$line_baud" --parity E
        --station 1 --address 40001 --count 64 --seconds "$2")
      if [ "$1" = master_gap ]; then cmd+=(--gap-us "$line_gap"); fi ;;
    esac
  }

  : >"$out/side.txt"
  : >"$out/side-callgrind.txt"
  # Runs program $1 for $2 seconds; sets run_n (exchanges) and run_cpu (CPU seconds).
  run_one() {
    local who=$1 seconds=$2 log=$3
    check_line
    side_cmd "$who" "$seconds"
    with_cpu "${cmd[@]}" >"$log" 2>&1 &
    side_pid=$!
    local status=0
    wait "$side_pid" || status=$?
    side_pid=""
    run_n=$(exchanges_of "$who" "$log")
    run_cpu=$(sed -n 's/^cpu=//p' "$log" | tail -n 1)
    if [ "$status" -ne 0 ] || [ -z "$run_n" ] || [ -z "$run_cpu" ]; then
      echo "$line_kind $who failed (status $status), see $log"
      return 1
    fi
  }
  # side.txt: LINE PROGRAM RATE CPU_US_PER_EXCHANGE, one line a run of
  # $run_seconds. The CPU per exchange is that of the run beyond a 1 s run's,
  # (cpu(S) - cpu(1)) / (exchanges(S) - exchanges(1)), so that start-up (Qt
  # and the driver's loading, about 10 ms for the host) does not count as
  # exchanges.
  run_side() {
    local who=$1 round=$2 n cpu
    run_one "$who" "$run_seconds" "$out/side.$line_kind.$who.$round.log" || return 0
    n=$run_n cpu=$run_cpu
    run_one "$who" 1 "$out/side.$line_kind.$who.$round.short.log" || return 0
    python3 -c "
n, cpu, n1, cpu1 = $n, $cpu, $run_n, $run_cpu
per = '%.2f' % ((cpu - cpu1) * 1e6 / (n - n1)) if n > n1 else '-'
print('$line_kind $who %.2f %s' % (n / $run_seconds, per))" | tee -a "$out/side.txt"
  }
  # Instructions inside the host's per-station recording (StationStats::record
  # and what it calls, inclusive) in callgrind output $1.
  record_total() {
    python3 bench/inclusive.py "$1" 'stationstats::StationStats::record('
  }
  # side-callgrind.txt: LINE PROGRAM INSTRUCTIONS_PER_EXCHANGE RECORDING_PER_EXCHANGE
  # (the recording's "-" for libmodbus).
  count_side() {
    local who=$1 totals=() counts=() records=() seconds
    for seconds in 2 6; do
      local file="$out/callgrind.side.$line_kind.$who.$seconds" log="$out/callgrind.side.$line_kind.$who.$seconds.log"
      check_line
      side_cmd "$who" "$seconds"
      valgrind --tool=callgrind --callgrind-out-file="$file" "${cmd[@]:2}" >"$log" 2>&1 || {
        echo "$line_kind $who failed under callgrind, see $log"
        return 0
      }
      totals+=("$(sed -n 's/^summary: //p' "$file" | head -n 1)")
      counts+=("$(exchanges_of "$who" "$log")")
      if [[ $who == host* ]]; then records+=("$(record_total "$file")"); fi
    done
    python3 -c "
per = lambda a, b: '%.0f' % ((b - a) / (${counts[1]} - ${counts[0]}))
record = per(${records[0]:-0}, ${records[1]:-0}) if '$who'.startswith('host') else '-'
print('$line_kind $who', per(${totals[0]}, ${totals[1]}), record)" | tee -a "$out/side-callgrind.txt"
  }

  for kind in pty wire wire19200 wire9600 wire-noidle; do
    start_line "$kind"
    if [ "$kind" = pty ]; then programs=(host master host_gap master_gap); else programs=(host_gap master_gap); fi
    # The lines after the first two: rates only, in longer runs.
    if [ "$kind" = pty ] || [ "$kind" = wire ]; then run_seconds=$side_seconds counted=1; else
      run_seconds=$rate_seconds counted=0
    fi
    for round in $(seq "$side_rounds"); do
      # Alternate the order, so that drift over the run evens out.
      if [ $((round % 2)) -eq 1 ]; then order=("${programs[@]}"); else
        order=(); for ((i = ${#programs[@]} - 1; i >= 0; i--)); do order+=("${programs[$i]}"); done
      fi
      for who in "${order[@]}"; do run_side "$who" "$round"; done
    done
    if [ "$counted" -eq 1 ]; then for who in "${programs[@]}"; do count_side "$who"; done; fi
  done
  cleanup
fi

# ---------------------------------------------------------------------------
# A station absent: the sample tags (stations 1 and 2) at 19200 8E1 on
# morvatic-line with the same FIFO and turnaround as above, the simulator
# serving station 1 only. On two such lines at once, the reference host polls
# all the sample tags on one and only station 1's on the other, with --trace:
# at the default options for $absent_seconds s, then with -l 100 -o 0.2 for
# $absent_fast_seconds s. report.py takes station 1's good replies and the
# cycles from the traces (absent.SETTING.TAGS.log).
if [ "$absent" -eq 1 ] && [ "$have_side" -eq 1 ]; then
  echo "=== station 2 absent (${absent_seconds} s at the default options, ${absent_fast_seconds} s with -l 100 -o 0.2) ==="
  absent_gap=$(((11 * 3500000 + 19200 - 1) / 19200))
  awk -F, '/^[[:space:]]*#/ || $5 + 0 != 2' examples/tags.csv >"$out/tags-station1.csv"
  # Starts line $1 (a folder of $out): the emulator and the simulator of station 1.
  start_absent_line() {
    local dir="$out/$1"
    mkdir -p "$dir"
    rm -f "$dir/sim.pty" "$dir/master.pty" "$dir/sim.pid"
    "$host_build/sim/morvatic-line" --slave-link "$dir/sim.pty" --master-link "$dir/master.pty" --baud 19200 \
      --parity E --fifo 16 --fifo-idle 4 --turnaround-us "$absent_gap" --pidfile "$dir/line.pid" 2>"$dir/line.log" &
    pids+=("$!")
    for _ in $(seq 50); do [ -e "$dir/sim.pty" ] && [ -e "$dir/master.pty" ] && break; sleep 0.1; done
    "$host_build/sim/morvatic-sim" --port "$dir/sim.pty" --baud 19200 --parity E --stations 1 --no-demo \
      --pidfile "$dir/sim.pid" >"$dir/sim.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 50); do [ -s "$dir/sim.pid" ] && break; sleep 0.1; done
    [ -s "$dir/sim.pid" ] || { echo "simulator did not start:"; cat "$dir/sim.log"; exit 1; }
  }
  # Polls with setting $1 for $2 s, the options after them, both tag files at once.
  run_absent() {
    local setting=$1 seconds=$2 tags status=0
    shift 2
    absent_pids=()
    for tags in all station1; do
      local file=examples/tags.csv
      [ "$tags" = station1 ] && file="$out/tags-station1.csv"
      timeout $((seconds * 2 + 60)) "$host_build/host/morvatic-host" -b 19200 -p even --gap-us "$absent_gap" \
        --multi-station --plain --trace --duration "$seconds" "$@" --stats "$out/absent.$setting.$tags.csv" \
        --tags "$file" "$out/absent-$tags/master.pty" >"$out/absent.$setting.$tags.log" 2>&1 &
      absent_pids+=("$!")
    done
    for pid in "${absent_pids[@]}"; do wait "$pid" || status=$?; done
    absent_pids=()
    echo "$setting $seconds $*" >>"$out/absent.txt"
    [ "$status" -eq 0 ] || echo "a host of the $setting runs ended with status $status, see $out/absent.$setting.*.log"
  }
  start_absent_line absent-all
  start_absent_line absent-station1
  : >"$out/absent.txt"
  run_absent default "$absent_seconds"
  run_absent fast "$absent_fast_seconds" -l 100 -o 0.2
  cleanup
fi

# ---------------------------------------------------------------------------
# Rates where the framing rules decide them (bench/framing.sh prints its own).
if [ "$framing" -eq 1 ] && [ "$have_side" -eq 1 ]; then
  quick_flag=()
  [ "$quick" -eq 1 ] && quick_flag=(--quick)
  BENCH_HOST_BUILD=$host_build BENCH_NO_BUILD=1 BENCH_OUT=$out/framing \
    BENCH_LIBRARY=${BENCH_LIBRARY:-$build/driver/libMorvatic.so.1} bench/framing.sh "${quick_flag[@]}" |
    tee "$out/framing.txt"
fi

# The CPU per read cycle of the reference host from 1,000 to 100,000 tags on
# one station and on 32, how late it queues a --write-after write, and its
# threads' wake-ups while it polls once a second (see the three scripts);
# part of a full run and of --tags-only.
if [ "$have_side" -eq 1 ] && { [ "$tags_only" -eq 1 ] || [ "$absent_only" -eq 0 ] && [ "$side_only" -eq 0 ]; }; then
  echo "=== CPU per read cycle by tag count, lateness of a timed write, idle wake-ups ==="
  python3 bench/tag_scaling.py --host "$host_build/host/morvatic-host" --sim "$host_build/sim/morvatic-sim" \
    --library "$host_build/driver/libMorvatic.so.1" --out "$out/tags"
  cp "$out/tags/tags.txt" "$out/tags.txt"
  python3 bench/write_after.py --host "$host_build/host/morvatic-host" --sim "$host_build/sim/morvatic-sim" \
    --library "$host_build/driver/libMorvatic.so.1" --out "$out/write-after"
  cp "$out/write-after/write_after.txt" "$out/write_after.txt"
  python3 bench/idle_wakeups.py --host "$host_build/host/morvatic-host" --sim "$host_build/sim/morvatic-sim" \
    --library "$host_build/driver/libMorvatic.so.1" --out "$out/wakeups"
  cp "$out/wakeups/wakeups.txt" "$out/wakeups.txt"
fi

# ---------------------------------------------------------------------------
echo
python3 bench/report.py "$out"
