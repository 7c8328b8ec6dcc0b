#!/usr/bin/env bash
# The player's CPU share while it plays halvenmoor's song in real time, on the silent device
# and through ALSA into a PulseAudio null sink, in the same run: CPU seconds of all its
# threads (PulseAudio's client thread included) over wall seconds, taken from
# /proc/PID/task/*/schedstat over a window of steady playback (after the prompt; the player
# is then stopped with SIGINT), and each thread's wake-ups per second (voluntary plus
# involuntary context switches in /proc/PID/task/*/status).
#
# What of it is the song's own rendering, read two ways:
#   "beyond rendering (offline reference)"  the player's share minus what rendering the same
#       stretch of song costs offline, at a stretch with hot caches (player_bench's real-time
#       factor, measured again in each run, so that it sees the machine as loaded as the
#       players do). It counts as the player's what rendering costs more in the player's
#       bursts, each starting with cold caches after a sleep; and it carries the noise of two
#       measurements taken at different moments of a loaded machine (tenths of a percent).
#       The window is a whole number of the render thread's bursts (it renders half the ring,
#       16,384 frames, at a time), so that it holds as much rendering as it holds song.
#   "same run"  bench/render_share, when the build has it: the player's ring, render thread
#       and device in one process, and its CPU time split over the same wake-ups into the
#       render thread's time inside its rendering (cold caches included) and the rest. Its
#       "beyond rendering" is what the player does besides rendering; its rendering minus
#       the offline reference is the cost of rendering in bursts.
# "in the player's bursts, paced in real time" is player_bench's render of the same stretch in
# the same bursts and sleeps, without a player.
# The cost of rendering in bursts belongs to the rendering: it is spent inside the render
# calls, player_bench's paced render pays it without any player around it, and longer bursts
# save little of it (240 blocks instead of 128: no change beyond the noise). It comes with
# the sleep, not with the song's data leaving the caches: a render that evicts the caches
# between bursts instead of sleeping pays only its first block again. So "same run" is the
# player's own cost; the offline reference is the upper bound that charges the player for
# rendering in real time.
#
# Each build's start to the banner of a player built from tests/songs/fungus_pad (song_bench,
# when that build has it) is printed beside it. Run by scripts/bench.
#
#   CPU_SHARE_PLAYERS="before=/path/a after=/path/b"  compares several builds side by side
#       (each a halvenmoor binary at the top of its build folder, or any player built with
#       add_song_player; by default this build's halvenmoor and its player of
#       bench/idle_song.yaml, a song that costs next to nothing to render)
#   CPU_SHARE_RUNS=N (3)  CPU_SHARE_WINDOW=SECONDS (2.6006: seven bursts)
#   CPU_SHARE_WHOLE=1  also plays the whole song through the null sink, from the start of
#       the process to its own end, once per build
source "$(dirname "$0")/../scripts/setup.sh"
source "$(dirname "$0")/null_sink.bash"
install_packages "${BASE_PACKAGES[@]}" "${AUDIO_TEST_PACKAGES[@]}" libbenchmark-dev
BUILD="$ROOT/build/bench"
[ -x "$BUILD/halvenmoor" ] && [ -x "$BUILD/bench/player_bench" ] && [ -x "$BUILD/bench/song_bench" ] &&
    [ -x "$BUILD/bench/idle_song_player" ] && [ -x "$BUILD/bench/render_share" ] || {
    configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHALVENMOOR_TESTS=OFF -DHALVENMOOR_BENCH=ON &&
        cmake --build "$BUILD" --target halvenmoor player_bench song_bench idle_song_player render_share; }
PLAYERS="${CPU_SHARE_PLAYERS:-current=$BUILD/halvenmoor idle=$BUILD/bench/idle_song_player}"
RUNS="${CPU_SHARE_RUNS:-3}"
WINDOW="${CPU_SHARE_WINDOW:-2.6006}"
WHOLE="${CPU_SHARE_WHOLE:-0}"

WORK="$(mktemp -d)"
trap 'stop_null_sink; rm -rf "$WORK"' EXIT
start_null_sink "$WORK"

# Rendering the song offline: song seconds per CPU second, for the whole song and for the
# stretch that the player renders while it is sampled (player_bench says which).
factor_of() {
    "$BUILD/bench/player_bench" --benchmark_filter="$1" --benchmark_format=json 2>/dev/null |
        awk -F': ' '/"realtime_factor"/ { gsub(/,/, "", $2); print $2; exit }'
}
whole_factor="$(factor_of 'BM_RealTimeFactor/7$')"
awk -v w="${whole_factor:-0}" 'BEGIN {
    printf "rendering halvenmoor'"'"'s song offline: the whole song %.1f times real time (%.3f %% of one core)\n",
           w, (w > 0) ? 100 / w : 0 }'
