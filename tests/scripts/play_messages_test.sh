#!/usr/bin/env bash
# scripts/play builds the player through build_or_show (scripts/setup.sh), which is quiet when
# the build works and shows what the compilers said when it does not. Here it builds a small
# project whose one step is songtool compiling a song, as the player's build compiles
# song/halvenmoor.yaml: a broken song's messages reach stderr, with the failure's status.
# Usage: play_messages_test.sh SONGTOOL ROOT
set -euo pipefail
SONGTOOL="$1"
source "$2/scripts/setup.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(song_only NONE)
add_custom_command(OUTPUT song.img
    COMMAND "$SONGTOOL" compile "$work/src/song.yaml" -o song.img
    DEPENDS "$work/src/song.yaml" VERBATIM)
add_custom_target(song ALL DEPENDS song.img)
CMAKE
fail() { echo "FAIL: $*" >&2; exit 1; }

# A song whose master has a type that does not exist, on line 3, column 11.
printf 'machines:\n  - name: master\n    type: mastr\n    params: {bpm: 120, tpb: 4}\nsequence: {end: 8}\n' >"$work/src/song.yaml"
cmake -S "$work/src" -B "$work/build" >/dev/null
status=0
build_or_show "$work/build" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -ne 0 ] || fail "a song that does not compile built"
grep -q "song.yaml:3:11: error: " "$work/err" || { cat "$work/err" >&2; fail "songtool's message is not shown"; }
[ ! -s "$work/out" ] || fail "stdout is not empty: $(cat "$work/out")"

# The same song mended: the build says nothing.
sed -i 's/mastr/master/' "$work/src/song.yaml"
build_or_show "$work/build" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; fail "the mended song does not build"; }
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "a build that works is not quiet"
echo "build_or_show: the messages of a broken song shown, a working build quiet"
