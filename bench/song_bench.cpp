// The player as its listener meets it: the time from starting the program to its banner (a
// real process on the silent device, so the shared tables, the song's decoding, the machines'
// creation and the ring's pre-render are all in it), for a player built from a fungus song
// and for halvenmoor itself; and the offline render of halvenmoor's own song image, on one
// core, as song seconds per second of rendering.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "player/block_render.h"
#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"

extern char** environ;

namespace halvenmoor {
namespace {

// Seconds from spawning `player` (silent device, stdin and stderr /dev/null) to the end of
// its first stdout line, the banner. The player is then stopped with SIGTERM, outside the
// time measured.
double start_to_banner(const char* player) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);

    std::vector<std::string> env_strings = {"HALVENMOOR_AUDIO=silent"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HALVENMOOR_AUDIO=", 17) != 0) env_strings.emplace_back(*e);
    }
    std::vector<char*> env;
    for (std::string& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string path = player;
    char* argv[] = {path.data(), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, player, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error(std::string("cannot start ") + player);
    }
    char c = 0;
    bool banner = false;
    while (read(out[0], &c, 1) == 1) {
        if (c == '\n') {
            banner = true;
            break;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    char rest[256];
    while (read(out[0], rest, sizeof rest) > 0) {
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!banner) throw std::runtime_error(std::string(player) + " printed no banner");
    return std::chrono::duration<double>(end - start).count();
}

void BM_StartToBanner(benchmark::State& state, const char* player) {
    for (auto _ : state) state.SetIterationTime(start_to_banner(player));
}
BENCHMARK_CAPTURE(BM_StartToBanner, fungus_pad, FUNGUS_PAD_PLAYER)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_StartToBanner, halvenmoor, HALVENMOOR_PLAYER)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole song as the player renders it, from its stored image (the bytes halvenmoor
// embeds), creation outside the time measured.
void BM_SongRealTimeFactor(benchmark::State& state) {
    const std::vector<uint8_t> stored = read_file(HALVENMOOR_IMAGE);
    double song_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto song = decode_song(stored);
        create_machines(*song);
        state.ResumeTiming();
        const uint64_t blocks = render_offline(*song, [](const int16_t*, int) {});
        song_seconds += static_cast<double>(blocks) * kBlockFrames / 44100.0;
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(song_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SongRealTimeFactor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvenmoor
