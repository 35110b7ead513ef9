#!/usr/bin/env bash
# Builds file_write_bench in Release and runs it beside dd in the same run:
# the same bytes, to the same image file on the same host file system, with
# the same caching (direct I/O when the library uses it) and a block size of
# one group. dd writes and reads the very range of the image that holds the
# benchmark's file, which the benchmark reports.
#
# Geometries: the default (512-byte clusters, 8 per group: 4 KiB groups) and
# 32 KiB groups (64 sectors per cluster, one cluster per group).
# RUNS (default 5) runs each; the median time of each column is compared.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
runs=${RUNS:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHOLVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target file_write_bench >/dev/null

# tmpfs refuses direct I/O: keep the image on a disk file system.
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/holvik-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
img=$work/card.img

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
dd_seconds() { sed -n 's/.* copied, \([0-9.e+-]*\) s,.*/\1/p'; }

printf '%-22s %10s %10s %10s %10s %8s\n' geometry lib_s lib_MB/s dd_s dd_MB/s ratio
for geometry in "1 8 4KiB-groups" "64 1 32KiB-groups"; do
    set -- $geometry
    layout=$("$build/bench/file_write_bench" prepare "$img" "$1" "$2")
    group=$(awk '$1=="group_bytes"{print $2}' <<<"$layout")
    bytes=$(awk '$1=="file_bytes"{print $2}' <<<"$layout")
    offset=$(awk '$1=="data_offset"{print $2}' <<<"$layout")
    direct=$(awk '$1=="direct_io"{print $2}' <<<"$layout")
    entry=$(awk '$1=="entry"{print $2, $3}' <<<"$layout")
    oflag=; iflag=
    if [ "$direct" = 1 ]; then oflag=oflag=direct; iflag=iflag=direct; fi
    count=$((bytes / group))
    lib_w=(); lib_r=(); dd_w=(); dd_r=()
    # Library and dd take turns, so a busy host slows both alike.
    for ((i = 0; i < runs; i++)); do
        out=$("$build/bench/file_write_bench" measure "$img" $entry)
        lib_w+=("$(awk '$1=="write_s"{print $2}' <<<"$out")")
        lib_r+=("$(awk '$1=="read_s"{print $2}' <<<"$out")")
        # One fsync at the end, as the library's close flushes once for the data.
        dd_w+=("$(dd if=/dev/zero of="$img" bs="$group" seek=$((offset / group)) count="$count" \
            conv=notrunc,fsync $oflag 2>&1 | dd_seconds)")
        dd_r+=("$(dd if="$img" of=/dev/null bs="$group" skip=$((offset / group)) count="$count" \
            $iflag 2>&1 | dd_seconds)")
    done
    lw=$(printf '%s\n' "${lib_w[@]}" | median)
    lr=$(printf '%s\n' "${lib_r[@]}" | median)
    dw=$(printf '%s\n' "${dd_w[@]}" | median)
    dr=$(printf '%s\n' "${dd_r[@]}" | median)
    for op in write read; do
        if [ $op = write ]; then l=$lw; d=$dw; else l=$lr; d=$dr; fi
        awk -v g="$3 $op" -v l="$l" -v d="$d" -v b="$bytes" \
            'BEGIN {printf "%-22s %10.4f %10.1f %10.4f %10.1f %7.2fx\n", g, l, b/l/1e6, d, b/d/1e6, l/d}'
    done
    echo "  ($bytes bytes, group $group, direct I/O: $direct, $runs runs each, medians;" \
        "dd ${oflag:-buffered} ${iflag:-buffered})"
done
