// The song's health check: its whole cost (render with every machine's output kept, the
// measurements, libebur128) against the plain offline render of the same song, in song
// seconds checked per second. song/halvenmoor.yaml is the song CI checks on every landing.
#include <benchmark/benchmark.h>

#include <string>

#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "tools/song_health/health_check.h"

namespace halvenmoor {
namespace {

const char* const kSongs[] = {SONG_PATH, SONGS_DIR "/health_passthrough.yaml"};

songtool::LoadedSong loaded(int index) {
    songtool::Diagnostics d(kSongs[index]);
    songtool::LoadedSong song;
    songtool::load_song_file(kSongs[index], d, song);
    return song;
}

void BM_HealthCheck(benchmark::State& state) {
    const songtool::LoadedSong song = loaded(static_cast<int>(state.range(0)));
    double song_seconds = 0.0;
    for (auto _ : state) {
        const health::SongFigures f = health::measure_song(song);
        song_seconds += f.master.length_seconds;
        benchmark::DoNotOptimize(f.machines.data());
    }
    state.counters["song_seconds_per_second"] =
        benchmark::Counter(song_seconds, benchmark::Counter::kIsRate);
    state.SetLabel(kSongs[state.range(0)]);
}
BENCHMARK(BM_HealthCheck)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_RenderAlone(benchmark::State& state) {
    const songtool::LoadedSong loaded_song = loaded(static_cast<int>(state.range(0)));
    double song_seconds = 0.0;
    for (auto _ : state) {
        auto song = decode_song(loaded_song.stored);
        create_machines(*song);
        song_seconds += static_cast<double>((render_wav(*song).size() - 44) / 4) / 44100.0;
    }
    state.counters["song_seconds_per_second"] =
        benchmark::Counter(song_seconds, benchmark::Counter::kIsRate);
    state.SetLabel(kSongs[state.range(0)]);
}
BENCHMARK(BM_RenderAlone)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvenmoor
