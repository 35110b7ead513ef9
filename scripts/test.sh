#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build, and one under AddressSanitizer + UndefinedBehaviorSanitizer, where
# any sanitizer report fails the run; then the Windows build (mingw-w64) and
# its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh test

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir/tests" --output-on-failure -j "$jobs"
}

echo "== normal build"
run_suite build
echo "== sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build-asan -DHOLVIK_SANITIZE=ON

# ---------------------------------------------------------------------------
# Windows: the library, the installer, tavfs.exe and the test programs that
# need no display, cross-built and run under Wine; cards made by either
# build are checked by the other.
echo "== Windows build under Wine"
unset ASAN_OPTIONS UBSAN_OPTIONS
cmake -S "$root" -B build-win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVIK_LINUX_TAVFS="$root/build/tools/tavfs" >/dev/null
cmake --build build-win -j "$jobs"
wine_prefix="$root/build-win/wine"
scripts/wine.sh start "$wine_prefix"
trap 'scripts/wine.sh stop "$wine_prefix"' EXIT
WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  ctest --test-dir build-win/tests --output-on-failure -j "$jobs"
scripts/wine.sh stop "$wine_prefix"
trap - EXIT

# ---------------------------------------------------------------------------
# Fuzzing: the libFuzzer targets of tests/fuzz, built with clang++ apart from
# the two builds above, each run for a bounded time (about a minute).
echo "== fuzz targets"
tests/fuzz/run.sh "${FUZZ_SECONDS:-60}"
