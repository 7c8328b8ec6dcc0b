// What songs from outside cost to load, check and play when they are built to be expensive:
// every tick an event at one frame per tick (the sequencer), a tempo pattern of 65,535 rows
// restarted 32,768 times (the song's length), 65,000 patterns each played once (their
// names), an image of 1.6 million events (decompile), and a 12 KB image of 1,023 delays (the
// memory budget). Each should cost what the song's size says, not its size squared, its
// length in ticks or the rings its machines would own.
//
// Memory is reported as max_rss_MiB, the process's peak resident size once the benchmark
// has run. The peak only grows, so it is that benchmark's own figure when the benchmark
// runs alone (--benchmark_filter=BM_DecompileManyEvents, say).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "player/block_render.h"
#include "player/image_writer.h"
#include "player/machine_factory.h"
#include "player/machine_types.h"
#include "player/song_image.h"
#include "tools/songtool/diagnostics.h"
#include "tools/songtool/song_length.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor {
namespace {

constexpr int kEveryTickEvents = 1 << 22;  // the most events a YAML song may have

// One frame per tick (60,000 bpm x 40 tpb) and a play event on every tick.
const std::string kEveryTickSong = R"(machines:
  - name: master
    type: master
    params: {bpm: 60000, tpb: 40}
    inputs: {pan: 1.0}
  - name: pan
    type: span
    params: {pan: 64}
    patterns:
      p: {length: 1, 0: {pan: 64}}
sequence:
  end: 4194304
  tracks:
    - machine: pan
      events:
        - {every: 1, from: 0, until: 4194304, play: p}
)";

// The process's peak resident size so far, in MiB.
double max_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

std::vector<uint8_t> compiled(const std::string& text) {
    songtool::Diagnostics d("bench.yaml");
    std::vector<uint8_t> stored = songtool::compile_song(text, d);
    if (stored.empty()) throw std::runtime_error("the benchmark's song does not compile");
    return stored;
}

// Renders 0.1 s (4,410 ticks) of the song with an event on every tick.
void BM_EveryTickAnEvent(benchmark::State& state) {
    const std::vector<uint8_t> stored = compiled(kEveryTickSong);
    std::vector<int16_t> block(2 * kBlockFrames);
    constexpr int kBlocks = 4410 / kBlockFrames + 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto song = decode_song(stored);
        create_machines(*song);
        state.ResumeTiming();
        for (int b = 0; b < kBlocks; ++b) render_song_block(*song, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["ticks"] =
        benchmark::Counter(kBlocks * kBlockFrames, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(kEveryTickEvents) + " events");
}
BENCHMARK(BM_EveryTickAnEvent)->Unit(benchmark::kMillisecond);

// A tempo pattern of 65,535 rows, restarted every 65,535 ticks for 32,768 times: 2^31 ticks.
void BM_SongLengthOfLongTempoPatterns(benchmark::State& state) {
    ImageSong s;
    ImageMachine master;
    master.master_params = tempo_block(120, 4);
    ImagePattern tempo;
    ImageRow row;
    row.tempo = tempo_block(125, 4);
    tempo.rows.assign(65535, row);
    master.patterns = {tempo};
    s.machines = {master};
    ImageTrack track;
    for (int k = 0; k < 32768; ++k) track.events.push_back({k * 65535, event_play(0)});
    s.tracks = {track};
    s.end_tick = 65535u * 32768u;
    const auto song = parse_song(encode_image(s));
    for (auto _ : state) benchmark::DoNotOptimize(songtool::song_length(*song));
}
BENCHMARK(BM_SongLengthOfLongTempoPatterns)->Unit(benchmark::kMillisecond);

// 65,000 patterns on one machine, each played once.
void BM_ManyPatternNames(benchmark::State& state) {
    constexpr int kPatterns = 65000;
    std::string text = R"(machines:
  - {name: master, type: master, params: {bpm: 120, tpb: 4}, inputs: {pan: 1.0}}
  - name: pan
    type: span
    patterns:
)";
    for (int i = 0; i < kPatterns; ++i) text += "      p" + std::to_string(i) + ": {length: 1}\n";
    text += "sequence:\n  end: 65000\n  tracks:\n    - machine: pan\n      events:\n";
    for (int i = 0; i < kPatterns; ++i)
        text += "        - {at: " + std::to_string(i) + ", play: p" +
                std::to_string((i * 7919) % kPatterns) + "}\n";
    for (auto _ : state) benchmark::DoNotOptimize(compiled(text));
}
BENCHMARK(BM_ManyPatternNames)->Unit(benchmark::kMillisecond);

// An image of 1.6 million events at random ticks (no repeat form fits them): about 52 MiB of
// YAML, above the size that decompile compiles again.
void BM_DecompileManyEvents(benchmark::State& state) {
    ImageSong s;
    ImageMachine master;
    master.master_params = tempo_block(120, 4);
    master.inputs = {1};
    master.left_gains = master.right_gains = {1.0f};
    ImageMachine pan;
    pan.type = static_cast<uint8_t>(MachineType::span);
    pan.global = ImageBlock::raw({64});
    ImagePattern p;
    ImageRow row;
    row.global = ImageBlock::raw({64});
    p.rows = {row};
    pan.patterns = {p};
    s.machines = {master, pan};
    std::mt19937 random(12);
    ImageTrack track;
    track.machine = 1;
    for (int i = 0; i < 1600000; ++i)
        track.events.push_back(
            {static_cast<int32_t>(random() >> 2), (random() & 1) ? event_play(0) : kEventMute});
    s.tracks = {track};
    s.end_tick = 1u << 30;
    const std::vector<uint8_t> stored = store_image(encode_image(s));
    for (auto _ : state) {
        songtool::Diagnostics d("bench.img");
        benchmark::DoNotOptimize(songtool::decompile_image(stored, d));
    }
    state.counters["max_rss_MiB"] = max_rss_mib();
}
BENCHMARK(BM_DecompileManyEvents)->Unit(benchmark::kMillisecond);

// 1,023 delays behind nothing, each asking for a ring of more than 1 MiB: a 12 KB image
// that would take 1.2 GB. The loader refuses it at the budget, before any machine exists.
void BM_ThousandDelays(benchmark::State& state) {
    ImageSong s;
    ImageMachine master;
    master.master_params = tempo_block(120, 4);
    s.machines = {master};
    ImageMachine delay;
    delay.type = static_cast<uint8_t>(MachineType::vardelay);
    delay.global = ImageBlock::shortest(
        std::vector<uint8_t>(machine_type_info(delay.type)->global_bytes, 0xFF));
    s.machines.resize(1024, delay);
    s.end_tick = 4;
    const std::vector<uint8_t> stored = store_image(encode_image(s));
    int refused = 0;
    for (auto _ : state) {
        try {
            auto song = decode_song(stored);
            create_machines(*song);
            benchmark::DoNotOptimize(song.get());
        } catch (const SongImageError&) {
            ++refused;
        }
    }
    state.counters["refused"] = refused > 0 ? 1 : 0;
    state.counters["max_rss_MiB"] = max_rss_mib();
    state.SetLabel(std::to_string(stored.size()) + " bytes of image");
}
BENCHMARK(BM_ThousandDelays)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvenmoor
