#!/usr/bin/env bash
# Makes the Windows setup program from a cross build and tries it under Wine
# as a user would: a silent install for all users, tavfs.exe from the
# installed folder making a card, installing a firmware onto it and checking
# it, the Programs entry, for the full setup the window started from its
# Start-menu entry, then the silent uninstall, after which the folder, the
# Start-menu entry and the Programs entry must be gone.
#
# Usage: scripts/windows_installer.sh [--cli] [--no-try] BUILD OUT
#   BUILD   a mingw-w64 build (cmake/mingw-w64.cmake); the full setup needs
#           the window, so wxWidgets for mingw (scripts/windows_window.sh)
#   OUT     where the setup program and the trial's files go
#   --cli   the command-line tool alone (tavfs.exe and the catalogs)
#   --no-try  make the setup program only
# The full setup's trial needs Xvfb and xwininfo for the window.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
cli=0
try=1
while [ $# -gt 0 ]; do
  case "$1" in
    --cli) cli=1 ;;
    --no-try) try=0 ;;
    -*) echo "windows_installer.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 2 ] || { sed -n '9,15p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

say() { printf '== %s\n' "$*"; }
fail() { printf 'windows_installer.sh: %s\n' "$*" >&2; exit 1; }

# --- The setup program -------------------------------------------------------
# The version is the project's, as the build configured it.
version=$(sed -n 's/^#define HOLVIK_VERSION "\(.*\)"$/\1/p' "$build/generated/holvik_version.h")
[ -n "$version" ] || fail "no HOLVIK_VERSION in $build/generated/holvik_version.h"
if [ $cli -eq 1 ]; then
  kind=cli
  setup=$out/holvik-cli-$version-setup.exe
else
  kind=full
  setup=$out/holvik-$version-setup.exe
fi
stage=$out/stage-$kind
rm -rf "$stage"
# Stripped: the debugging information stays with the build.
cmake --install "$build" --prefix "$stage" --strip >"$out/install-$kind.log" || { cat "$out/install-$kind.log"; exit 1; }
[ -f "$stage/bin/tavfs.exe" ] || fail "the build installed no tavfs.exe"
[ $cli -eq 1 ] || [ -f "$stage/bin/holvik.exe" ] || fail "the build installed no holvik.exe (wxWidgets for mingw missing?)"

# The catalogs by name, for the setup to place and the uninstaller to
# remove; folders deepest first, so that each is empty when it goes.
catalogs=()
while IFS= read -r -d '' mo; do catalogs+=("${mo#"$stage/bin/"}"); done \
  < <(cd "$stage/bin" && find "$stage/bin/locale" -name '*.mo' -print0 | sort -z)
