#!/usr/bin/env bash
# The player's CPU share while it plays the placeholder song in real time, on the silent
# device and through ALSA into a PulseAudio null sink, in the same run: CPU seconds of all
# its threads (PulseAudio's client thread included) over wall seconds, taken from
# /proc/PID/task/*/schedstat over a window of steady playback (after the prompt, before the
# song's end), and each thread's wake-ups per second (voluntary plus involuntary context
# switches in /proc/PID/task/*/status). "beyond rendering" subtracts what rendering the
# same stretch of song costs offline (player_bench's real-time factor of the song).
# Run by scripts/bench.
#
#   CPU_SHARE_PLAYERS="before=/path/a after=/path/b"  compares several builds side by side
#   CPU_SHARE_RUNS=N (3)  CPU_SHARE_WINDOW=SECONDS (2.5)
source "$(dirname "$0")/../scripts/setup.sh"
source "$(dirname "$0")/null_sink.bash"
install_packages "${BASE_PACKAGES[@]}" "${AUDIO_TEST_PACKAGES[@]}" libbenchmark-dev
BUILD="$ROOT/build/bench"
[ -x "$BUILD/halvenmoor" ] && [ -x "$BUILD/bench/player_bench" ] || {
    configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHALVENMOOR_TESTS=OFF -DHALVENMOOR_BENCH=ON &&
        cmake --build "$BUILD" --target halvenmoor player_bench; }
PLAYERS="${CPU_SHARE_PLAYERS:-current=$BUILD/halvenmoor}"
RUNS="${CPU_SHARE_RUNS:-3}"
WINDOW="${CPU_SHARE_WINDOW:-2.5}"

WORK="$(mktemp -d)"
trap 'stop_null_sink; rm -rf "$WORK"' EXIT
start_null_sink "$WORK"

# Rendering the song offline: song seconds per CPU second.
factor="$("$BUILD/bench/player_bench" --benchmark_filter='BM_RealTimeFactor/7$' \
    --benchmark_format=json 2>/dev/null | awk -F': ' '/"realtime_factor"/ { gsub(/,/, "", $2); print $2; exit }')"
render_pct="$(awk -v f="${factor:-0}" 'BEGIN { printf "%.4f", (f > 0) ? 100 / f : 0 }')"
echo "rendering the placeholder song offline: ${factor:-?} times real time, so ${render_pct} % of one core"

# snapshot PID: one line per thread: tid, name, CPU ns, voluntary and involuntary switches.
snapshot() {
    local pid="$1" t
    for t in /proc/"$pid"/task/*; do
        local tid="${t##*/}" ns vol inv name
        read -r ns _ <"$t/schedstat" 2>/dev/null || continue
        vol="$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)"
        inv="$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)"
        name="$(tr ' ' '_' <"$t/comm" 2>/dev/null)"
        echo "$tid ${name:-?} $ns ${vol:-0} ${inv:-0}"
    done
}

# measure LABEL PLAYER AUDIO: plays, samples the window, prints the figures.
measure() {
    local label="$1" player="$2" audio="$3"
    local out="$WORK/out" err="$WORK/err"
    HALVENMOOR_AUDIO="$audio" "$player" </dev/null >"$out" 2>"$err" &
    local pid=$!
    for _ in $(seq 1000); do
        grep -q "Press a key to stop" "$out" 2>/dev/null && break
        sleep 0.01
    done
    sleep 0.2
    local t0 t1
    t0="$(date +%s.%N)"
    snapshot "$pid" >"$WORK/a"
    sleep "$WINDOW"
    t1="$(date +%s.%N)"
    snapshot "$pid" >"$WORK/b"
    wait "$pid" || true
    awk -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" -v render="$render_pct" \
        -v label="$label" -v audio="$audio" '
        FNR == NR { ns[$1] = $3; sw[$1] = $4 + $5; next }
        {
            dns = $3 - ns[$1]; dsw = $4 + $5 - sw[$1]
            total += dns; wakes += dsw
            line = line sprintf("    thread %-8s %-16s %7.3f %% CPU, %7.1f wake-ups/s\n",
                                $1, $2, 100 * dns / 1e9 / wall, dsw / wall)
        }
        END {
            share = 100 * total / 1e9 / wall
            printf "  %-10s %-6s CPU %.4f s / %.2f s wall = %.3f %% (beyond rendering %.3f %%), %.0f wake-ups/s\n",
                   label, audio, total / 1e9, wall, share, share - render, wakes / wall
            printf "%s", line
        }' "$WORK/a" "$WORK/b"
    [ -s "$err" ] && sed 's/^/    stderr: /' "$err"
    return 0
}

for run in $(seq "$RUNS"); do
    echo "run $run:"
    for entry in $PLAYERS; do
        for audio in silent alsa; do
            measure "${entry%%=*}" "${entry#*=}" "$audio"
        done
    done
done
