#!/usr/bin/env bash
# Installs Debian packages, only when some are missing: the ones named on the
# command line, or by default every package the builds and tests need.
#
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  cmake ninja-build g++ pkg-config python3 python3-pymodbus mbpoll
  qtbase5-dev libqt5serialport5-dev libgtest-dev libbenchmark-dev libmodbus-dev socat ser2net
  clang libclang-rt-14-dev clang-format valgrind
  qemu-user g++-arm-linux-gnueabihf
  qtbase5-dev:armhf libqt5serialport5-dev:armhf libgtest-dev:armhf
  dpkg-dev lintian file man-db systemd libmodbus-dev:armhf python3-prometheus-client python3-matplotlib
  libsystemd-dev libsystemd-dev:armhf libcpp-httplib-dev libcpp-httplib-dev:armhf chromium
  abigail-tools
  prometheus-node-exporter
  clang-tidy
  libmosquitto-dev libmosquitto-dev:armhf mosquitto mosquitto-clients openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if printf '%s\n' "${missing[@]}" | grep -q ':armhf$'; then
  dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
