// The player as a whole: start-up (decode, parse, create the machines, pre-render the ring's
// 254 blocks) and the offline render of whole fixture songs as a real-time factor (song
// seconds per second of rendering); and the stretch of halvenmoor's song that the player
// renders while bench/cpu_share.sh samples it.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/denormals.h"
#include "player/block_render.h"
#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/output_ring.h"
#include "player/song_image.h"
#include "tools/songtool/diagnostics.h"
#include "tools/songtool/song_reader.h"

namespace halvenmoor {
namespace {

// A fixture song by name, or the player's own song as "halvenmoor".
std::vector<uint8_t> compiled(const std::string& name) {
    std::ifstream in(name == "halvenmoor" ? std::string(PLAYER_SONG)
                                          : std::string(SONGS_DIR) + "/" + name + ".yaml");
    std::stringstream text;
    text << in.rdbuf();
    songtool::Diagnostics d(name);
    return songtool::compile_song(text.str(), d);
}

const char* const kSongs[] = {"fungus_pad",     "fungus_bass",   "fungus_lead",   "samplegen_kit",
                              "dynamics_chain", "vardelay_echo", "zdelay_chorus", "halvenmoor"};

void BM_StartUp(benchmark::State& state) {
    const std::vector<uint8_t> stored = compiled(kSongs[state.range(0)]);
    std::vector<int16_t> block(2 * kBlockFrames);
    for (auto _ : state) {
        auto song = decode_song(stored);
        create_machines(*song);
        for (int i = 0; i < 254; ++i) render_song_block(*song, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetLabel(kSongs[state.range(0)]);
}
BENCHMARK(BM_StartUp)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

void BM_RealTimeFactor(benchmark::State& state) {
    const std::vector<uint8_t> stored = compiled(kSongs[state.range(0)]);
    double song_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto song = decode_song(stored);
        create_machines(*song);
        state.ResumeTiming();
        const uint64_t blocks = render_offline(*song, [](const int16_t*, int) {});
        song_seconds += static_cast<double>(blocks * kBlockFrames) / 44100.0;
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(song_seconds, benchmark::Counter::kIsRate);
    state.SetLabel(kSongs[state.range(0)]);
}
BENCHMARK(BM_RealTimeFactor)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// bench/cpu_share.sh samples the playing player from 0.2 s to 2.8 s after its prompt; the
// render thread keeps the ring 0.37 to 0.74 s ahead, so it renders from about song second
// 0.94 then, 2.6 s of song (seven bursts of 16,384 frames).
// The same blocks rendered here, with denormals flushed as the render thread does, tell what
// of the player's CPU share is the song's own work.
void BM_CpuShareWindow(benchmark::State& state) {
    const std::vector<uint8_t> stored = compiled("halvenmoor");
    const int skip = static_cast<int>(0.94 * 44100 / kBlockFrames);
    const int blocks = 7 * kRenderBurstBlocks;
    std::vector<int16_t> block(2 * kBlockFrames);
    flush_denormals_to_zero();
    double song_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto song = decode_song(stored);
        create_machines(*song);
        for (int i = 0; i < skip; ++i) render_song_block(*song, block.data());
        state.ResumeTiming();
        for (int i = 0; i < blocks; ++i) render_song_block(*song, block.data());
        benchmark::DoNotOptimize(block.data());
        song_seconds += static_cast<double>(blocks) * kBlockFrames / 44100.0;
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(song_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CpuShareWindow)->Unit(benchmark::kMillisecond);

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The same stretch rendered as the player's render thread renders it: a burst of
// kRenderBurstBlocks, then a sleep until a device would have played them, so that each
// burst starts as cold as the player's do. Its share of a core beside BM_CpuShareWindow's
// tells what rendering in real time costs beyond the same rendering done at a stretch.
void BM_CpuShareWindowPaced(benchmark::State& state) {
    const std::vector<uint8_t> stored = compiled("halvenmoor");
    const int skip = static_cast<int>(0.94 * 44100 / kBlockFrames);
    const auto burst =
        std::chrono::nanoseconds(int64_t{kRenderBurstBlocks} * kBlockFrames * 1000000000 / 44100);
    std::vector<int16_t> block(2 * kBlockFrames);
    flush_denormals_to_zero();
    double cpu = 0.0;
    double song_seconds = 0.0;
    for (auto _ : state) {
        auto song = decode_song(stored);
        create_machines(*song);
        for (int i = 0; i < skip; ++i) render_song_block(*song, block.data());
        auto next = std::chrono::steady_clock::now();
        const double from = thread_cpu_seconds();
        for (int b = 0; b < 7; ++b) {
            for (int i = 0; i < kRenderBurstBlocks; ++i) render_song_block(*song, block.data());
            next += burst;
            std::this_thread::sleep_until(next);
        }
        cpu += thread_cpu_seconds() - from;
        song_seconds += 7.0 * kRenderBurstBlocks * kBlockFrames / 44100.0;
    }
    state.counters["cpu_share_pct"] = 100.0 * cpu / song_seconds;
}
BENCHMARK(BM_CpuShareWindowPaced)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvenmoor
