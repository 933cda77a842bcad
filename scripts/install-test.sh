#!/usr/bin/env bash
# Install test of the Debian packages, as a user would meet them (needs root):
#   - builds the amd64 and armhf packages (scripts/package.sh, lintian included);
#   - installs the amd64 ones and morvatic-plot with dpkg -i, runs the
#     installed programs from their installed paths, polls the installed
#     simulator with the installed host, which must find the installed library
#     by its default search, checks the man pages with man --warnings and the
#     unit with systemd-analyze verify;
#   - runs the unit's ExecStart as systemd expands it (packaging/unit_command.py)
#     with the shipped example config and tags, against the simulator on a pty
#     and through ser2net, and checks its log, live files and metrics, which
#     Debian's node_exporter (as its user) serves through its textfile collector;
#   - builds programs against libmorvatic-dev through pkg-config and through
#     find_package(Morvatic);
#   - unpacks the armhf packages into a scratch root (dpkg -x) and polls the
#     native simulator with the armhf host under qemu-arm;
#   - removes the packages again (dpkg -P: dpkg -r and the records dpkg keeps
#     of removed packages), also when a step fails.
# Run it after the other suites: while the packages are installed, a program
# that falls back on the normal library search finds the installed library.
#
#   scripts/install-test.sh [--no-build]   (--no-build: packages already built)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

packages=(morvatic-plot morvatic-tools libmorvatic-dev libmorvatic1)  # in the order of removal
[ "$(id -u)" -eq 0 ] || { echo "install-test.sh: dpkg -i needs root" >&2; exit 1; }
for p in "${packages[@]}"; do
  case $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) in
    "" | *not-installed | *config-files) ;;
    *) echo "install-test.sh: $p is installed already; remove it first (dpkg -P ${packages[*]})" >&2
       exit 1 ;;
  esac
done

