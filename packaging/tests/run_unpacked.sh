#!/usr/bin/env bash
# The checks of an unpacked package tree (dpkg -x of the .deb, or
# DESTDIR of cmake --install): tavfs from the tree, the window from the tree
# on a private display, then the privileged path through the real pkexec and
# polkitd. Each prints what it checked; the exit status is 0 only when all
# passed.
# Usage: run_unpacked.sh ROOT   (as root: the second check makes namespaces)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }

status=0
echo "== 1. tavfs from the unpacked tree"
"$here/unpacked_tavfs.sh" "$1" || status=1
echo "== 2. the window from the unpacked tree"
"$here/unpacked_window.sh" "$1" || status=1
echo "== 3. the window through pkexec, polkitd and the helper"
"$here/pkexec_e2e.sh" "$1" || status=1
[ "$status" -eq 0 ] && echo "== unpacked tree: all checks passed" || echo "== unpacked tree: FAILED" >&2
exit "$status"
