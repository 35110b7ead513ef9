#!/usr/bin/env bash
# The manual page and the bash completion keep up with tavfs: every command
# that `tavfs --help` lists, and every option its `tavfs COMMAND --help`
# lists, is described in tavfs(1) and offered by the completion.
# Usage: tavfs_docs.sh TAVFS MANPAGE COMPLETION
set -euo pipefail
tavfs=$1 page=$2 completion=$3
missing=0
# groff escapes the hyphens of option names.
in_page() { grep -qF -- "$(printf '%s' "$1" | sed 's/-/\\-/g')" "$page"; }
commands=$("$tavfs" --help | awk 'NR > 1 { print $1 }')
[ -n "$commands" ] || { echo "tavfs --help lists no command"; exit 1; }
for command in $commands; do
  grep -qE "^\.BI? \"?$command( |\"|$)" "$page" || { echo "tavfs(1) has no entry for the command $command"; missing=1; }
  grep -qE "(^|[ |(])$command([ |)]|$)" "$completion" || { echo "the completion does not offer $command"; missing=1; }
  options=$("$tavfs" "$command" --help | grep -oE -- '(^|[ [])--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u || true)
  for option in $options; do
    [ "$option" = --help ] && continue
    in_page "$option" || { echo "tavfs(1) does not describe $command $option"; missing=1; }
    # The completion's line for this command.
    line=$(grep -E "^ *([a-z]+ \| )*$command( \| [a-z]+)*\) echo" "$completion" || true)
    case "$line" in
      *"$option "* | *"$option\""*) ;;
      *) echo "the completion does not offer $command $option"; missing=1 ;;
    esac
  done
done
exit $missing
