#!/usr/bin/env bash
# Runs the GUI test program on a private X display that xvfb-run starts and
# ends: the English tests, or with --german the German tests under
# LANGUAGE=de. GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, when set, choose
# one share of them, so that shares run side by side on displays of their
# own (the tests mostly wait for the window and the card).
# Usage: run_under_xvfb.sh [--german] TEST_PROGRAM [gtest arguments]
set -euo pipefail
language=en
if [ "${1:-}" = "--german" ]; then
  language=de; shift
fi
program=$1; shift

export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# GTK, fontconfig and GLib keep allocations until the process ends, which
# LeakSanitizer reports as leaks that are not ours: leak detection is off for
# this program only; every other sanitizer check stays on.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
fi

if [ "$language" = de ]; then
  export LANGUAGE=de
  filter="German*"
else
  filter="-German*"
fi
# Shares started together each look for a free display from a number of
# their own, so that two do not take the same one.
first_display=$((100 + 10 * ${GTEST_SHARD_INDEX:-0}))
[ "$language" = de ] && first_display=$((first_display + 5))
exec xvfb-run -a -n "$first_display" -s "-screen 0 1280x1024x24 -nolisten tcp" "$program" --gtest_filter="$filter" "$@"
