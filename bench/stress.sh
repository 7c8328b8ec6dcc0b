#!/usr/bin/env bash
# Plays a 40 s song through ALSA and a PulseAudio null sink in real time while every other
# core runs a busy loop, and reports the underruns and the largest gap between two polls of
# the render thread. Run by scripts/bench (which has built build/bench).
source "$(dirname "$0")/../scripts/setup.sh"
source "$(dirname "$0")/null_sink.bash"
install_packages "${BASE_PACKAGES[@]}" "${AUDIO_TEST_PACKAGES[@]}"
BUILD="$ROOT/build/bench"
[ -x "$BUILD/bench/ring_stress" ] || { configure "$BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DHALVENMOOR_TESTS=OFF -DHALVENMOOR_BENCH=ON && cmake --build "$BUILD" --target ring_stress; }

WORK="$(mktemp -d)"
BUSY=()
cleanup() {
    for pid in "${BUSY[@]}"; do kill "$pid" 2>/dev/null || true; done
    stop_null_sink
    rm -rf "$WORK"
}
trap cleanup EXIT

start_null_sink "$WORK"
cores="$(nproc)"
for _ in $(seq $((cores > 1 ? cores - 1 : 1))); do
    bash -c 'while :; do :; done' &
    BUSY+=($!)
done
echo "busy loops on $((cores > 1 ? cores - 1 : 1)) of $cores cores"
HALVENMOOR_AUDIO=alsa "$BUILD/bench/ring_stress" long
