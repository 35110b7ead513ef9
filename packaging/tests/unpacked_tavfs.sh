#!/usr/bin/env bash
# tavfs from an unpacked package tree: it makes a card image, installs a
# firmware onto it and checks it (then tavfs, mtools and the checker read
# the card back), and with LANGUAGE=de speaks German from the tree's own
# catalog. Nothing outside a temporary folder is written.
# Usage: unpacked_tavfs.sh ROOT   (ROOT holds usr/bin/tavfs, ...)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_drive.sh"

[ $# -eq 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }
root=$(cd "$1" && pwd)
tavfs=$root/usr/bin/tavfs
[ -x "$tavfs" ] || { echo "FAIL: $tavfs is not in the tree" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "    $("$tavfs" --version)"
head -c 300000 /dev/urandom >"$work/firmware.brn"
"$tavfs" mkcard "$work/card.img" --size 64M --label HOLVIKDEB >/dev/null
"$tavfs" install "$work/card.img" "$work/firmware.brn" --pause-ms 0 | sed 's/^/    tavfs install: /'
check_card_holds "$tavfs" "$work/card.img" "$work/firmware.brn" "$work"
# The failure line of a missing card, from the tree's share/locale.
german=$(LANGUAGE=de LANG=C.UTF-8 "$tavfs" status "$work/no-such-card.img" 2>&1 || true)
case "$german" in
  *Karte*) echo "    German from the tree's catalog: …${german: -80}" ;;
  *) echo "FAIL: tavfs did not speak German with LANGUAGE=de: $german" >&2; exit 1 ;;
esac
