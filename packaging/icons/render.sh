#!/bin/sh
# Renders the icon's PNG sizes for the hicolor theme from the SVG beside
# this script, and the Windows installer's .ico from four of them. Needs
# rsvg-convert (Debian: librsvg2-bin) and ImageMagick's convert.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for size in 16 32 48 64 128 256; do
    out="$here/hicolor/${size}x${size}/apps"
    mkdir -p "$out"
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$out/org.holvik.Holvik.png" "$here/org.holvik.Holvik.svg"
done
# The sizes Windows shows: lists, the Start menu, Explorer's large views.
set --
for size in 16 32 48 256; do
    set -- "$@" "$here/hicolor/${size}x${size}/apps/org.holvik.Holvik.png"
done
convert "$@" "$here/../windows/holvik.ico"
