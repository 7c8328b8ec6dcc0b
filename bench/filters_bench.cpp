// Cost per output frame of the equaliser, filter and reverb machines at settings a song
// would use, with input and with no input once their tails are over.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bench/frame_counter.h"
#include "machines/filters/parameq_machine.h"
#include "machines/filters/pfilter_machine.h"
#include "machines/filters/sreverb_machine.h"
#include "platform/denormals.h"

namespace halvenmoor {
namespace {

constexpr int kPiece = 128;
constexpr double kTwoPi = 6.283185307179586;

// Music-like stereo input: a few partials under a slow swell, well below full scale.
std::vector<float> music(int frames) {
    std::vector<float> v(2 * static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) {
        const double t = n / 44100.0;
        const double swell = 0.6 + 0.4 * std::sin(kTwoPi * 1.3 * t);
        const double l = std::sin(kTwoPi * 55.0 * t) + 0.5 * std::sin(kTwoPi * 330.7 * t) +
                         0.25 * std::sin(kTwoPi * 2234.5 * t);
        const double r = std::sin(kTwoPi * 82.4 * t) + 0.4 * std::sin(kTwoPi * 659.3 * t);
        v[2 * static_cast<size_t>(n)] = static_cast<float>(8000.0 * swell * l);
        v[2 * static_cast<size_t>(n) + 1] = static_cast<float>(8000.0 * swell * r);
    }
    return v;
}

void per_frame_counter(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kPiece);
    set_ns_per_frame(state, static_cast<double>(state.iterations() * kPiece));
}

// One second of music through the machine in 128-frame pieces, over and over, as the
// render thread does it (denormals flushed).
void run_with_input(benchmark::State& state, Machine& m) {
    flush_denormals_to_zero();
    const int frames = 44100 / kPiece * kPiece;
    const std::vector<float> input = music(frames);
    std::array<float, 2 * kPiece> buffer{};
    int at = 0;
    for (auto _ : state) {
        std::copy_n(input.begin() + 2 * at, 2 * kPiece, buffer.begin());
        m.process(buffer.data(), kPiece, true);
        benchmark::DoNotOptimize(buffer.data());
        at = (at + kPiece) % frames;
    }
    per_frame_counter(state);
}

// A second of music, then no input until the machine has reported silence for a while
// (`settle_blocks` more blocks), then the cost of further blocks without input.
void run_after_tail(benchmark::State& state, Machine& m, int settle_blocks) {
    flush_denormals_to_zero();
    const int frames = 44100 / kPiece * kPiece;
    const std::vector<float> input = music(frames);
    std::array<float, 2 * kPiece> buffer{};
    for (int at = 0; at < frames; at += kPiece) {
        std::copy_n(input.begin() + 2 * at, 2 * kPiece, buffer.begin());
        m.process(buffer.data(), kPiece, true);
    }
    int blocks = 0;
    while (m.process(buffer.data(), kPiece, false) && blocks < 100000) ++blocks;
    for (int i = 0; i < settle_blocks; ++i) m.process(buffer.data(), kPiece, false);
    state.counters["tail_blocks"] = blocks;
    bool out = false;
    for (auto _ : state) {
        out = m.process(buffer.data(), kPiece, false);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(out);
    }
    state.counters["reports_output"] = out;
    per_frame_counter(state);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

struct EqBandSetting {
    uint8_t type;
    uint16_t frequency, gain, q;
};

std::unique_ptr<ParameqMachine> make_eq(const SongTiming& timing, std::vector<uint8_t>& block,
                                        std::span<const EqBandSetting> bands) {
    auto m = std::make_unique<ParameqMachine>(timing);
    m->init({});
    const int n = static_cast<int>(bands.size());
    m->set_track_count(n);
    block.assign(7 * bands.size(), 0xFF);
    for (int i = 0; i < n; ++i) {
        uint8_t* p = block.data() + 7 * i;
        p[0] = bands[i].type;
        put16(p + 1, bands[i].frequency);
        put16(p + 3, bands[i].gain);
        put16(p + 5, bands[i].q);
    }
    m->track_params = block.data();
    m->tick();
    return m;
}

// Four bands: low shelf 100 Hz +3 dB, peak 400 Hz -4 dB Q 1.4, peak 2.5 kHz +2 dB Q 0.7,
// high shelf 8 kHz +4 dB.
std::unique_ptr<ParameqMachine> make_eq(const SongTiming& timing, std::vector<uint8_t>& block) {
    static constexpr EqBandSetting kBands[4] = {
        {0, 15226, 390, 512}, {1, 26332, 320, 574}, {1, 39436, 380, 448}, {2, 54925, 400, 512}};
    return make_eq(timing, block, kBands);
}

// Three allpass sections around 300 Hz with radius 0.9, then a fourth-order Butterworth
// low cut at 40 Hz.
std::unique_ptr<PfilterMachine> make_filter(const SongTiming& timing,
                                            std::array<uint8_t, 12>& block) {
    auto m = std::make_unique<PfilterMachine>(timing);
    m->init({});
    block = {4, 0x00, 0x28, 0xFF, 3, 0x14, 0x69, 113, 0xFF, 0xFF, 0xFF, 0xFF};
    m->global_params = block.data();
    m->tick();
    return m;
}

// A hall: room 200, damping 100, wet 40, dry 64 (unity), full width.
std::unique_ptr<SreverbMachine> make_reverb(const SongTiming& timing,
                                            std::array<uint8_t, 5>& block) {
    auto m = std::make_unique<SreverbMachine>(timing);
    m->init({});
    block = {200, 100, 40, 64, 128};
    m->global_params = block.data();
    m->tick();
    return m;
}

void BM_ParameqFourBands(benchmark::State& state) {
    SongTiming timing;
    std::vector<uint8_t> block;
    auto m = make_eq(timing, block);
    run_with_input(state, *m);
}
BENCHMARK(BM_ParameqFourBands);

// One band, as a song colours one instrument: a peak at 320 Hz, -4 dB, Q 1.2.
void BM_ParameqOneBand(benchmark::State& state) {
    SongTiming timing;
    std::vector<uint8_t> block;
    static constexpr EqBandSetting kBand[1] = {{1, 26304, 320, 546}};
    auto m = make_eq(timing, block, kBand);
    run_with_input(state, *m);
}
BENCHMARK(BM_ParameqOneBand);

// Two bands, as on a master: a low shelf at 70 Hz, +1.5 dB, and a high shelf at 12 kHz, -2 dB.
void BM_ParameqTwoShelves(benchmark::State& state) {
    SongTiming timing;
    std::vector<uint8_t> block;
    static constexpr EqBandSetting kBands[2] = {{0, 11885, 375, 512}, {2, 60688, 340, 512}};
    auto m = make_eq(timing, block, kBands);
    run_with_input(state, *m);
}
BENCHMARK(BM_ParameqTwoShelves);

void BM_ParameqAfterTail(benchmark::State& state) {
    SongTiming timing;
    std::vector<uint8_t> block;
    auto m = make_eq(timing, block);
    run_after_tail(state, *m, 0);
}
BENCHMARK(BM_ParameqAfterTail);

void BM_PfilterAllpass3Highpass4(benchmark::State& state) {
    SongTiming timing;
    std::array<uint8_t, 12> block;
    auto m = make_filter(timing, block);
    run_with_input(state, *m);
}
BENCHMARK(BM_PfilterAllpass3Highpass4);

// The high-pass stage alone, as a reverb send's low cut: fourth-order Butterworth at
// 180 Hz, the allpass stage off.
void BM_PfilterHighpass4(benchmark::State& state) {
    SongTiming timing;
    std::array<uint8_t, 12> block;
    auto m = make_filter(timing, block);
    block = {4, 0x00, 0xB4, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    m->tick();
    run_with_input(state, *m);
}
BENCHMARK(BM_PfilterHighpass4);

// The stages keep ringing (below the silence level) until their history has decayed to
// exact zero; from then on a block without input costs nothing but the check.
void BM_PfilterAfterTail(benchmark::State& state) {
    SongTiming timing;
    std::array<uint8_t, 12> block;
    auto m = make_filter(timing, block);
    int rest_blocks = 0;
    {
        // Count the blocks until the stages are at rest, on a copy.
        SongTiming t2;
        std::array<uint8_t, 12> b2;
        auto probe = make_filter(t2, b2);
        flush_denormals_to_zero();
        const std::vector<float> input = music(44032);
        std::array<float, 2 * kPiece> buffer{};
        for (int at = 0; at < 44032; at += kPiece) {
            std::copy_n(input.begin() + 2 * at, 2 * kPiece, buffer.begin());
            probe->process(buffer.data(), kPiece, true);
        }
        while (!(probe->hp_left.at_rest() && probe->hp_right.at_rest() &&
                 probe->ap_left.at_rest() && probe->ap_right.at_rest()) &&
               rest_blocks < 1000000) {
            probe->process(buffer.data(), kPiece, false);
            ++rest_blocks;
        }
    }
    state.counters["blocks_to_rest"] = rest_blocks;
    run_after_tail(state, *m, rest_blocks);
}
BENCHMARK(BM_PfilterAfterTail);

void BM_SreverbHall(benchmark::State& state) {
    SongTiming timing;
    std::array<uint8_t, 5> block;
    auto m = make_reverb(timing, block);
    run_with_input(state, *m);
}
BENCHMARK(BM_SreverbHall);

void BM_SreverbAfterTail(benchmark::State& state) {
    SongTiming timing;
    std::array<uint8_t, 5> block;
    auto m = make_reverb(timing, block);
    run_after_tail(state, *m, 0);
}
BENCHMARK(BM_SreverbAfterTail);

}  // namespace
}  // namespace halvenmoor
