#!/usr/bin/env bash
# Checks that the C++ sources of the formatted directories are as
# clang-format (.clang-format at the top) leaves them; lists the files that
# are not and fails then. With --fix, formats them in place instead.
#
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

# The directories held to .clang-format.
directories=(driver host sim)

mapfile -t files < <(git ls-files -- "${directories[@]/%//*.cpp}" "${directories[@]/%//*.h}")
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format.sh: not formatted as .clang-format says; scripts/check-format.sh --fix formats them" >&2
  exit 1
fi
echo "format: ${#files[@]} files in ${directories[*]} as .clang-format says"
