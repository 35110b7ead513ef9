#!/usr/bin/env bash
# The checks of an unpacked package tree (dpkg -x of the .deb, or
# DESTDIR of cmake --install): the window from the tree on a private display,
# then the privileged path through the real pkexec and polkitd. Each prints
# what it checked; the exit status is 0 only when both passed.
# Usage: run_unpacked.sh ROOT   (as root: the second check makes namespaces)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }

status=0
echo "== 1. the window from the unpacked tree"
"$here/unpacked_window.sh" "$1" || status=1
echo "== 2. the window through pkexec, polkitd and the helper"
"$here/pkexec_e2e.sh" "$1" || status=1
[ "$status" -eq 0 ] && echo "== unpacked tree: both checks passed" || echo "== unpacked tree: FAILED" >&2
exit "$status"
