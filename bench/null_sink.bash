# Sourced by the bench scripts: a private PulseAudio server with a null sink, so that the
# player plays in real time through ALSA's `default` on a machine without a sound card.
#   start_null_sink DIR   starts it with DIR as XDG_RUNTIME_DIR and HOME, exports both
#   stop_null_sink        stops it by its pid

start_null_sink() {
    local dir="$1"
    mkdir -p "$dir/run" "$dir/home"
    chmod 700 "$dir/run"
    export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-level=error \
        -L "module-null-sink sink_name=bench rate=44100 norewinds=1" \
        -L "module-native-protocol-unix" </dev/null >"$dir/pulse.log" 2>&1 &
    NULL_SINK_PID=$!
    for _ in $(seq 100); do
        [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && return 0
        sleep 0.05
    done
    echo "PulseAudio did not start; see $dir/pulse.log" >&2
    return 1
}

stop_null_sink() {
    if [ -n "${NULL_SINK_PID:-}" ]; then
        kill "$NULL_SINK_PID" 2>/dev/null || true
        wait "$NULL_SINK_PID" 2>/dev/null || true
        NULL_SINK_PID=""
    fi
}
