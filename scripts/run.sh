#!/usr/bin/env bash
# Installs what is missing, builds, and starts the installer window on a demo
# card image (made in the build tree when none is there) with a demo firmware
# file beside it. Extra arguments go to the program, e.g. a card reader's
# disks appear too when this runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${HOLVIK_BUILD_DIR:-$root/build}
jobs=${HOLVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}

scripts/deps.sh build
. scripts/configure.sh
holvik_configure "$build"
cmake --build "$build" -j "$jobs" --target holvik holvik-mkcard

demo=$build/demo
card=$demo/card.img
firmware=$demo/KT4410.brn
mkdir -p "$demo"
if [ ! -e "$card" ]; then
  rm -f "$firmware"
  "$build/tools/holvik-mkcard" "$card" 64 "$firmware"
  echo "run.sh: made the demo card $card and the demo firmware $firmware"
fi

exec "$build/gui/holvik" --no-uac-request --image "$card" "$@"
