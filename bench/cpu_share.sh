#!/usr/bin/env bash
# The player's CPU share while it plays the placeholder song through ALSA and a PulseAudio
# null sink: user + system time over wall time, start-up included. Run by scripts/bench.
source "$(dirname "$0")/../scripts/setup.sh"
source "$(dirname "$0")/null_sink.bash"
install_packages "${BASE_PACKAGES[@]}" "${AUDIO_TEST_PACKAGES[@]}"
BUILD="$ROOT/build/bench"
[ -x "$BUILD/halvenmoor" ] || { configure "$BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DHALVENMOOR_TESTS=OFF -DHALVENMOOR_BENCH=ON && cmake --build "$BUILD" --target halvenmoor; }

WORK="$(mktemp -d)"
trap 'stop_null_sink; rm -rf "$WORK"' EXIT
start_null_sink "$WORK"
for run in 1 2 3; do
    TIMEFORMAT="%U %S %R"
    t="$( { time HALVENMOOR_AUDIO=alsa "$BUILD/halvenmoor" </dev/null >/dev/null 2>"$WORK/stderr"; } 2>&1 )"
    read -r user sys real <<<"$t"
    awk -v u="$user" -v s="$sys" -v r="$real" -v n="$run" 'BEGIN {
        printf "run %d: %.2f s played, CPU %.3f s user + %.3f s system = %.2f %% of one core\n",
               n, r, u, s, 100 * (u + s) / r }'
    [ -s "$WORK/stderr" ] && sed 's/^/  stderr: /' "$WORK/stderr"
done
