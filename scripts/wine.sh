#!/usr/bin/env bash
# The Wine the Windows tests run under: a prefix of their own, started once
# before ctest, detached from its pipes (a wineserver that inherits ctest's
# output keeps ctest waiting for it), and stopped afterwards.
# Usage: scripts/wine.sh start|stop PREFIX
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
# No Mono or Gecko installer: nothing here needs them, and their prompts
# would wait for a user.
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    setsid wineserver -p < /dev/null > /dev/null 2>&1 &
    # wineboot returns once the prefix is ready; its children stay with the
    # persistent wineserver.
    setsid wineboot -i < /dev/null > "$WINEPREFIX/wineboot.log" 2>&1
    ;;
  stop)
    wineserver -k 2> /dev/null || true
    ;;
  *) echo "wine.sh: unknown action '$action'" >&2; exit 2 ;;
esac
