#!/usr/bin/env bash
# Runs the GUI test program on a private X display that xvfb-run starts and
# ends: once in English, then the German tests with LANGUAGE=de.
# Usage: run_under_xvfb.sh TEST_PROGRAM [gtest arguments]
set -euo pipefail
program=$1; shift

export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# GTK, fontconfig and GLib keep allocations until the process ends, which
# LeakSanitizer reports as leaks that are not ours: leak detection is off for
# this program only; every other sanitizer check stays on.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
fi

xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
  set -e
  program=$1; shift
  "$program" --gtest_filter="-German*" "$@"
  LANGUAGE=de "$program" --gtest_filter="German*" "$@"
' run_under_xvfb "$program" "$@"
