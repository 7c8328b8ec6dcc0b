// What the render report costs: the offline render of the fixture songs with and without the
// report's measurements (loudness, true peak, and the stem levels, which watch every
// machine's output). The time of `songtool render` for each song, from loading to
// the report, with and without the measurements, is in the `command` pair; the report may
// add at most 10 % to it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "player/machine_factory.h"
#include "player/song_image.h"
#include "tools/songtool/diagnostics.h"
#include "tools/songtool/render_range.h"
#include "tools/songtool/render_report.h"
#include "tools/songtool/song_reader.h"

namespace halvenmoor::songtool {
namespace {

std::string song_text(const std::string& name) {
    std::ifstream in(std::string(SONGS_DIR) + "/" + name + ".yaml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture songs that make sound.
const char* const kSongs[] = {"fungus_pad",     "fungus_bass",        "fungus_lead",
                              "samplegen_kit",  "dynamics_chain",     "vardelay_echo",
                              "zdelay_chorus",  "drum_loop",          "health_passthrough",
                              "slimit_noise"};
constexpr int kLastSong = static_cast<int>(std::size(kSongs)) - 1;

// Loads the song (compile, decode, create the machines) and renders it with the tap; with
// `measure`, also the report's loudness meter and stem levels.
uint64_t render_song(const std::string& text, bool measure, bool load_counts,
                     benchmark::State& state) {
    if (!load_counts) state.PauseTiming();
    Diagnostics d("song");
    const auto song = decode_song(compile_song(text, d));
    create_machines(*song);
    if (!load_counts) state.ResumeTiming();
    // Without the measurements nothing watches the render, as in `songtool render
    // --no-report`.
    StemLevels levels(song->slots.size());
    BlockTap tap(song->slots.size(), &levels, false);
    BlockTap* const watch = measure ? &tap : nullptr;
    song->observer = watch;
    std::optional<LoudnessMeter> meter;
    if (measure) meter.emplace();
    uint64_t frames = 0;
    render_range(*song, FrameRange{}, watch, [&](const int16_t* block, int, int count) {
        if (measure) meter->add(block, count);
        frames += static_cast<uint64_t>(count);
    });
    if (measure) {
        meter->finish();
        benchmark::DoNotOptimize(meter->integrated_lufs());
        benchmark::DoNotOptimize(meter->true_peak_dbtp());
    }
    return frames;
}

void run(benchmark::State& state, bool measure, bool load_counts) {
    const std::string text = song_text(kSongs[state.range(0)]);
    uint64_t frames = 0;
    for (auto _ : state) frames += render_song(text, measure, load_counts, state);
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
    state.SetLabel(kSongs[state.range(0)]);
}

void BM_Render(benchmark::State& state) {
    run(state, false, false);
}
void BM_RenderMeasured(benchmark::State& state) {
    run(state, true, false);
}
void BM_Command(benchmark::State& state) {
    run(state, false, true);
}
void BM_CommandMeasured(benchmark::State& state) {
    run(state, true, true);
}
BENCHMARK(BM_Render)->DenseRange(0, kLastSong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMeasured)->DenseRange(0, kLastSong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Command)->DenseRange(0, kLastSong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandMeasured)->DenseRange(0, kLastSong)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvenmoor::songtool
