#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset) and runs them.
#
#   scripts/fuzz.sh --bounded [SECONDS]   replay fuzz/regressions/<target>/*, then fuzz
#                                         each target for SECONDS (default 60)
#   scripts/fuzz.sh --long N [JOBS]       fuzz each target for N executions in JOBS
#                                         processes (default: every core) and print
#                                         executions, coverage and findings per target
#
# FUZZ_TARGETS="fuzz_reply ..." runs only some targets. Work corpora, logs and
# findings go to build/fuzz-work/<target>/; the seeds in fuzz/corpus/<target>/
# are only read. Exits non-zero on any finding: a sanitizer report, a failed
# check, a crash, a leak, a timeout or running out of memory.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

mode=${1:-}
case "$mode" in
  --bounded) seconds=${2:-60} ;;
  --long) runs=${2:-}; jobs=${3:-$(nproc)}; [ -n "$runs" ] || usage ;;
  *) usage ;;
esac

read -r -a targets <<<"${FUZZ_TARGETS:-fuzz_reply fuzz_host_access fuzz_rebuild fuzz_call_order fuzz_reply_reader fuzz_mbap}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz
work=build/fuzz-work

# One input may take a while when it reads or queues whole areas; 20 s is
# far beyond any of them.
options=(-timeout=20 -rss_limit_mb=2560 -max_len=4096)

# "#1234: cov: 56 ft: 78 ..." or "#1234 DONE cov: 56 ft: 78 ...": the last figures of a log.
figures() {
  grep -E '^#[0-9]+' "$1" | tail -n 1 |
    sed -E 's/^#([0-9]+)[:[:space:]].* cov: ([0-9]+) ft: ([0-9]+).*/\1 \2 \3/'
}

# One target's bounded run: its regression inputs, then SECONDS of fuzzing.
# Prints its summary lines; fails on a finding.
bounded() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  shopt -s nullglob
  local regressions=(fuzz/regressions/"$t"/*)
  shopt -u nullglob
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$bin/$t" "${options[@]}" "${regressions[@]}" >"$dir/replay.log" 2>&1; then
      echo "FAIL $t: a regression input fails again (see $dir/replay.log)"
      return 1
    fi
    echo "$t: ${#regressions[@]} regression inputs pass"
  fi
  if "$bin/$t" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$dir/findings/" "$dir/corpus" "fuzz/corpus/$t" >"$dir/bounded.log" 2>&1; then
    read -r execs cov ft <<<"$(figures "$dir/bounded.log")"
    echo "$t: ${seconds}s, $execs executions, cov $cov ft $ft, no findings"
  else
    echo "FAIL $t: finding (see $dir/bounded.log; the input is in $dir/findings/)"
    grep -m 3 -E 'check failed|ERROR: |runtime error' "$dir/bounded.log" || true
    return 1
  fi
}

status=0
if [ "$mode" = --bounded ]; then
  # The targets run at once, each writing its summary to a file of its own,
  # printed in the targets' order once all have finished.
  pids=()
  for t in "${targets[@]}"; do
    mkdir -p "$work/$t"
    bounded "$t" >"$work/$t/summary.txt" 2>&1 &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$work/${targets[$i]}/summary.txt"
  done
  exit $status
fi

printf '%-18s %12s %8s %8s %9s\n' target executions cov ft findings
for t in "${targets[@]}"; do
  dir=$work/$t
  findings=$dir/findings-long
  mkdir -p "$dir/corpus" "$findings"
  before=$(find "$findings" -type f | wc -l)
  "$bin/$t" "${options[@]}" -fork="$jobs" -runs="$runs" -ignore_crashes=1 -ignore_timeouts=1 \
    -ignore_ooms=1 -artifact_prefix="$findings/" "$dir/corpus" "fuzz/corpus/$t" >"$dir/long.log" 2>&1 || true
  after=$(find "$findings" -type f | wc -l)
  read -r execs cov ft <<<"$(figures "$dir/long.log")"
  # Failing inputs saved, or failures counted by the parent, whichever is more.
  found=$((after - before))
  counted=$(grep -E '^#[0-9]+: ' "$dir/long.log" | tail -n 1 |
    sed -nE 's#.*oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+).*#\1 + \2 + \3#p')
  [ -z "$counted" ] || [ $((counted)) -le "$found" ] || found=$((counted))
  printf '%-18s %12s %8s %8s %9s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
  [ "$found" -eq 0 ] && [ -n "${execs:-}" ] || status=1
done
[ $status -eq 0 ] || echo "findings (or a run that did not finish) above; inputs in $work/<target>/findings-long/"
exit $status
