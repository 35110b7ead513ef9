#!/usr/bin/env bash
# Cards written by one build are read and checked by the other: tavfs.exe
# (the Windows build, under Wine) and the Linux tavfs, with mtools as the
# independent judge of every card either one wrote. fsck.fat is no judge of
# a card (files own whole groups, which it would cut to their sizes); it
# judges the plain FAT32 volume that the Windows build must read unchanged.
# Usage: cross_platform_cards.sh LINUX_TAVFS WINDOWS_TAVFS_EXE
set -euo pipefail
linux=$1
windows=$2
export WINEDEBUG=${WINEDEBUG:--all} MTOOLS_SKIP_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

win() { wine "$windows" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# The card's volume starts at sector 2048; mtools reads it at that offset.
judge() {
  local img=$1
  shift
  mdir -i "$img@@1048576" ::SYSTEM > /dev/null || fail "mdir cannot read $img"
  for name in "$@"; do
    mtype -i "$img@@1048576" "::SYSTEM/$name" | cmp - firmware.bin || fail "mtype: SYSTEM/$name of $img differs"
  done
}

# A firmware file whose name is not ASCII reaches the Windows build as UTF-16.
head -c 200000 /dev/urandom > firmware.bin
cp firmware.bin "firmwäre.bin"

echo "== Windows writes, Linux reads"
win mkcard win.img --size 64M --placeholder-groups 64
win install win.img firmware.bin --pause-ms 0
win install win.img "firmwäre.bin" --second --pause-ms 0
"$linux" check win.img --start-sector 2048
"$linux" status win.img | grep -qx "firmware_files: 2" || fail "Linux status of the Windows card"
"$linux" get win.img SYSTEM/KT4410x.brn back.bin --start-sector 2048
cmp back.bin firmware.bin || fail "the second firmware read back by Linux differs"
judge win.img KT4410.brn KT4410x.brn

echo "== Linux writes, Windows reads"
"$linux" mkcard linux.img --size 64M --placeholder-groups 64
"$linux" install linux.img firmware.bin --pause-ms 0
win check linux.img --start-sector 2048
win status linux.img | tr -d '\r' | grep -qx "firmware_files: 1" || fail "Windows status of the Linux card"
win ls linux.img SYSTEM --start-sector 2048 | tr -d '\r' | grep -qx "KT4410.brn" || fail "Windows ls of the Linux card"
win get linux.img SYSTEM/KT4410.brn "zurück.bin" --start-sector 2048
cmp "zurück.bin" firmware.bin || fail "the firmware read back by Windows differs"
win uninstall linux.img
"$linux" check linux.img --start-sector 2048
"$linux" status linux.img | grep -qx "firmware_files: 0" || fail "the Windows uninstall left firmware"
judge linux.img

echo "== Names in any language, given to and listed by Windows"
# Arguments reach tavfs.exe as the wide command line, names go out as UTF-8.
truncate -s 64M names.img
win format names.img --cluster-sectors 1
win mkdir names.img "日本語"
win put names.img firmware.bin "日本語/Grüße aus Köln.txt"
win put names.img firmware.bin "Ελληνικά.txt"
[ "$("$linux" ls names.img "日本語")" = "$(printf '.\n..\nGrüße aus Köln.txt')" ] || fail "Linux ls of the Windows names"
win ls names.img | tr -d '\r' | grep -qx "Ελληνικά.txt" || fail "Windows ls of its own name"
win get names.img "日本語/grüße aus köln.txt" back-names.bin
cmp back-names.bin firmware.bin || fail "the file Windows found in another case differs"
LC_ALL=C.UTF-8 mtype -i names.img "::日本語/Grüße aus Köln.txt" | cmp - firmware.bin || fail "mtype of the Windows name"
"$linux" check names.img

echo "== A plain FAT32 volume of other tools, read by Windows"
mkfs.fat -F 32 -C plain.img 80000 > /dev/null
mcopy -i plain.img firmware.bin ::FW.BIN
before=$(sha256sum < plain.img)
win check plain.img
win ls plain.img | tr -d '\r' | grep -q "FW.BIN" || fail "Windows ls of the plain volume"
win get plain.img FW.BIN plain.bin
cmp plain.bin firmware.bin || fail "the file read by Windows from the plain volume differs"
[ "$(sha256sum < plain.img)" = "$before" ] || fail "reading the plain volume changed it"
fsck.fat -n plain.img > /dev/null || fail "fsck.fat -n finds faults in the plain volume"

echo "== Sizes past 4 GiB"
win mkcard big.img --size 5G
[ "$(stat -c %s big.img)" = 5368709120 ] || fail "mkcard --size 5G made $(stat -c %s big.img) bytes"
"$linux" check big.img --start-sector 2048
echo "cross-platform cards: all read and checked clean"
