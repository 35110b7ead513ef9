#!/usr/bin/env bash
# Builds tavfs (Release) and prints, for sparse card images of 1, 32, 128
# and 512 GiB and of 2 TiB minus one sector at tavfs mkcard's default
# geometry, and for 1 and 32 GiB at 512-byte clusters: the seconds and the
# peak resident memory of tavfs mkcard, of the first install of a 1 MiB
# firmware, of tavfs status and of tavfs check. One run each; the images
# are made one at a time and removed before the next.
#
# Images go in a temporary folder under $BENCH_DIR, or /var/tmp (a file
# system that keeps sparse files; the FATs of a 2 TiB card are written
# whole: about 512 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHOLVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-1}" --target tavfs >/dev/null
tavfs=$(cd "$build" && pwd)/tools/tavfs

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/holvik-sizes.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A fixed pattern, so that every run installs the same bytes.
head -c 1048576 < <(yes holvik-firmware) > "$work/fw.brn"

# "SECONDS PEAK_MiB" of one command; a command that fails ends the run: the
# table would lie.
measure() {
    if ! /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err"; then
        echo "bench/card_sizes.sh: failed: $*" >&2
        cat "$work/out" "$work/err" >&2
        exit 1
    fi
    awk '{printf "%7.2f %8.1f", $1, $2 / 1024}' "$work/time"
}

printf '%-14s %-9s %16s %16s %16s %16s\n' "card" "clusters" "mkcard s/MiB" "install s/MiB" "status s/MiB" \
    "check s/MiB"
row() {
    local shown=$1 size=$2 clusters=$3
    local image="$work/card.img" options=()
    [ "$clusters" = default ] || options=(--cluster-sectors "$clusters")
    rm -f "$image"
    local made installed status checked
    made=$(measure "$tavfs" mkcard "$image" --size "$size" "${options[@]}")
    installed=$(measure "$tavfs" install "$image" "$work/fw.brn" --pause-ms 0)
    status=$(measure "$tavfs" status "$image")
    checked=$(measure "$tavfs" check "$image")
    local geometry
    geometry=$("$tavfs" info "$image" | awk -F': *' '/^sectors_per_cluster/ {print $2 / 2 " KiB"}')
    printf '%-14s %-9s %16s %16s %16s %16s\n' "$shown" "${geometry:-?}" "$made" "$installed" "$status" "$checked"
    rm -f "$image"
}

row "1 GiB" 1G default
row "32 GiB" 32G default
row "128 GiB" 128G default
row "512 GiB" 512G default
row "2 TiB - 512" 2199023255040 default
row "1 GiB" 1G 1
row "32 GiB" 32G 1
