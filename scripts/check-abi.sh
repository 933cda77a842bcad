#!/usr/bin/env bash
# Compares the ABI of a build with the baseline of the release kept in
# packaging/abi/, and fails on any difference abidiff reports, with its
# report. Two descriptions (abidw) a build: libMorvatic.so.1, its exports and
# the types they reach; and libmorvatic-abi-records.so (packaging/abi/records.cpp,
# built with the tests), which reaches every shared record (RW_VAR, Protocol,
# VarDesc, ComInfo, EXTENDVAR) directly, since abidiff does not follow a Qt
# container's element type (ReCreatReadVarList takes a QList<VarDesc>*).
# 32-bit ARM is the layout devices run; amd64 the one of the native builds.
#
#   scripts/check-abi.sh [--update] [--headers DIR] [ARCH:BUILD_DIR...]
#
# Default: amd64:build/native and armhf:build/armhf (the presets' builds, with
# debug information). --update writes the baselines from the builds instead:
# only for a release that changes the ABI on purpose (and then the SONAME).
# --headers names the folder of the library's public header (default driver/).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

update=0
headers=$src/driver
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=1; shift ;;
    --headers) headers=$2; shift 2 ;;
    *) break ;;
  esac
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(amd64:build/native armhf:build/armhf)
for tool in abidw abidiff; do
  command -v "$tool" >/dev/null || { echo "check-abi.sh: $tool is missing (abigail-tools, scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The types of the public header only, without source locations or the
# tree's folder, so that the description does not depend on where the tree
# was built.
describe() {
  abidw --headers-dir "$headers" --drop-private-types --drop-undefined-syms \
    --no-show-locs --no-corpus-path --no-comp-dir-path "$1" | sed "s#path='$src/#path='#"
}

status=0
for target in "${targets[@]}"; do
  arch=${target%%:*} build=${target#*:}
  for object in driver/libMorvatic.so.1 packaging/libmorvatic-abi-records.so; do
    name=$(basename "$object" .so)
    baseline=$src/packaging/abi/$name.$arch.abi
    [ -f "$build/$object" ] || { echo "check-abi.sh: no $build/$object (build the $arch tree with its tests first)" >&2; exit 1; }
    if [ "$update" -eq 1 ]; then
      describe "$build/$object" > "$baseline"
      echo "abi: wrote ${baseline#"$src"/} from $build/$object"
      continue
    fi
    describe "$build/$object" > "$work/$name.$arch.abi"
    if abidiff "$baseline" "$work/$name.$arch.abi" > "$work/report"; then
      echo "abi: $build/$object ($arch) matches ${baseline#"$src"/}"
    else
      echo "check-abi.sh: the $arch ABI of $build/$object differs from ${baseline#"$src"/}:" >&2
      cat "$work/report" >&2
      status=1
    fi
  done
done
exit "$status"