[ "${1:-}" = "--no-build" ] || scripts/package.sh amd64 armhf
version=$(sed -n 's/^project(Morvatic VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
amd64_debs=(build/deb-amd64/packages/*_amd64.deb)
armhf_debs=(build/deb-armhf/packages/*_armhf.deb)
plot_debs=(build/deb-amd64/packages/morvatic-plot_*_all.deb)
[ ${#amd64_debs[@]} -eq 3 ] && [ ${#armhf_debs[@]} -eq 3 ] && [ -e "${plot_debs[0]}" ] || {
  echo "install-test.sh: expected three packages in build/deb-amd64/packages and build/deb-armhf/packages," \
    "and morvatic-plot's" >&2
  exit 1
}

work=$(mktemp -d)
fixture="$src/sim/tests/sim-fixture.sh"
installed=0
# The service's settings as an integrator makes them, under an instance name
# of the test's own.
instance=morvatic-install-test
service_conf=/etc/morvatic/$instance.conf
service_tags=/etc/morvatic/$instance.csv
# The service's runtime folder, as systemd makes it (RuntimeDirectory=).
service_run=/run/morvatic/$instance
textfiles=""
exporter_pid=""
made_etc=0
cleanup() {
  local status=$?
  [ -z "$exporter_pid" ] || { kill "$exporter_pid" 2>/dev/null; wait "$exporter_pid" 2>/dev/null || true; }
  rm -rf "$service_run" ${textfiles:+"$textfiles"}
  rmdir /run/morvatic 2>/dev/null || true
  python3 "$src/host/tests/e2e/ser2net_fixture.py" stop "$work/ser2net" >/dev/null 2>&1 || true
  sh "$fixture" stop "$work/line" >/dev/null 2>&1 || true
  rm -f "$service_conf" "$service_tags"
  [ "$made_etc" -eq 0 ] || rmdir /etc/morvatic 2>/dev/null || true
  if [ "$installed" -eq 1 ]; then
    dpkg -P "${packages[@]}" >/dev/null || { echo "install-test.sh: dpkg -P failed" >&2; status=1; }
  fi
  rm -rf "$work"
  [ "$status" -eq 0 ] && echo "=== install test passed ===" || echo "=== install test FAILED ===" >&2
  exit "$status"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() { echo "install-test.sh: $*" >&2; exit 1; }

# Starts the simulator at PATH, with any further options, on a fresh pty pair
# with holding register 40101 (the host's holding register 101, area 4 address 200) set to 4660.
start_sim() {
  local sim=$1; shift
  mkdir -p "$work/line"
  echo "1 holding 40101 4660" > "$work/init.txt"
  sh "$fixture" start "$work/line" "$sim" --stations 1 --no-demo --init "$work/init.txt" "$@"
}

# Polls that register once with HOST... (the program and any runner before it)
# and checks the value and which libMorvatic.so.1 the dynamic loader ran.
# LIBRARY is the file that must be loaded.
poll_once() {
  local library=$1; shift
  rm -f "$work"/ld.* "$work/values.txt"
  LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" timeout 20 "$@" \
    -t 4 -r 101 -c 1 -1 -o 0.5 --plain --values "$work/values.txt" "$work/line/master.pty"
  awk '$5 == "4660" { found = 1 } END { exit !found }' "$work/values.txt" \
    || fail "the poll did not read 4660: $(cat "$work/values.txt" 2>/dev/null)"
  # /lib and /usr/lib are one folder on a merged /usr: compare the real files.
  local loaded
  loaded=$(sed -n 's/.*calling init: \(.*libMorvatic\.so\.1\)$/\1/p' "$work"/ld.* | head -n 1)
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$library")" ] \
    || fail "the host did not load $library but ${loaded:-no libMorvatic.so.1}"
}

step "dpkg -i ${amd64_debs[*]} ${plot_debs[*]}"
installed=1
dpkg -i "${amd64_debs[@]}" "${plot_debs[@]}" >/dev/null
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
man_pages=(/usr/share/man/man1/morvatic-host.1.gz /usr/share/man/man1/morvatic-sim.1.gz
  /usr/share/man/man1/morvatic-line.1.gz /usr/share/man/man1/morvatic-plot.1.gz /usr/share/man/man5/morvatic-tags.5.gz)
for f in "/usr/lib/$multiarch/libMorvatic.so.1" "/usr/lib/$multiarch/libMorvatic.so" /usr/include/morvatic.h \
  "${man_pages[@]}" /usr/share/doc/morvatic-tools/README.md /usr/share/doc/morvatic-tools/README.host.md \
  /usr/share/doc/morvatic-tools/examples/tags.csv /usr/lib/systemd/system/morvatic-host@.service /usr/bin/morvatic-plot; do
  [ -e "$f" ] || fail "$f is not installed"
done
# A device's install pulls in no plotting stack.
for deb in "${amd64_debs[@]}"; do
  ! dpkg-deb -f "$src/$deb" Depends | grep -q python3 || fail "$deb depends on python3"
done
cd "$work"  # nothing of the source or build tree nearby

step "installed programs"
help=$(/usr/bin/morvatic-host --help) || fail "morvatic-host --help failed"
grep -q "^Usage: morvatic-host" <<<"$help" || fail "morvatic-host --help shows no usage"
shown=$(/usr/bin/morvatic-host --version) || fail "morvatic-host --version failed"
grep -qF "$version" <<<"$shown" || fail "morvatic-host --version shows \"$shown\", not $version"
/usr/bin/morvatic-sim --help >/dev/null || fail "morvatic-sim --help failed"
if [ -e /usr/bin/morvatic-line ]; then
  /usr/bin/morvatic-line --help >/dev/null || fail "morvatic-line --help failed"
  [ -e /usr/share/man/man1/morvatic-line.1.gz ] || fail "no morvatic-line(1) page"
fi
page=$(zcat /usr/share/man/man1/morvatic-host.1.gz)
grep -q '^\.TH MORVATIC-HOST "1"' <<<"$page" || fail "no morvatic-host(1) page"
for p in "${man_pages[@]}"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$p" 2>&1 >/dev/null) || fail "man $p failed"
  [ -z "$warnings" ] || fail "man --warnings on $p: $warnings"
done
/usr/bin/morvatic-plot "$src/plot/tests/demo-run.csv" -o "$work/demo.svg" || fail "morvatic-plot failed"
grep -q ">Loss per interval of station 1<" "$work/demo.svg" || fail "the installed morvatic-plot drew no loss panel"

step "systemd-analyze verify morvatic-host@.service"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/system/morvatic-host@.service
else
  echo "skipped: no systemd-analyze"
fi

step "installed host polls the installed simulator through /usr/lib/$multiarch/libMorvatic.so.1"
start_sim /usr/bin/morvatic-sim
poll_once "/usr/lib/$multiarch/libMorvatic.so.1" /usr/bin/morvatic-host
sh "$fixture" stop "$work/line"

# Runs the unit's ExecStart, as systemd expands it, with the shipped example
# config and tags, on DEVICE for a few seconds in a stand-in for its state
# directory; checks that it ran quietly and wrote its live files.
run_service() {
  local device=$1 state="$work/state-$2"
  [ -d /etc/morvatic ] || { mkdir /etc/morvatic; made_etc=1; }
  cp /usr/share/doc/morvatic-tools/examples/tags.csv "$service_tags"
  sed -e "s#/etc/morvatic/ttyS0.csv#$service_tags#" -e "s#/run/morvatic/ttyS0/#$service_run/#" \
    -e 's/^\(MORVATIC_OPTIONS=.*\)$/\1 --duration 6/' \
    /usr/share/doc/morvatic-tools/examples/line.conf > "$service_conf"
  echo "MORVATIC_DEVICE=$device" >> "$service_conf"
  local -a cmd
  mapfile -t cmd < <(python3 "$src/packaging/unit_command.py" /usr/lib/systemd/system/morvatic-host@.service "$instance")
  echo "$ ${cmd[*]}"
  mkdir -p "$state"
  rm -rf "$service_run"
  mkdir -p -m 0755 "$service_run"
  (cd "$state" && umask 0022 && timeout 30 "${cmd[@]}") > "$state/log.txt" 2>&1 || fail "the service's command failed: $(cat "$state/log.txt")"
  local logged
  logged=$(sed '/^--- morvatic-host summary ---$/,$d' "$state/log.txt" | wc -l)
  [ "$logged" -ge 1 ] && [ "$logged" -le 5 ] || fail "the service logged $logged lines in 6 s: $(cat "$state/log.txt")"
  [ "$(wc -l < "$state/values.txt")" -eq 17 ] && ! grep -q ' -$' "$state/values.txt" \
    || fail "not every sample tag read: $(cat "$state/values.txt")"
  grep -q '^2,' "$state/stats.csv" || fail "no figures of station 2: $(cat "$state/stats.csv")"
  /usr/bin/python3 "$src/host/tests/e2e/metric_families.py" "$service_run/morvatic.prom" | grep -q '"morvatic_frames_sent"' \
    || fail "the metrics do not parse"
}

# Debian's node_exporter, as its unit runs it (user prometheus), with its
# textfile collector on a folder that links the service's metrics file, on
# a loopback port: its /metrics must hold the station metrics with the line
# label LINE.
scrape_with_node_exporter() {
  local line=$1 port
  textfiles=$(mktemp -d)
  chmod 0755 "$textfiles"
  ln -s "$service_run/morvatic.prom" "$textfiles/morvatic-$instance.prom"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setpriv --reuid=prometheus --regid=prometheus --clear-groups \
    /usr/bin/prometheus-node-exporter --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textfiles" --web.listen-address="127.0.0.1:$port" > "$work/node-exporter.log" 2>&1 &
  exporter_pid=$!
  local scraped="" tries
  for tries in $(seq 50); do
    scraped=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=2).read().decode())' \
      "http://127.0.0.1:$port/metrics" 2>/dev/null) && break
    kill -0 "$exporter_pid" 2>/dev/null || fail "node_exporter ended: $(cat "$work/node-exporter.log")"
    sleep 0.2
  done
  kill "$exporter_pid"
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=""
  [ -n "$scraped" ] || fail "node_exporter did not answer on 127.0.0.1:$port: $(cat "$work/node-exporter.log")"
  grep -q '^node_textfile_scrape_error 0$' <<<"$scraped" \
    || fail "node_exporter could not read the metrics: $(grep textfile <<<"$scraped"; cat "$work/node-exporter.log")"
  grep -Eq "^morvatic_frames_sent_total\{line=\"$line\",station=\"2\"\} [1-9]" <<<"$scraped" \
    || fail "no station metrics of line $line on node_exporter's /metrics: $(grep morvatic_frames <<<"$scraped")"
  rm -rf "$textfiles"
  textfiles=""
}

step "the unit's ExecStart with the example config, on a pty"
sh "$fixture" start "$work/line" /usr/bin/morvatic-sim --stations 1,2
run_service "$work/line/master.pty" pty
step "node_exporter's textfile collector serves the service's metrics"
scrape_with_node_exporter master.pty

step "the unit's ExecStart with the example config, through ser2net"
mkdir -p "$work/ser2net"
port=$(python3 "$src/host/tests/e2e/ser2net_fixture.py" start "$work/ser2net" "$work/line/master.pty")
run_service "tcp://127.0.0.1:$port" tcp
python3 "$src/host/tests/e2e/ser2net_fixture.py" stop "$work/ser2net"
sh "$fixture" stop "$work/line"

step "programs built against libmorvatic-dev"
mkdir -p "$work/dev"
cat > "$work/dev/address.cpp" <<'EOF'
// Calls the installed library through its header: the driver's address text
// of word 100 in area 4 is "200", of bit 3 in byte 1 of area 1 "1.3".
#include <morvatic.h>

#include <cstdio>

int main()
{
    QString word = QStringLiteral("200");
    QString bit = QStringLiteral("1.3");
    const int w = PLCAddressChangeIntef(4, &word);
    const int b = PLCAddressChangeIntef(1, &bit);
    std::printf("%d %d\n", w, b);
    return w == 100 && b == 11 ? 0 : 1;
}
EOF
# Qt 5's headers, which morvatic.h includes, want position-independent code.
# shellcheck disable=SC2046
g++ -fPIC -o "$work/dev/address-pc" "$work/dev/address.cpp" \
  $(pkg-config --cflags --libs morvatic) || fail "no build through pkg-config"
"$work/dev/address-pc" || fail "the program built through pkg-config gave a wrong address"
linked=$(ldd "$work/dev/address-pc" | sed -n 's/.*libMorvatic\.so\.1 => \([^ ]*\).*/\1/p')
[ -n "$linked" ] && [ "$(realpath "$linked")" = "$(realpath "/usr/lib/$multiarch/libMorvatic.so.1")" ] \
  || fail "the program built through pkg-config uses ${linked:-no libMorvatic.so.1}, not the installed library"
cat > "$work/dev/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.22)
project(address CXX)
find_package(Morvatic 1 REQUIRED)
add_executable(address address.cpp)
target_link_libraries(address PRIVATE Morvatic::Morvatic)
EOF
cmake -S "$work/dev" -B "$work/dev/build" -G Ninja >/dev/null && cmake --build "$work/dev/build" >/dev/null \
  || fail "no build through find_package(Morvatic)"
"$work/dev/build/address" || fail "the program built through find_package(Morvatic) gave a wrong address"

step "armhf packages unpacked into a scratch root, host under qemu-arm"
root="$work/armhf-root"
for deb in "${armhf_debs[@]}"; do
  [ "$(dpkg-deb -f "$src/$deb" Architecture)" = armhf ] || fail "$deb is not for armhf"
  dpkg -x "$src/$deb" "$root"
done
file -L "$root/usr/bin/morvatic-host" | grep -q "ARM" || fail "the armhf host is no ARM program"
qemu-arm "$root/usr/bin/morvatic-host" --help >/dev/null || fail "the armhf host does not run under qemu-arm"
qemu-arm "$root/usr/bin/morvatic-sim" --help >/dev/null || fail "the armhf simulator does not run under qemu-arm"
# On a device the library is in the loader's default path; in the scratch
# root LD_LIBRARY_PATH stands for it. Qt comes from the armhf multiarch packages.
start_sim /usr/bin/morvatic-sim
armhf_lib="$root/usr/lib/arm-linux-gnueabihf"
LD_LIBRARY_PATH="$armhf_lib" poll_once "$armhf_lib/libMorvatic.so.1" qemu-arm "$root/usr/bin/morvatic-host"
sh "$fixture" stop "$work/line"

step "the installed host polls the armhf simulator under qemu-arm"
# A fault limit beyond 32 bits: the armhf simulator must take the options as
# the amd64 one does.
printf '#!/bin/sh\nexec qemu-arm "%s" "$@"\n' "$root/usr/bin/morvatic-sim" > "$work/armhf-sim"
chmod +x "$work/armhf-sim"
start_sim "$work/armhf-sim" --fault silent:0 --clean-after 1000000000000
poll_once "/usr/lib/$multiarch/libMorvatic.so.1" /usr/bin/morvatic-host
sh "$fixture" stop "$work/line"

step "dpkg -P ${packages[*]}"
installed=0
dpkg -P "${packages[@]}" >/dev/null
[ ! -e "/usr/lib/$multiarch/libMorvatic.so.1" ] || fail "libMorvatic.so.1 is still installed after dpkg -P"
