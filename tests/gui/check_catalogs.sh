#!/usr/bin/env bash
# The message catalogs are current and complete: po/fat32tav.pot holds
# exactly the texts the sources mark today, and po/de.po translates every one
# of them (msgcmp counts untranslated and fuzzy entries as missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$root/po/update_catalogs.sh" "$tmp/current.pot"
msgcmp --use-untranslated "$root/po/fat32tav.pot" "$tmp/current.pot"
msgcmp --use-untranslated "$tmp/current.pot" "$root/po/fat32tav.pot"
for po in "$root"/po/*.po; do
  msgcmp "$po" "$tmp/current.pot"
  msgfmt --check -o /dev/null "$po"
done
echo "catalogs current and complete"
