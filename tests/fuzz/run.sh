#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (the library sources compiled
# straight in, so the CMake builds stay as they are), seeds their corpora
# from images the library makes, and runs each for a bounded time. Any
# crash, leak, timeout or sanitizer report fails the run.
# Usage: tests/fuzz/run.sh [seconds per target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${1:-${FUZZ_SECONDS:-60}}
work=${FUZZ_WORK:-/tmp/holvik-fuzz}
cxx=${FUZZ_CXX:-clang++}
targets=(mount_read mount_write disk_listing entry_slots helper_requests)

mkdir -p "$work/obj" "$work/bin"
flags=(-std=c++17 -g -O1 -Wall -Wextra -Werror -fno-omit-frame-pointer -I"$root" -I"$root/tests/fuzz")
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)

# The library and the pieces the targets reach: compiled once with the
# fuzzer's coverage, linked into every target.
# The Windows platform files stay out, as in the Linux build.
sources=("$root"/fs/*.cpp "$root"/fs/device/*.cpp "$root"/fs/volume/*.cpp "$root"/fs/files/*.cpp
         "$root"/installer/disk_listing.cpp "$root"/installer/disk_listing_linux.cpp
         "$root"/installer/listing_text.cpp "$root"/installer/drive_letters.cpp
         "$root"/installer/drive_letters_linux.cpp
         "$root"/installer/helper_server.cpp "$root"/installer/helper_host_linux.cpp
         "$root"/installer/helper_protocol.cpp "$root"/installer/helper_image.cpp
         "$root"/installer/install.cpp "$root"/installer/uninstall.cpp "$root"/installer/host_reader.cpp
         "$root"/installer/card_status.cpp "$root"/installer/card_info.cpp "$root"/installer/disk_probe.cpp
         "$root"/installer/diagnostics.cpp "$root"/installer/translate_linux.cpp
         "$root"/tools/check/volume_checker.cpp "$root"/tests/fuzz/fuzz_image.cpp)
objects=()
for src in "${sources[@]}"; do
  [[ $src == *_win32.cpp ]] && continue
  obj="$work/obj/$(echo "${src#$root/}" | tr / _).o"
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/fs" "$root/installer" "$root/tests/fuzz" -name '*.h' -newer "$obj" -print -quit)" ]; then
    "$cxx" "${flags[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objects+=("$obj")
done

"$cxx" "${flags[@]}" "${sanitize[@]}" "$root/tests/fuzz/make_seeds.cpp" "${objects[@]}" -pthread \
  -o "$work/bin/make_seeds"
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" "${sanitize[@]}" -fsanitize=fuzzer "$root/tests/fuzz/${t}_fuzz.cpp" "${objects[@]}" -pthread \
    -o "$work/bin/${t}_fuzz"
done

rm -rf "$work/seeds" "$work/corpus"
"$work/bin/make_seeds" "$work/seeds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus/$t" "$work/findings/$t"
  echo "== fuzz $t (${seconds}s)"
  log="$work/$t.log"
  if "$work/bin/${t}_fuzz" "$work/corpus/$t" "$work/seeds/$t" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/findings/$t/" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/$t: /"
  else
    tail -n 60 "$log"
    echo "fuzz $t: FAILED; the input is in $work/findings/$t/" >&2
    status=1
  fi
done
exit $status