# render_share: sets render_pct to what rendering the sampled stretch offline costs now, and
# says what it costs rendered in the render thread's bursts, paced in real time (each burst
# starting cold, as the player's do).
render_share() {
    local factor paced
    factor="$(factor_of 'BM_CpuShareWindow$')"
    render_pct="$(awk -v f="${factor:-0}" 'BEGIN { printf "%.4f", (f > 0) ? 100 / f : 0 }')"
    paced="$("$BUILD/bench/player_bench" --benchmark_filter='BM_CpuShareWindowPaced' \
        --benchmark_format=json 2>/dev/null |
        awk -F': ' '/"cpu_share_pct"/ { gsub(/,/, "", $2); print $2; exit }')"
    awk -v f="${factor:-0}" -v p="$render_pct" -v q="${paced:-0}" 'BEGIN {
        printf "  rendering the sampled stretch offline: %.1f times real time (%.3f %% of one core); in the player'"'"'s bursts, paced in real time: %.3f %%\n", f, p, q }'
}

# snapshot PID: one line per thread: tid, name, CPU ns, voluntary and involuntary switches.
snapshot() {
    local pid="$1" t
    for t in /proc/"$pid"/task/*; do
        local tid="${t##*/}" ns vol inv name
        read -r ns _ <"$t/schedstat" 2>/dev/null || continue
        # A thread may end between two reads (set -e must not end the script then).
        vol="$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)" || true
        inv="$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)" || true
        name="$(tr ' ' '_' <"$t/comm" 2>/dev/null)" || true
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
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" || true
    # Only halvenmoor's own player renders the stretch that render_pct measures.
    local render=""
    [ "$(basename "$player")" = halvenmoor ] && render="$render_pct"
    awk -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" -v render="$render" \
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
            beyond = (render == "") ? "" : sprintf(" (beyond rendering, offline reference: %.3f %%)", share - render)
            printf "  %-10s %-6s CPU %.4f s / %.2f s wall = %.3f %%%s, %.0f wake-ups/s\n",
                   label, audio, total / 1e9, wall, share, beyond, wakes / wall
            printf "%s", line
        }' "$WORK/a" "$WORK/b"
    [ -s "$err" ] && sed 's/^/    stderr: /' "$err"
    return 0
}

# whole LABEL PLAYER: plays the whole song through the null sink; CPU over wall from the
# start of the process to its exit, and the wake-ups per second of all its threads.
whole() {
    local label="$1" player="$2"
    local t0 t1 pid
    t0="$(date +%s.%N)"
    HALVENMOOR_AUDIO=alsa "$player" </dev/null >"$WORK/whole_out" 2>"$WORK/whole_err" &
    pid=$!
    # The last sample before the exit: a thread's figures vanish with it.
    local last="$WORK/whole_last"
    : >"$last"
    while kill -0 "$pid" 2>/dev/null; do
        snapshot "$pid" >"$WORK/whole_now" 2>/dev/null || true
        grep -q . "$WORK/whole_now" && mv "$WORK/whole_now" "$last"
        sleep 0.5
    done
    wait "$pid" || true
    t1="$(date +%s.%N)"
    awk -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" -v label="$label" '
        { total += $3; wakes += $4 + $5 }
        END {
            printf "  %-10s whole song through the null sink: CPU %.3f s / %.2f s wall = %.3f %%, %.0f wake-ups/s (to the last sample, 0.5 s before the exit at most)\n",
                   label, total / 1e9, wall, 100 * total / 1e9 / wall, wakes / wall
        }' "$last"
    [ -s "$WORK/whole_err" ] && sed 's/^/    stderr: /' "$WORK/whole_err"
    return 0
}

# banner LABEL PLAYER: start to the banner of a fungus_pad player of the same build.
banner() {
    local label="$1" bench
    bench="$(dirname "$2")/bench/song_bench"
    if [ ! -x "$bench" ]; then
        echo "  $label: no $bench for the start to the banner"
        return 0
    fi
    "$bench" --benchmark_filter='BM_StartToBanner/fungus_pad' --benchmark_format=json 2>/dev/null |
        awk -F': ' -v label="$label" '
            /"name"/ { name = $2 }
            /"real_time"/ && name ~ /fungus_pad/ {
                gsub(/,/, "", $2); printf "  %-10s start to banner, fungus_pad player, silent device: %.2f ms (mean of 40)\n", label, $2; exit }'
}

# same_run LABEL PLAYER AUDIO: the same build's bench/render_share, over seven bursts.
same_run() {
    local label="$1" share
    share="$(dirname "$2")/bench/render_share"
    [ -x "$share" ] || return 0
    printf "  %-10s " "$label"
    HALVENMOOR_AUDIO="$3" "$share" 7 1.0 2>/dev/null || echo "render_share failed"
}

for entry in $PLAYERS; do
    [ "$(basename "${entry#*=}")" = halvenmoor ] && banner "${entry%%=*}" "${entry#*=}"
done
for run in $(seq "$RUNS"); do
    echo "run $run:"
    render_share
    for entry in $PLAYERS; do
        for audio in silent alsa; do
            measure "${entry%%=*}" "${entry#*=}" "$audio"
            if [ "$(basename "${entry#*=}")" = halvenmoor ]; then
                same_run "${entry%%=*}" "${entry#*=}" "$audio"
            fi
        done
    done
done
if [ "$WHOLE" = 1 ]; then
    for entry in $PLAYERS; do
        whole "${entry%%=*}" "${entry#*=}"
    done
fi
