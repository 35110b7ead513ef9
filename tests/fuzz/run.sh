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
targets=(mount_read mount_write disk_listing entry_slots helper_requests check)

mkdir -p "$work/obj" "$work/bin"
flags=(-std=c++17 -g -O1 -Wall -Wextra -Werror -fno-omit-frame-pointer -I"$root" -I"$root/tests/fuzz")
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)

# The library and the pieces the targets reach: compiled once with the
# fuzzer's coverage, linked into every target.
# The Windows platform files stay out, as in the Linux build.
sources=("$root"/fs/*.cpp "$root"/fs/device/*.cpp "$root"/fs/volume/*.cpp "$root"/fs/files/*.cpp
         "$root"/installer/disks/disk_listing.cpp "$root"/installer/disks/disk_listing_linux.cpp
         "$root"/installer/disks/listing_text.cpp "$root"/installer/disks/drive_letters.cpp
         "$root"/installer/disks/drive_letters_linux.cpp
         "$root"/installer/helper/helper_server.cpp "$root"/installer/helper/helper_server_batch.cpp
         "$root"/installer/helper/helper_host_linux.cpp
         "$root"/installer/helper/helper_protocol.cpp "$root"/installer/helper/helper_image.cpp
         "$root"/installer/cards/install.cpp "$root"/installer/cards/uninstall.cpp "$root"/installer/cards/host_reader.cpp
         "$root"/installer/cards/firmware_identity.cpp "$root"/installer/cards/card_watch.cpp
         "$root"/installer/cards/install_stop.cpp "$root"/installer/cards/install_start.cpp
         "$root"/installer/cards/card_service.cpp
         "$root"/installer/cards/install_batch.cpp "$root"/installer/cards/shared_image.cpp
         "$root"/installer/cards/card_status.cpp "$root"/installer/cards/card_info.cpp "$root"/installer/disks/disk_probe.cpp
         "$root"/installer/words/diagnostics.cpp "$root"/installer/words/translate_linux.cpp
         "$root"/installer/words/card_problem.cpp "$root"/installer/words/card_problem_linux.cpp
         "$root"/tools/check/volume_checker.cpp "$root"/tools/check/check_device.cpp
         "$root"/tools/check/fat_table.cpp "$root"/tools/check/directory_window.cpp
         "$root"/tools/check/check_memory.cpp "$root"/tests/fuzz/fuzz_image.cpp)
parallel=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
# Compiles one source unless its object is newer than it and every header.
compile_one() {
  local src=$1 obj=$2
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/fs" "$root/installer" "$root/tests/fuzz" -name '*.h' -newer "$obj" -print -quit)" ]; then
    rm -f "$obj" # a failed compile leaves none behind to be linked
    "$cxx" "${flags[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
}
# As many compiles and runs at a time as there are cores.
wait_for_slot() {
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
}
objects=()
for src in "${sources[@]}"; do
  [[ $src == *_win32.cpp ]] && continue
  obj="$work/obj/$(echo "${src#$root/}" | tr / _).o"
  wait_for_slot
  compile_one "$src" "$obj" &
  objects+=("$obj")
done
wait
for obj in "${objects[@]}"; do
  [ -e "$obj" ] || { echo "fuzz: $obj was not built" >&2; exit 1; }
done

rm -f "$work"/bin/*
"$cxx" "${flags[@]}" "${sanitize[@]}" "$root/tests/fuzz/make_seeds.cpp" "${objects[@]}" -pthread \
  -o "$work/bin/make_seeds" &
for t in "${targets[@]}"; do
  wait_for_slot
  "$cxx" "${flags[@]}" "${sanitize[@]}" -fsanitize=fuzzer "$root/tests/fuzz/${t}_fuzz.cpp" "${objects[@]}" -pthread \
    -o "$work/bin/${t}_fuzz" &
done
wait
for t in make_seeds "${targets[@]/%/_fuzz}"; do
  [ -x "$work/bin/$t" ] || { echo "fuzz: $t was not built" >&2; exit 1; }
done

rm -rf "$work/seeds" "$work/corpus"
"$work/bin/make_seeds" "$work/seeds"
# The checker's seeds also hold plain FAT32 as mkfs.fat lays it out, at the
# sector sizes the checker reads, when mkfs.fat is there.
mkfs_fat=$(command -v mkfs.fat || echo /sbin/mkfs.fat)
if [ -x "$mkfs_fat" ]; then
  for sector in 512 4096; do
    img="$work/seeds/mkfs-$sector.img"
    truncate -s 1M "$img"
    if "$mkfs_fat" -F 32 -S "$sector" -s 1 -f 2 -n MKFS "$img" >/dev/null 2>&1; then
      head -c 65536 "$img" >"$work/seeds/check/mkfs_fat32_$sector"
    fi
    rm -f "$img"
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The targets run side by side, each for the whole time it is given.
run_target() {
  local t=$1
  mkdir -p "$work/corpus/$t" "$work/findings/$t"
  local rc=0
  # The checker states its memory bound; the sanitizers' own lies on top.
  local rss=2048
  [ "$t" = check ] && rss=1024
  "$work/bin/${t}_fuzz" "$work/corpus/$t" "$work/seeds/$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb="$rss" -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/findings/$t/" \
    >"$work/$t.log" 2>&1 || rc=$?
  echo $rc >"$work/$t.status"
}
for t in "${targets[@]}"; do
  wait_for_slot
  echo "== fuzz $t (${seconds}s)"
  rm -f "$work/$t.status"
  run_target "$t" &
done
wait
status=0
for t in "${targets[@]}"; do
  log="$work/$t.log"
  if [ "$(cat "$work/$t.status" 2>/dev/null)" = 0 ]; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/$t: /"
  else
    tail -n 60 "$log"
    echo "fuzz $t: FAILED; the input is in $work/findings/$t/" >&2
    status=1
  fi
done
exit $status
