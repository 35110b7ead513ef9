#!/usr/bin/env bash
# Installs the Debian packages that the given package set needs, when any is
# missing. Usage: scripts/deps.sh build|test|gui
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libwxgtk3.2-dev gettext libxxhash-dev libudev-dev)
case "${1:-build}" in
  build) ;;
  test) packages+=(dosfstools mtools fdisk strace xxhash xvfb xauth imagemagick clang libclang-rt-14-dev libxml2-utils
    g++-mingw-w64-x86-64-posix wine wine64 nsis)
    # The Debian package and its checks (scripts/package_deb.sh,
    # packaging/tests): the window driven on Xvfb, pkexec and polkitd on a
    # private system bus.
    packages+=(dpkg-dev debhelper lintian desktop-file-utils appstream man-db
      xdotool pkexec polkitd dbus-daemon dbus-bin procps) ;;
  *) echo "deps.sh: unknown set '$1'" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing packages: ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
