#!/bin/sh
# The simulator's --init file from a careless or hostile source: each case is
# refused at start (status 2) with its file and line, or read as meant (the
# start then goes on to the port, which here does not exist: status 1).
#   init-files.sh SIM DIR
set -u
sim=$1
dir=$2
mkdir -p "$dir"
failures=0

# expect STATUS MESSAGE FILE: the simulator's status and a part of its message.
expect() {
    out=$(timeout 20 "$sim" --port "$dir/no-such-port" --init "$3" 2>&1)
    status=$?
    case $out in
    *"$2"*) [ "$status" -eq "$1" ] && return ;;
    esac
    echo "FAILED: --init $3: status $status, expected $1 with \"$2\"; got: $out"
    failures=$((failures + 1))
}

printf '1 holding 40001 010\n' > "$dir/octal.txt"
expect 1 "cannot open" "$dir/octal.txt"          # 010 is ten, in decimal
printf '1 holding 0x10 1\n' > "$dir/hex.txt"
expect 2 "hex.txt:1: address must be 0 to 65535, in decimal" "$dir/hex.txt"
printf '1 holding 40001 0x10\n' > "$dir/hexvalue.txt"
expect 2 "hexvalue.txt:1: value must be 0 to 65535, in decimal" "$dir/hexvalue.txt"
printf '1 holding 40001\n' > "$dir/empty-value.txt"
expect 2 "empty-value.txt:1: expected <station> <table> <address> <value>" "$dir/empty-value.txt"
printf '1 holding 40001 99999999999999999999\n' > "$dir/long.txt"
expect 2 "long.txt:1: value must be" "$dir/long.txt"
printf '1 holding 40001 1\n\0001 coil 1 1\n' > "$dir/nul.txt"
expect 2 "nul.txt:2: a control character" "$dir/nul.txt"
printf '\357\273\2771 holding 40001 1\r\n1 coil 1 1\r\n' > "$dir/bom-crlf.txt"
expect 1 "cannot open" "$dir/bom-crlf.txt"
printf '1 holding 40001 1\r1 coil x 1\r' > "$dir/cr.txt"
expect 2 "cr.txt:2: address must be" "$dir/cr.txt"
expect 2 "not a regular file" "$dir"
expect 2 "/dev/zero: not a regular file" /dev/zero
rm -f "$dir/init.fifo" && mkfifo "$dir/init.fifo"
expect 2 "init.fifo: not a regular file" "$dir/init.fifo"
truncate -s 17M "$dir/big.txt"
expect 2 "big.txt: larger than 16 MB" "$dir/big.txt"
expect 2 "No such file" "$dir/missing.txt"

[ "$failures" -eq 0 ] && echo "all --init cases as expected"
[ "$failures" -eq 0 ]
