#!/usr/bin/env bash
# Remakes po/fat32tav.pot from the sources and merges it into every
# translation: the window's texts (_() and wxTRANSLATE() through the toolkit,
# translate() through installer/words/translate.h), the problems' sentences that
# the window, tavfs and the helper say (installer/words/card_problem.cpp) and the
# result-code names, which the installer looks up in the same catalog, and
# the refusal of a batch of too many cards (installer/cards/install_batch.cpp). Usage: po/update_catalogs.sh [OUTPUT_POT]
# With OUTPUT_POT the template is written there and no .po is touched (the
# catalog test compares it with the committed one).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-po/fat32tav.pot}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=wxTRANSLATE --keyword=translate --add-comments=TRANSLATORS \
  --package-name=holvik --msgid-bugs-address=holvik --sort-by-file --no-location \
  -o "$tmp/window.pot" gui/*.cpp installer/words/card_problem.cpp installer/cards/card_row.cpp installer/cards/install_batch.cpp tools/tavfs/*.cpp tools/helper/*.cpp
# The result-code names stand in one table, unmarked: every string of that
# file is a name.
xgettext --language=C++ --extract-all --no-location --package-name=holvik --msgid-bugs-address=holvik \
  -o "$tmp/results.pot" fs/fs_result.cpp
msgcat --use-first -o "$tmp/all.pot" "$tmp/window.pot" "$tmp/results.pot"
# A fixed header date keeps the template stable between runs.
sed -e 's/^"POT-Creation-Date: .*\\n"$/"POT-Creation-Date: 2020-11-06 00:00+0000\\n"/' \
    -e 's/^"Content-Type: text\/plain; charset=CHARSET\\n"$/"Content-Type: text\/plain; charset=UTF-8\\n"/' \
    "$tmp/all.pot" > "$out"

if [ $# -eq 0 ]; then
  for po in po/*.po; do
    [ -e "$po" ] || continue
    msgmerge --quiet --update --backup=none --no-location "$po" "$out"
  done
fi
