# Shared set-up of scripts/play, scripts/test and scripts/bench: installs what is missing
# and configures a build folder. Source it; do not run it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

# install_packages PKG...: installs the Debian packages that are not installed yet.
install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

BASE_PACKAGES=(cmake ninja-build g++ pkg-config libasound2-dev libyaml-cpp-dev libgtest-dev
               libebur128-dev)
# For the tests and benchmarks that play in real time through a sound server: PulseAudio
# (with a null sink, no sound card needed) and the ALSA plugin that leads `default` to it.
AUDIO_TEST_PACKAGES=(pulseaudio libasound2-plugins)
# Programs the tests read songtool's files with: sox (stems), rsvg-convert and xmllint
# (plots).
TEST_PACKAGES=(sox librsvg2-bin libxml2-utils)

# configure DIR [CMAKE ARGS...]: configures DIR with Ninja when present.
configure() {
    local dir="$1"
    shift
    local gen=()
    command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$dir" "${gen[@]}" "$@" >/dev/null
    else
        cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
    fi
}

build() {
    cmake --build "$1" --parallel "$JOBS"
}

# build_or_show DIR: builds DIR and says nothing when that works; when it fails (a song that
# does not compile, say), shows on stderr what the compilers said, without the build tool's
# progress lines, and fails.
build_or_show() {
    local log status=0
    log="$(mktemp)"
    build "$1" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: build stopped' "$log" >&2 || true
    fi
    rm -f "$log"
    return "$status"
}
