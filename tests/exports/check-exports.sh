#!/bin/sh
# check-exports.sh NM LIBRARY MAP: the library's defined dynamic symbols,
# demangled, must be exactly the names the version script exports.
set -eu
nm=$1 library=$2 map=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Between "global:" and "local:", every name ending in ";" except the
# language blocks' braces.
sed -n '/global:/,/local:/p' "$map" |
    sed -n 's/^[[:space:]]*"\{0,1\}\([^";{}]*\)"\{0,1\};[[:space:]]*$/\1/p' | sort -u >"$tmp/expected"
"$nm" -D -C --defined-only "$library" | cut -d' ' -f3- | sort -u >"$tmp/actual"

if ! diff -u "$tmp/expected" "$tmp/actual"; then
    echo "defined dynamic symbols of $library differ from $map (- missing, + extra)" >&2
    exit 1
fi
echo "$(wc -l <"$tmp/actual") symbols, as $map names them"
