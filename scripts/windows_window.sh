#!/usr/bin/env bash
# Builds the window for Windows and tries it under Wine:
#  1. wxWidgets 3.2 for mingw-w64, from Debian's own source package, static,
#     built once into a cache outside the tree (about 15 minutes on two cores);
#  2. holvik.exe and tavfs.exe cross-built against it;
#  3. a zip with the executables, the message catalogs and a short readme;
#  4. the setup program (NSIS), tried under Wine by scripts/windows_installer.sh:
#     silent install, tavfs.exe and the window from the installed folder,
#     silent uninstall;
#  5. holvik.exe started under Wine on a private X display with a demo card,
#     and a screenshot of it beside the zip (in English, then in German).
# Not part of the test command. Usage: scripts/windows_window.sh [--wx-only]
# Environment: HOLVIK_WX_CACHE (wxWidgets prefix), HOLVIK_WINDOW_OUT (where
# the build, the zip and the screenshots go).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
wx_cache=${HOLVIK_WX_CACHE:-/var/cache/holvik/wx-mingw}
out=${HOLVIK_WINDOW_OUT:-/tmp/holvik-windows-window}
host=x86_64-w64-mingw32
wx_only=0
[ "${1:-}" = "--wx-only" ] && wx_only=1

say() { printf '== %s\n' "$*"; }

# --- Packages ----------------------------------------------------------------
packages=(cmake make g++ gettext zip unzip xvfb xauth imagemagick wine wine64
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
          dpkg-dev x11-utils locales nsis)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- wxWidgets for mingw, once per machine -----------------------------------
wx_config=$wx_cache/bin/wx-config
if [ ! -x "$wx_config" ]; then
  # The source package needs a deb-src line for the release this machine runs.
  if ! grep -rqs '^[^#]*deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    . /etc/os-release
    say "adding a deb-src line for $VERSION_CODENAME"
    # deb822 form, with the keyring the binary sources use (apt refuses two
    # different Signed-By values for one source).
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$VERSION_CODENAME" > /etc/apt/sources.list.d/holvik-wx-source.sources
    apt-get update -qq
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/holvik-wx.XXXXXX")
  chmod 755 "$work" # apt fetches the source as its own user
  say "building wxWidgets for $host in $work (about 15 minutes)"
  (cd "$work" && apt-get source -qq wxwidgets3.2 >/dev/null)
  src=$(find "$work" -maxdepth 1 -type d -name 'wxwidgets3.2-*' | head -1)
  mkdir -p "$work/build"
  # Debian's source leaves out the bundled image and XML libraries: the
  # window needs none of them. zlib comes from libz-mingw-w64-dev.
  (cd "$work/build" && "$src/configure" --host=$host --prefix="$wx_cache" \
      --with-msw --enable-unicode --disable-shared --disable-debug_flag \
      --without-libpng --without-libjpeg --without-libtiff --without-expat \
      --without-liblzma --without-opengl --with-zlib=sys --with-regex=builtin \
      --disable-svg --disable-webview --disable-mediactrl --disable-stc \
      --disable-richtext --disable-xrc --disable-html --disable-propgrid \
      --disable-ribbon --disable-aui \
      >"$work/configure.log" 2>&1) || { tail -30 "$work/configure.log"; exit 1; }
  (cd "$work/build" && make -j"$(nproc)" >"$work/make.log" 2>&1) || { tail -40 "$work/make.log"; exit 1; }
  mkdir -p "$wx_cache"
  (cd "$work/build" && make install >"$work/install.log" 2>&1) || { tail -30 "$work/install.log"; exit 1; }
  rm -rf "$work"
fi
say "wxWidgets for $host: $("$wx_config" --version) in $wx_cache"
[ $wx_only -eq 1 ] && exit 0

# --- holvik.exe and tavfs.exe ------------------------------------------------
build=$out/build
mkdir -p "$out"
say "building holvik.exe and tavfs.exe in $build"
# FindwxWidgets runs the cache's wx-config (a shell script) on the host; it
# describes the static MSW libraries the cross compiler links. It then looks
# each -l library up, and the toolchain finds libraries only under its root
# paths: the cache becomes one of them.
cat >"$out/toolchain.cmake" <<TOOLCHAIN
include("$source_dir/cmake/mingw-w64.cmake")
list(APPEND CMAKE_FIND_ROOT_PATH "$wx_cache")
TOOLCHAIN
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHOLVIK_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$out/toolchain.cmake" \
  -DwxWidgets_CONFIG_EXECUTABLE="$wx_config" -DwxWidgets_CONFIG_OPTIONS="--static=yes" \
  >"$out/configure.log" 2>&1 || { tail -30 "$out/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target holvik tavfs holvik_catalogs \
  >"$out/build.log" 2>&1 || { grep -E "error|Error" "$out/build.log" | head -30; tail -5 "$out/build.log"; exit 1; }

