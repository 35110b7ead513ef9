#!/usr/bin/env bash
# A long run of the model-based test of the path operations
# (tests/files/model_test.cpp): SEEDS sequences of STEPS operations on each
# kind of volume, a normal one and a pre-formatted card, the two kinds side
# by side. Prints per kind the seeds, the steps, the operations of each kind
# (with the refusals the model predicted) and the failures, each failure
# with its seed, step and shrunk operation sequence; then the totals.
# Exits 1 when any sequence disagreed with the model.
#
# With --cuts the sequences are those of tests/files/model_cut_linux_test.cpp:
# a power cut every few operations, at a random write, clean or unflushed;
# the figures add the cuts and how the card read after each.
#
# Usage: scripts/model_soak.sh [--cuts] [STEPS] [SEEDS]   (default 2000 steps, 50 seeds)
# Environment: HOLVIK_MODEL_SEED_BASE moves the seeds; HOLVIK_MODEL_UNGUARD
# (a list of guard names, or "all") runs the paths of the known faults the
# test keeps away from; MODEL_BUILD names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
suite=ModelTest
if [ "${1:-}" = --cuts ]; then
  suite=ModelCuts
  shift
fi
steps=${1:-2000}
seeds=${2:-50}
build=${MODEL_BUILD:-build}
case "$steps$seeds" in
  *[!0-9]*) echo "usage: scripts/model_soak.sh [--cuts] [STEPS] [SEEDS]" >&2; exit 2 ;;
esac

scripts/deps.sh test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target test_files -j "$(nproc 2>/dev/null || echo 2)"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
kinds=(NormalVolume PreformattedCard)
pids=()
for kind in "${kinds[@]}"; do
  HOLVIK_MODEL_STEPS=$steps HOLVIK_MODEL_SEEDS=$seeds \
    "$build/tests/test_files" --gtest_filter="$suite.$kind" >"$logs/$kind.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

for kind in "${kinds[@]}"; do
  echo "== $kind"
  # The figures and every failure report; the line per passing seed is left out.
  grep -v -e '^\[ model    \] .*, seed [0-9]*: [0-9]* steps, as the model says$' \
          -e '^\[==========\]' -e '^\[----------\]' -e '^\[ RUN' -e '^Running main' -e '^Note: ' \
          "$logs/$kind.log" || true
done

# "[ model    ] KIND: N seeds from B, S steps, F failures, T s", and with
# --cuts "[ cuts     ] KIND: N seeds from B, S steps, C cuts (...), F failures, T s"
awk '/^\[ (model|cuts)  *\] [^,]*: [0-9]+ seeds from/ {
       for (i = 1; i <= NF; i++) {
         if ($(i + 1) == "seeds") seeds += $i
         if ($(i + 1) == "steps,") steps += $i
         if ($(i + 1) == "cuts") cuts += $i
         if ($(i + 1) == "failures,") failures += $i
       }
     }
     END { printf "== total: %d seeds, %d steps, %d cuts, %d failures\n", seeds, steps, cuts, failures }' "$logs"/*.log
exit $status
