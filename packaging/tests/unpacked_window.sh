#!/usr/bin/env bash
# The window from an unpacked package tree, on a private X display: it lists
# a card image given with --image, and a firmware typed into its file field
# and Install put onto that image, which tavfs and mtools then read back. The
# window runs under LANGUAGE=de, so its texts come from the tree's catalogs
# (found beside the executable), not from the system. Nothing outside a
# temporary folder is written; the window does everything in its own
# process (--no-uac-request), without pkexec.
# Usage: unpacked_window.sh ROOT   (ROOT holds usr/bin/holvik, usr/bin/tavfs, ...)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_drive.sh"

[ $# -eq 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }
root=$(cd "$1" && pwd)
holvik=$root/usr/bin/holvik
tavfs=$root/usr/bin/tavfs
catalog=$root/usr/share/locale/de/LC_MESSAGES/fat32tav.mo
for f in "$holvik" "$tavfs" "$catalog"; do
  [ -e "$f" ] || { echo "FAIL: $f is not in the tree" >&2; exit 1; }
done

work=$(mktemp -d)
window_pid=
XVFB_PID=
cleanup() {
  local status=$?
  for pid in $window_pid $XVFB_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

start=$SECONDS
"$tavfs" mkcard "$work/card.img" --size 64M >/dev/null
head -c 300000 /dev/urandom >"$work/firmware.brn"
start_display "$work"
echo "unpacked window: $holvik on display $DISPLAY, card image $work/card.img"

LANGUAGE=de LANG=C.UTF-8 GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
  "$holvik" --no-uac-request --image "$work/card.img" >"$work/window.log" 2>&1 &
window_pid=$!
if ! window=$(wait_for_window 30 Holvik); then
  echo "FAIL: the window did not appear" >&2
  cat "$work/window.log" >&2
  exit 1
fi
# The listing runs on the window's worker; an image lists at once.
sleep 2
choose_first_card_and_install "$window" "$work/firmware.brn"
if ! dialog=$(wait_for_window 40 Erfolg Fehler Success Error); then
  echo "FAIL: the install ended in no message box" >&2
  exit 1
fi
title=$(xdotool getwindowname "$dialog")
echo "    the install ended with the message box \"$title\""
case $title in
  Erfolg) ;;
  Success) echo "FAIL: the message box is English: the tree's German catalog was not used" >&2; exit 1 ;;
  *) echo "FAIL: the install failed" >&2; cat "$work/window.log" >&2; exit 1 ;;
esac
# The C library maps the catalog it translates the card's labels with.
if grep -qF "$catalog" "/proc/$window_pid/maps"; then
  echo "    the window reads its German texts from $catalog"
else
  echo "FAIL: the window has not loaded $catalog" >&2
  exit 1
fi
check_card_holds "$tavfs" "$work/card.img" "$work/firmware.brn" "$work"
echo "unpacked window: passed in $((SECONDS - start)) s"
