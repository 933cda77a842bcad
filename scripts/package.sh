#!/usr/bin/env bash
# Builds the Debian packages libmorvatic1, libmorvatic-dev, morvatic-tools and
# morvatic-plot (Architecture: all, from each build) for each architecture
# given (default: amd64 armhf) and checks them with lintian, which must report
# no errors, and the library's exports with dpkg-gensymbols against
# packaging/libmorvatic1.symbols: a symbol added or removed fails the build.
#
#   scripts/package.sh [amd64|armhf...]
#
# Each architecture builds in build/deb-ARCH without the tests, with Debian's
# build flags (dpkg-buildflags); the packages land in build/deb-ARCH/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 armhf)
for tool in cpack dpkg-buildflags dpkg-shlibdeps dpkg-gensymbols lintian; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# The man pages carry the date of the last commit, not of the build.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi

# The exports of the packaged library against the symbols file it ships: -c4
# fails on any difference, new symbols included, and prints it.
check_symbols() {
  local arch=$1 dir=$2 root="$2/symbols-root"
  rm -rf "$root"
  dpkg-deb -x "$dir"/packages/libmorvatic1_*_"$arch".deb "$root"
  mkdir -p "$root/DEBIAN"
  local version
  version=$(dpkg-deb -f "$dir"/packages/libmorvatic1_*_"$arch".deb Version)
  if ! dpkg-gensymbols -a"$arch" -plibmorvatic1 -v"${version%-*}" \
    -P"$root" -Ipackaging/libmorvatic1.symbols -O"$dir/libmorvatic1.symbols" -c4; then
    echo "package.sh: the exports of the $arch libMorvatic.so.1 differ from packaging/libmorvatic1.symbols" >&2
    exit 1
  fi
  rm -rf "$root"
}

build_arch() {
  local arch=$1 dir="build/deb-$1"
  local cross=()
  case $arch in
    amd64) ;;
    armhf)
      cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake")
      # libmodbus's .pc file of the target, not the build machine's.
      export PKG_CONFIG_LIBDIR=/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig
      ;;
    *) echo "package.sh: unknown architecture $arch (amd64 or armhf)" >&2; exit 2 ;;
  esac
  flag() { DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
  local cppflags multiarch
  cppflags=$(flag CPPFLAGS)
  # As debhelper does: GNUInstallDirs gives a cross build plain lib.
  multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

  echo "=== packages for $arch ==="
  rm -rf "$dir/packages"
  cmake -S . -B "$dir" -G Ninja "${cross[@]}" \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DMORVATIC_TESTS=OFF \
    -DMORVATIC_WERROR=ON \
    -DCMAKE_C_FLAGS="$(flag CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flag CXXFLAGS) $cppflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flag LDFLAGS)" >/dev/null
  cmake --build "$dir" -j "${MORVATIC_JOBS:-$(nproc)}"
  (cd "$dir" && cpack >/dev/null)
  unset PKG_CONFIG_LIBDIR
  ls "$dir"/packages/*.deb
  check_symbols "$arch" "$dir"

  # Errors fail the build; warnings and notes are shown.
  local report status=0
  report=$(lintian --fail-on error "$dir"/packages/*.deb 2>&1) || status=$?
  [ -z "$report" ] || printf '%s\n' "$report" | grep -v 'running with root privileges' || true
  if [ "$status" -ne 0 ]; then
    echo "package.sh: lintian found errors in the $arch packages" >&2
    exit 1
  fi
}

for arch in "${arches[@]}"; do build_arch "$arch"; done
