#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build, and one under AddressSanitizer + UndefinedBehaviorSanitizer, where
# any sanitizer report fails the run; the Windows build (mingw-w64), its
# tests under Wine and its command-line setup program tried there; the fuzz
# targets; and the Debian package and its checks. Stages that leave a core
# idle run beside others (the plan is below). At the end it prints when
# each stage started and how long it took.
#
# Usage: scripts/test.sh           everything (what CI runs)
#        scripts/test.sh --quick   the normal build and its tests only: the
#                                  inner loop after a change
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

stages=$(mktemp -d "${TMPDIR:-/tmp}/holvik-stages.XXXXXX")
run_start=$SECONDS
# One line per stage: its name, when it started (seconds into the run), how
# long it took and how it ended.
print_stages() {
  echo "== stage times (seconds; stages of the two lanes overlap; CPU: user and system seconds of the stage's processes)"
  printf '%-40s %6s %8s %8s\n' "stage" "start" "seconds" "CPU s"
  sort -s -t $'\t' -k2,2n "$stages/table" 2>/dev/null |
    while IFS=$'\t' read -r name start seconds status cpu; do
      [ "$status" = ok ] || name="$name ($status)"
      printf '%-40s %6d %8d %8d\n' "$name" "$start" "$seconds" "${cpu:-0}"
    done
  printf '%-40s %6s %8d %8d\n' "total (wall; CPU)" "" $((SECONDS - run_start)) \
    "$(awk -F '\t' '{ t += $5 } END { print t + 0 }' "$stages/table" 2>/dev/null)"
}
# Runs a command as one named stage and keeps its time. A failing stage
# marks the run failed; a lane starts no stage after a failure anywhere.
stage() {
  local name=$1; shift
  if [ -e "$stages/failed" ]; then
    printf '%s\t%d\t0\tnot run\t0\n' "$name" $((SECONDS - run_start)) >>"$stages/table"
    return 1
  fi
  local start=$SECONDS status=ok cpu_before cpu_after
  children_cpu cpu_before
  echo "== $name"
  "$@" || { status=FAILED; touch "$stages/failed"; }
  children_cpu cpu_after
  printf '%s\t%d\t%d\t%s\t%d\n' "$name" $((start - run_start)) $((SECONDS - start)) "$status" \
    $((cpu_after - cpu_before)) >>"$stages/table"
  [ "$status" = ok ]
}
# CPU seconds (user and system) of this shell's finished children, into
# the variable named: a stage's share of the cores, however it overlapped
# with others. (times runs in this shell; a command substitution would
# count its own subshell.)
children_cpu() {
  local file="$stages/times.$BASHPID"
  times >"$file"
  printf -v "$1" '%d' "$(tail -n 1 "$file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } print int(t) }')"
}
finish() {
  print_stages
  local failed=0
  [ -e "$stages/failed" ] && failed=1
  rm -rf "$stages"
  exit $failed
}

stage "packages" scripts/deps.sh test || finish

. scripts/configure.sh
configure_and_build() {
  local dir=$1; shift
  holvik_configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}
run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir/tests" --output-on-failure -j "$jobs" "$@"
}

stage "normal build: compile" configure_and_build build || finish
if $quick; then
  stage "normal build: tests" run_ctest build || true
  finish
fi

# The sanitizer build's images live in memory: its cases are the normal
# build's, which already runs them on the disk with direct I/O, and its
# flushes and direct transfers would otherwise wait on the disk for half of
# its time.
sanitizer_tests() {
  local images status=0
  images=$(mktemp -d /dev/shm/holvik-tests.XXXXXX 2>/dev/null) || images=""
  TMPDIR=${images:-${TMPDIR:-/tmp}} \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest build-asan || status=1
  [ -n "$images" ] && rm -rf "$images"
  return $status
}

# Windows: the library, the installer, tavfs.exe and the test programs that
# need no display, cross-built and run under Wine; cards made by either
# build are checked by the other.
wine_prefix="$root/build-win/wine"
windows_tests() {
  scripts/wine.sh start "$wine_prefix"
  local status=0
  WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" run_ctest build-win || status=1
  scripts/wine.sh stop "$wine_prefix"
  return $status
}
trap 'scripts/wine.sh stop "$wine_prefix" 2>/dev/null || true' EXIT
# Fuzzing: the libFuzzer targets of tests/fuzz, built with clang++ apart from
# the builds above, all at once, each for its whole time (a minute). Each
# run is bounded by the clock, so beside the Wine tests, which wait on
# Wine's server for most of theirs, it costs the run no time.
fuzz_targets() { FUZZ_JOBS=8 tests/fuzz/run.sh "${FUZZ_SECONDS:-60}"; }

# From here two lanes share the cores. The normal build's tests wait on the
# disk for about half their time, which the sanitizer build's compile fills;
# its tests, which keep both cores busy, then run beside the Windows build,
# the Debian package and the fuzz targets.
#
#   lane 1: normal tests -> sanitizer tests (once its build is there)
#   lane 2: sanitizer compile -> Windows compile -> Wine tests + fuzz
#           targets -> CLI setup under Wine -> Debian package
lane1() {
  stage "normal build: tests" run_ctest build
  # Until the sanitizer build is there, or lane 2 failed or is gone.
  while [ ! -e "$stages/sanitizer-built" ] && [ ! -e "$stages/failed" ]; do
    kill -0 "$lane2_pid" 2>/dev/null || { touch "$stages/failed"; break; }
    sleep 2
  done
  stage "sanitizer build: tests" sanitizer_tests
}
lane2() {
  # The benchmarks are compiled by the normal build; none runs here.
  stage "sanitizer build: compile" configure_and_build build-asan -DHOLVIK_SANITIZE=ON -DHOLVIK_BENCH=OFF || return 1
  touch "$stages/sanitizer-built"
  stage "Windows build: compile" configure_and_build build-win \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DHOLVIK_LINUX_TAVFS="$root/build/tools/tavfs" || return 1
  stage "fuzz targets" fuzz_targets &
  local fuzz=$!
  stage "Windows build: tests under Wine" windows_tests
  wait $fuzz
  # The command-line tool's setup program (NSIS), installed, used and
  # uninstalled under Wine in a prefix of its own.
  stage "Windows build: CLI setup under Wine" scripts/windows_installer.sh --cli build-win build-win/setup || return 1
  # The Debian package, built with Debian's tools, linted, installed on a
  # private layer and run from its unpacked files.
  stage "Debian package" scripts/package_deb.sh
}
# Each lane in a shell of its own, so that its stages' CPU seconds are its
# own processes' (this shell would count a lane's whole time at its end).
lane2 &
lane2_pid=$!
lane1 &
lane1_pid=$!
wait $lane1_pid || true
wait $lane2_pid || true
trap - EXIT
finish
