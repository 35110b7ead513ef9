#!/usr/bin/env bash
# Installs the package with apt as a person would (apt install ./holvik.deb),
# on a copy-on-write layer over this machine's own root inside a private
# mount namespace, so the machine itself is not changed: apt resolves the
# dependencies, the programs run from /usr/bin, the menu entry's command
# and icon are found, and a purge leaves none of the package's files.
# Usage: packaging/tests/apt_install.sh DEB   (as root)
set -euo pipefail
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: packaging/tests/apt_install.sh DEB" >&2; exit 2; }
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ "$(id -u)" -eq 0 ] || { echo "apt_install.sh: needs root for its private mount namespace" >&2; exit 1; }

if [ -z "${HOLVIK_APT_LAYER:-}" ]; then
  # The namespace's mounts end with it; the empty folder is removed here.
  layer=$(mktemp -d /tmp/holvik-apt.XXXXXX)
  status=0
  HOLVIK_APT_LAYER=$layer unshare --mount --propagation private "$0" "$deb" || status=$?
  rmdir "$layer"
  exit $status
fi

layer=$HOLVIK_APT_LAYER
mount -t tmpfs holvik-apt "$layer"
mkdir -p "$layer/upper" "$layer/work" "$layer/root"
mount -t overlay holvik-apt -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"
mount --bind /proc "$layer/root/proc"
mount --rbind /dev "$layer/root/dev"
mount --bind /sys "$layer/root/sys"
mount -t tmpfs holvik-apt-tmp "$layer/root/tmp"
cp "$deb" "$layer/root/tmp/"

chroot "$layer/root" /bin/bash -s "$(basename "$deb")" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /tmp
apt-get install -y -q "./$1" >apt-install.log 2>&1 || { tail -20 apt-install.log; exit 1; }
echo "  apt installed $1: $(dpkg-query -W -f='${Package} ${Version}, ${Installed-Size} KiB' holvik)"
version=$(dpkg-query -W -f='${Version}' holvik)
[ "$(holvik --version)" = "holvik $version" ] || { echo "holvik --version: $(holvik --version)"; exit 1; }
[ "$(tavfs --version)" = "tavfs $version" ] || { echo "tavfs --version: $(tavfs --version)"; exit 1; }
echo "  holvik --version and tavfs --version say $version"
entry=/usr/share/applications/org.holvik.Holvik.desktop
command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
command -v "$command" >/dev/null || { echo "the menu entry's command $command is not on PATH"; exit 1; }
ls /usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null || { echo "the menu entry's icon $icon is missing"; exit 1; }
# Where the theme has a cache, the package's trigger must have put the
# icon in it, or desktops that trust the cache would not show it.
if [ -f /usr/share/icons/hicolor/icon-theme.cache ]; then
  grep -q "$icon" /usr/share/icons/hicolor/icon-theme.cache || { echo "the icon cache lacks $icon"; exit 1; }
fi
echo "  menu entry: runs $command, icon $icon found in hicolor"
[ -x /usr/libexec/holvik/holvik-helper ] || { echo "no helper in /usr/libexec/holvik"; exit 1; }
files=$(dpkg -L holvik | while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done)
apt-get purge -y -q holvik >apt-purge.log 2>&1 || { tail -20 apt-purge.log; exit 1; }
left=$(for f in $files; do if [ -e "$f" ]; then echo "$f"; fi; done)
[ -z "$left" ] || { echo "left after purge: $left"; exit 1; }
echo "  purged: none of its $(echo "$files" | wc -l) files is left"
INSIDE
