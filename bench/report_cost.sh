#!/usr/bin/env bash
# What the render report adds to `songtool render` for the fixture songs that make sound (at
# most 10 %): report_cost runs each song in alternating pairs without the report (nothing
# watches the render) and with it. Run by scripts/bench (which has built build/bench).
#
#   REPORT_COST_PAIRS=N (30)  REPORT_COST_SONG=1  also halvenmoor's song (5 pairs)
source "$(dirname "$0")/../scripts/setup.sh"
BUILD="$ROOT/build/bench"
[ -x "$BUILD/songtool" ] && [ -x "$BUILD/bench/report_cost" ] || {
    configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHALVENMOOR_TESTS=OFF -DHALVENMOOR_BENCH=ON &&
        cmake --build "$BUILD" --target songtool report_cost; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
songs=()
for s in fungus_pad fungus_bass fungus_lead samplegen_kit dynamics_chain vardelay_echo \
    zdelay_chorus drum_loop health_passthrough slimit_noise; do
    songs+=("$ROOT/tests/songs/$s.yaml")
done
"$BUILD/bench/report_cost" "$BUILD/songtool" "$WORK/out.wav" "${REPORT_COST_PAIRS:-30}" "${songs[@]}"
if [ "${REPORT_COST_SONG:-0}" = 1 ]; then
    "$BUILD/bench/report_cost" "$BUILD/songtool" "$WORK/out.wav" 5 "$ROOT/song/halvenmoor.yaml"
fi