[ ${#catalogs[@]} -gt 0 ] || fail "the build installed no message catalogs (msgfmt missing?)"
win() { printf '%s' "${1//\//\\}"; }
{
  echo "; Written by scripts/windows_installer.sh from $stage/bin."
  echo "!macro HolvikPlaceCatalogs"
  for mo in "${catalogs[@]}"; do
    echo "  SetOutPath \"\$INSTDIR\\$(win "$(dirname "$mo")")\""
    echo "  File \"$stage/bin/$mo\""
  done
  echo "!macroend"
  echo "!macro HolvikRemoveCatalogs"
  for mo in "${catalogs[@]}"; do echo "  Delete \"\$INSTDIR\\$(win "$mo")\""; done
  for mo in "${catalogs[@]}"; do
    folder=$(dirname "$mo")
    while [ "$folder" != "." ]; do echo "$folder"; folder=$(dirname "$folder"); done
  done | sort -u | awk '{ print gsub("/", "/"), $0 }' | sort -rn -k1,1 | cut -d' ' -f2- |
    while IFS= read -r folder; do echo "  RMDir \"\$INSTDIR\\$(win "$folder")\""; done
  echo "!macroend"
} >"$stage/catalogs.nsh"

defines=(-DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup")
[ $cli -eq 1 ] && defines+=(-DCLI)
rm -f "$setup"
# -WX: a warning fails the build like a compiler's.
makensis -V2 -WX "${defines[@]}" "$source_dir/packaging/windows/holvik.nsi" >"$out/makensis-$kind.log" 2>&1 ||
  { cat "$out/makensis-$kind.log"; fail "makensis failed"; }
say "setup: $setup ($(stat -c %s "$setup") bytes)"
[ $try -eq 1 ] || exit 0

# --- The trial under Wine ----------------------------------------------------
# A fresh prefix each time; no Mono or Gecko prompts, and no menu entries
# on this machine's desktop for the shortcut the setup makes.
export WINEPREFIX=$out/wine-$kind WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
trap '"$source_dir/scripts/wine.sh" stop "$WINEPREFIX"' EXIT
"$source_dir/scripts/wine.sh" start "$WINEPREFIX"

if [ $cli -eq 1 ]; then
  folder="Holvik CLI" key=HolvikCLI display="Holvik command-line tool"
else
  folder="Holvik" key=Holvik display="Holvik"
fi
programs=$(wine cmd /c 'echo %ProgramW6432%' | tr -d '\r')
start_menu=$(wine cmd /c 'echo %ProgramData%\Microsoft\Windows\Start Menu\Programs' | tr -d '\r')
win_dir="$programs\\$folder"
dir=$(winepath -u "$win_dir")
shortcut=$(winepath -u "$start_menu\\Holvik.lnk")
reg_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$key"

say "silent install of $(basename "$setup")"
# The setup runs to its end in its own process: its exit code is the result.
timeout 300 wine "$setup" /S || fail "the setup ended with status $?"
[ -f "$dir/tavfs.exe" ] || fail "no tavfs.exe in $dir"
[ $cli -eq 1 ] || [ -f "$dir/holvik.exe" ] || fail "no holvik.exe in $dir"
[ $cli -eq 0 ] || [ ! -e "$dir/holvik.exe" ] || fail "the command-line setup placed holvik.exe"
for mo in "${catalogs[@]}"; do
  cmp "$stage/bin/$mo" "$dir/$mo" || fail "catalog $mo not installed as built"
done
(cd "$dir" && find . -type f | sort | sed 's|^\./|  |')

# The Programs list entry, value by value.
reg_value() { # NAME: the data of one value of the entry, empty when missing
  wine reg query "$reg_key" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
wine reg query "$reg_key" | tr -d '\r' | sed -n 's/^ \{4\}/  /p'
expect_value() { # NAME DATA
  local got
  got=$(reg_value "$1")
  [ "$got" = "$2" ] || fail "Programs entry $1: '$got', expected '$2'"
}
expect_value DisplayName "$display"
expect_value DisplayVersion "$version"
expect_value Publisher "Holvik developers"
expect_value DisplayIcon "$win_dir\\holvik.ico"
expect_value InstallLocation "$win_dir"
expect_value UninstallString "\"$win_dir\\uninstall.exe\""
expect_value QuietUninstallString "\"$win_dir\\uninstall.exe\" /S"
expect_value NoModify 0x1
expect_value NoRepair 0x1
size_kib=$(( $(reg_value EstimatedSize) ))
actual_kib=$(du -sk --apparent-size "$dir" | cut -f1)
# GetSize rounds each file down to whole KiB, du the total up.
if [ "$size_kib" -le 0 ] || [ "$size_kib" -gt "$actual_kib" ] || [ "$size_kib" -lt $((actual_kib * 9 / 10)) ]; then
  fail "EstimatedSize $size_kib KiB for a folder of $actual_kib KiB"
fi

# tavfs.exe from where the setup put it: its version, a card, a firmware.
tavfs="$win_dir\\tavfs.exe"
got=$(wine "$tavfs" --version | tr -d '\r')
[ "$got" = "tavfs $version" ] || fail "tavfs.exe --version printed '$got'"
if [ $cli -eq 0 ]; then
  # A window program: it answers on the standard output it was given.
  got=$(wine "$win_dir\\holvik.exe" --version | tr -d '\r')
  [ "$got" = "holvik $version" ] || fail "holvik.exe --version printed '$got'"
fi
card=$out/card-$kind.img
firmware=$out/firmware-$kind.brn
rm -f "$card" "$firmware"
head -c 300000 /dev/urandom >"$firmware"
wine_card=$(win "Z:$card")
say "tavfs.exe: mkcard, install, check"
timeout 300 wine "$tavfs" mkcard "$wine_card" --size 64M --label TRYCARD
timeout 300 wine "$tavfs" install "$wine_card" "$(win "Z:$firmware")" --pause-ms 0
timeout 300 wine "$tavfs" check "$wine_card"
rm -f "$card" "$firmware"

# The window from its Start-menu entry: the target the shortcut records,
# started on a private X display, must show the window.
if [ $cli -eq 1 ]; then
  [ ! -e "$shortcut" ] || fail "the command-line setup made a Start-menu entry"
else
  [ -f "$shortcut" ] || fail "no Start-menu entry $shortcut"
  # A shell link's target is the local base path of its LinkInfo block,
  # after the header (76 bytes) and, when present, the item ID list.
  u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
  u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
  link_flags=$(u32 "$shortcut" 20)
  at=76
  (( link_flags & 1 )) && at=$((at + 2 + $(u16 "$shortcut" 76)))
  (( link_flags & 2 )) || fail "the Start-menu entry records no target path"
  target=$(tail -c +$((at + $(u32 "$shortcut" $((at + 16))) + 1)) "$shortcut" | tr '\0' '\n' | head -n 1)
  say "Start-menu entry: $target"
  [ "$target" = "$win_dir\\holvik.exe" ] || fail "the Start-menu entry starts '$target'"
  # The Wine started without a display is ended; the window's brings up one
  # on Xvfb's.
  "$source_dir/scripts/wine.sh" stop "$WINEPREFIX"
  xvfb-run -a -s "-screen 0 1024x600x24 -nolisten tcp" bash -c '
    wine "$1" >"$2" 2>&1 &
    # The first start on this display sets the desktop up; then the window.
    for _ in $(seq 1 60); do
      sleep 2
      if xwininfo -root -tree 2>/dev/null | grep -q "\"Holvik\""; then
        xwininfo -root -tree | grep "\"Holvik\"" | head -n 1
        wineserver -k || true
        exit 0
      fi
    done
    wineserver -k || true
    exit 1
  ' window "$target" "$out/window-$kind.log" || { cat "$out/window-$kind.log"; fail "no Holvik window within 2 minutes"; }
  "$source_dir/scripts/wine.sh" start "$WINEPREFIX"
fi

# The uninstaller copies itself out of the folder and returns at once; run
# from a copy with _?= naming the folder, it works in place and its exit
# code is its result, while the folder and uninstall.exe in it can go.
say "silent uninstall"
quiet=$(reg_value QuietUninstallString)
uninstaller=$(printf '%s' "$quiet" | sed -n 's/^"\(.*\)" \/S$/\1/p')
[ -f "$(winepath -u "$uninstaller")" ] || fail "no uninstaller at '$uninstaller'"
cp "$(winepath -u "$uninstaller")" "$out/uninstall-$kind.exe"
# _?= takes the rest of the command line unquoted, spaces and all, which
# Wine's own command line would quote: a batch file passes it as written.
printf '@"%s" /S _?=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$(win "Z:$out/uninstall-$kind.exe")" "$win_dir" \
  >"$out/uninstall-$kind.cmd"
timeout 300 wine cmd /c "$(win "Z:$out/uninstall-$kind.cmd")" || fail "the uninstaller ended with status $?"
rm -f "$out/uninstall-$kind.exe" "$out/uninstall-$kind.cmd"
if [ -e "$dir" ]; then
  find "$dir" | sed 's/^/  left: /'
  [ -z "$(ls -A "$dir")" ] || fail "the uninstaller left files in $dir"
fi
[ ! -e "$shortcut" ] || fail "the uninstaller left the Start-menu entry"
! wine reg query "$reg_key" >/dev/null 2>&1 || fail "the uninstaller left the Programs entry"
say "$kind setup: installed, used and uninstalled under Wine"
