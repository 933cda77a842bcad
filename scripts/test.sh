#!/usr/bin/env bash
# Runs every suite: the format check of the sources, the native build and
# clang-tidy on its compile commands, the armhf build under qemu-user, the
# ABI of both against the release's baseline, the native build under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# bounded fuzz runs, and last the install test of the Debian packages
# (scripts/install-test.sh). Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh

# The suites test the build tree. A libMorvatic.so.1 in the loader's search
# path would answer every dlopen that falls back on the normal search.
installed_library=$(/sbin/ldconfig -p | grep 'libMorvatic\.so\.1 ' || true)
if [ -n "$installed_library" ]; then
  echo "test.sh: an installed libMorvatic.so.1 is in the library search path:" >&2
  echo "$installed_library" >&2
  echo "remove it first (dpkg -P morvatic-tools libmorvatic-dev libmorvatic1)" >&2
  exit 1
fi

jobs=$(nproc)
native_sim="$PWD/build/native/sim/morvatic-sim"

passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

suite() {
  local preset=$1; shift
  echo "=== $preset ==="
  cmake --preset "$preset" -DMORVATIC_WERROR=ON "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  local status=0
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || status=$?
  local total fails
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  fails=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${total:-0} - ${fails:-0}))
  failed=$((failed + ${fails:-0}))
  if [ "$status" -ne 0 ]; then
    echo "suite $preset failed"
    echo "$passed passed, $((failed > 0 ? failed : 1)) failed"
    exit 1
  fi
}

suite native
echo "=== tidy ==="
scripts/check-tidy.sh build/native
suite armhf -DMORVATIC_NATIVE_SIM="$native_sim"
echo "=== abi ==="
scripts/check-abi.sh amd64:build/native armhf:build/armhf
suite asan
suite tsan
if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh --bounded; fi

# Last, so that no suite runs while the packages are installed.
echo "=== install ==="
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if ! { scripts/package.sh amd64 armhf && $sudo scripts/install-test.sh --no-build; }; then
  echo "suite install failed"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi
passed=$((passed + 1))
echo "=== all suites passed ==="
echo "$passed passed, $failed failed"
