#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build, and one under AddressSanitizer + UndefinedBehaviorSanitizer, where
# any sanitizer report fails the run; then the Debian package and its
# checks; then the Windows build (mingw-w64), its tests under Wine and its
# command-line setup program tried there; then the fuzz targets. At the end
# it prints how long each stage took.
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

stage_names=()
stage_seconds=()
print_stages() {
  [ ${#stage_names[@]} -eq 0 ] && return
  echo "== stage times (seconds)"
  local i total=0
  for i in "${!stage_names[@]}"; do
    printf '%-34s %6d\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
    total=$((total + stage_seconds[i]))
  done
  printf '%-34s %6d\n' "total" "$total"
}
# Runs a command as one named stage and keeps its time; a failing stage
# ends the run (with the table so far).
stage() {
  local name=$1; shift
  local start=$SECONDS
  echo "== $name"
  if ! "$@"; then
    stage_names+=("$name (FAILED)"); stage_seconds+=($((SECONDS - start)))
    print_stages
    exit 1
  fi
  stage_names+=("$name"); stage_seconds+=($((SECONDS - start)))
}

stage "packages" scripts/deps.sh test

configure_and_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_ctest() {
  ctest --test-dir "$1/tests" --output-on-failure -j "$jobs"
}

stage "normal build: compile" configure_and_build build
stage "normal build: tests" run_ctest build
if $quick; then
  print_stages
  exit 0
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The benchmarks are compiled by the normal build; none runs here.
stage "sanitizer build: compile" configure_and_build build-asan -DHOLVIK_SANITIZE=ON -DHOLVIK_BENCH=OFF
# The sanitizer build's images live in memory: its cases are the normal
# build's, which already runs them on the disk with direct I/O, and its
# flushes and direct transfers would otherwise wait on the disk for half of
# its time.
sanitizer_tests() {
  local images status=0
  images=$(mktemp -d /dev/shm/holvik-tests.XXXXXX 2>/dev/null) || images=""
  TMPDIR=${images:-${TMPDIR:-/tmp}} run_ctest build-asan || status=1
  [ -n "$images" ] && rm -rf "$images"
  return $status
}
stage "sanitizer build: tests" sanitizer_tests
unset ASAN_OPTIONS UBSAN_OPTIONS

# The Debian package, built with Debian's tools, linted, installed on a
# private layer and run from its unpacked files.
stage "Debian package" scripts/package_deb.sh

# ---------------------------------------------------------------------------
# Windows: the library, the installer, tavfs.exe and the test programs that
# need no display, cross-built and run under Wine; cards made by either
# build are checked by the other.
stage "Windows build: compile" configure_and_build build-win \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DHOLVIK_LINUX_TAVFS="$root/build/tools/tavfs"
wine_prefix="$root/build-win/wine"
windows_tests() {
  scripts/wine.sh start "$wine_prefix"
  local status=0
  WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" run_ctest build-win || status=1
  scripts/wine.sh stop "$wine_prefix"
  return $status
}
trap 'scripts/wine.sh stop "$wine_prefix" 2>/dev/null || true' EXIT
stage "Windows build: tests under Wine" windows_tests
trap - EXIT
# The command-line tool's setup program (NSIS), installed, used and
# uninstalled under Wine in a prefix of its own.
stage "Windows build: CLI setup under Wine" scripts/windows_installer.sh --cli build-win build-win/setup

# ---------------------------------------------------------------------------
# Fuzzing: the libFuzzer targets of tests/fuzz, built with clang++ apart from
# the builds above, each run for a bounded time (about a minute).
stage "fuzz targets" tests/fuzz/run.sh "${FUZZ_SECONDS:-60}"
print_stages
