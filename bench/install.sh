#!/usr/bin/env bash
# Builds install_bench in Release and times install_firmware (one attempt,
# no pauses) of a 4 MiB and a 32 MiB firmware onto a pre-formatted card with
# 32 KiB groups, beside dd of the same bytes into the same range of the same
# image in the same run, with the same caching (direct I/O when the library
# uses it) and one fsync at the end, as the install's close and unmount flush.
# The library's figure includes its mount and unmount; dd's is the copy only.
# RUNS (default 5) runs each, taking turns; the medians are compared.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
runs=${RUNS:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHOLVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target install_bench >/dev/null

# tmpfs refuses direct I/O: keep the image on a disk file system.
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/holvik-install-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
img=$work/card.img

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
dd_seconds() { sed -n 's/.* copied, \([0-9.e+-]*\) s,.*/\1/p'; }

printf '%-10s %10s %10s %10s %10s %8s\n' firmware install_s MB/s dd_s dd_MB/s ratio
for mib in 4 32; do
    bytes=$((mib * 1024 * 1024))
    host=$work/fw-$mib.brn
    head -c "$bytes" /dev/urandom >"$host"
    # A 96 MiB card whose placeholders each hold the firmware.
    layout=$("$build/bench/install_bench" prepare "$img" $((96 * 1024 * 1024)) "$bytes")
    group=$(awk '$1=="group_bytes"{print $2}' <<<"$layout")
    direct=$(awk '$1=="direct_io"{print $2}' <<<"$layout")
    oflag=
    [ "$direct" = 1 ] && oflag=oflag=direct
    lib=(); dds=()
    for ((i = 0; i < runs; i++)); do
        out=$("$build/bench/install_bench" measure "$img" "$host")
        lib+=("$(awk '$1=="install_s"{print $2}' <<<"$out")")
        offset=$(awk '$1=="data_offset"{print $2}' <<<"$out")
        contiguous=$(awk '$1=="contiguous"{print $2}' <<<"$out")
        # The same bytes over the very range that holds them on the card.
        dds+=("$(dd if="$host" of="$img" bs="$group" seek=$((offset / group)) count=$((bytes / group)) \
            conv=notrunc,fsync $oflag 2>&1 | dd_seconds)")
    done
    l=$(printf '%s\n' "${lib[@]}" | median)
    d=$(printf '%s\n' "${dds[@]}" | median)
    awk -v g="${mib} MiB" -v l="$l" -v d="$d" -v b="$bytes" \
        'BEGIN {printf "%-10s %10.4f %10.1f %10.4f %10.1f %7.2fx\n", g, l, b/l/1e6, d, b/d/1e6, l/d}'
    echo "  (group $group bytes, direct I/O: $direct, groups contiguous: $contiguous, $runs runs each, medians;" \
        "dd ${oflag:-buffered}, bs=group, fsync at end)"
done