# --- The zip -----------------------------------------------------------------
stage=$out/holvik-windows
rm -rf "$stage" "$out/holvik-windows.zip"
mkdir -p "$stage"
cp "$build/gui/holvik.exe" "$build/tools/tavfs.exe" "$stage/"
(cd "$build/gui" && find locale -name '*.mo' -exec cp --parents {} "$stage/" \;)
cat >"$stage/README.txt" <<'README'
Holvik - FAT32-TAV firmware installer for Windows 10 and later (64-bit)

holvik.exe   the installer window. It asks for administrator rights when it
             starts (every card command opens the whole card); start it with
             --no-uac-request to run without asking. --image PATH lists a
             card image file beside the machine's disks.
tavfs.exe    the same card operations, and the file system's own, from a
             command prompt: "tavfs.exe help" lists them.
locale\      the message catalogs; the window follows the user's language
             (German is included).

Both programs are self-contained: copy the folder anywhere and run.
README
# Windows readers expect CRLF line ends.
sed -i 's/$/\r/' "$stage/README.txt"
(cd "$out" && zip -qr holvik-windows.zip holvik-windows)
say "zip: $out/holvik-windows.zip"
unzip -l "$out/holvik-windows.zip"

# --- The setup program -------------------------------------------------------
say "making the setup program and trying it under Wine"
"$source_dir/scripts/windows_installer.sh" "$build" "$out"

# --- The window under Wine ---------------------------------------------------
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$out/wineprefix}
card=$out/democard.img
firmware=$out/demo.brn
rm -f "$card" "$firmware"
# The Windows tavfs makes the card, so the window's first listing reads a
# card made by the Windows build.
wineboot -i >/dev/null 2>&1 || true
wine_card="Z:${card//\//\\}"
head -c 4096 /dev/urandom >"$firmware"
{ wine "$stage/tavfs.exe" mkcard "$wine_card" --size 64M --label DEMOCARD &&
  wine "$stage/tavfs.exe" install "$wine_card" "Z:${firmware//\//\\}" --pause-ms 0 &&
  wine "$stage/tavfs.exe" status "$wine_card"; } >"$out/card.log" 2>&1 || { cat "$out/card.log"; exit 1; }
cat "$out/card.log"
# The Wine started for the card has no display; ended here, the window's
# start brings up one that draws on Xvfb's.
wineserver -k 2>/dev/null || true

screenshot() { # LANGUAGE-or-empty OUTPUT.png
  local language=$1 png=$2
  xvfb-run -a -s "-screen 0 1024x600x24 -nolisten tcp" bash -c '
    language=$1 png=$2 exe=$3 card=$4
    if [ -n "$language" ]; then export LANG=$language.UTF-8 LC_ALL=$language.UTF-8 LANGUAGE=${language%%_*}; fi
    wine "$exe" --image "$card" >"$png.log" 2>&1 &
    # The first start under Wine sets the prefix up; wait for the window.
    for _ in $(seq 1 60); do
      sleep 2
      if xwininfo -root -tree 2>/dev/null | grep -q "\"Holvik\""; then break; fi
    done
    sleep 3
    import -window root "$png"
    wineserver -k || true
  ' screenshot "$language" "$png" "$stage/holvik.exe" "$wine_card"
}
# Wine takes the user's Windows locale from the Linux one, which must exist.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
say "starting holvik.exe under Wine for screenshots"
screenshot "" "$out/holvik-windows.png"
screenshot de_DE "$out/holvik-windows-de.png"

say "done"
printf '  wxWidgets:   %s\n  build:       %s\n  zip:         %s\n  setup:       %s\n  screenshots: %s %s\n' \
  "$wx_cache" "$build" "$out/holvik-windows.zip" "$(ls "$out"/holvik-*-setup.exe)" \
  "$out/holvik-windows.png" "$out/holvik-windows-de.png"
