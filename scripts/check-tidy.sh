#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the top) on the C++ sources of the library,
# the host and the simulator (not their tests), in parallel, with the
# compile commands of a build; fails on any finding.
#
#   scripts/check-tidy.sh [BUILD_DIR]   (default build/native, configured)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
for tool in clang-tidy run-clang-tidy; do
  command -v "$tool" >/dev/null || { echo "check-tidy.sh: $tool is missing (clang-tidy, scripts/install-deps.sh)" >&2; exit 1; }
done
[ -f "$build/compile_commands.json" ] || { echo "check-tidy.sh: no $build/compile_commands.json (configure the build first)" >&2; exit 1; }

mapfile -t files < <(git ls-files -- 'driver/*.cpp' 'host/*.cpp' 'sim/*.cpp' | grep -v '/tests/')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy takes the files as regular expressions over the paths.
status=0
run-clang-tidy -p "$build" -j "${MORVATIC_JOBS:-$(nproc)}" -quiet -extra-arg=-Wno-sign-conversion \
  "${files[@]/#/$PWD/}" > "$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -qE '(warning|error): ' "$log"; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -vE '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter|Error while processing)' >&2 || true
  echo "check-tidy.sh: clang-tidy found the above in ${#files[@]} files" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files in driver host sim pass .clang-tidy"
