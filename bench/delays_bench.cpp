// Cost per output frame of the delay machines at settings a song would use, in blocks of
// 128 frames (the player's block). The "ns_per_frame" counter is the figure to
// compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/frame_counter.h"
#include "machines/delays/vardelay_machine.h"
#include "machines/delays/zdelay_machine.h"

namespace halvenmoor {
namespace {

constexpr int kBlock = 128;

// A block of noise at about -12 dB of the 16-bit full scale, different in each channel.
std::vector<float> noise_block() {
    std::vector<float> v(2 * kBlock);
    uint32_t s = 12345;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 23) * 8000.0f;
    }
    return v;
}

template <class M, size_t N>
std::unique_ptr<M> make_machine(SongTiming& timing, std::array<uint8_t, N>& block) {
    auto m = std::make_unique<M>(timing);
    m->init({});
    m->global_params = block.data();
    m->tick();
    return m;
}

void set_ns_per_frame(benchmark::State& state) {
    halvenmoor::set_ns_per_frame(state, static_cast<double>(state.iterations()) * kBlock);
}

template <class M, size_t N>
void run_with_input(benchmark::State& state, std::array<uint8_t, N> block) {
    SongTiming timing;
    auto m = make_machine<M>(timing, block);
    const std::vector<float> in = noise_block();
    std::vector<float> buf(2 * kBlock);
    for (int i = 0; i < 400; ++i) {  // fill the ring and end the creation glide
        std::copy(in.begin(), in.end(), buf.begin());
        m->process(buf.data(), kBlock, true);
    }
    for (auto _ : state) {
        std::copy(in.begin(), in.end(), buf.begin());
        benchmark::DoNotOptimize(m->process(buf.data(), kBlock, true));
        benchmark::ClobberMemory();
    }
    set_ns_per_frame(state);
}

template <class M, size_t N>
void run_silent(benchmark::State& state, std::array<uint8_t, N> block, int warm_blocks) {
    SongTiming timing;
    auto m = make_machine<M>(timing, block);
    std::vector<float> buf(2 * kBlock, 0.0f);
    for (int i = 0; i < warm_blocks; ++i) m->process(buf.data(), kBlock, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m->process(buf.data(), kBlock, false));
        benchmark::ClobberMemory();
    }
    set_ns_per_frame(state);
}

// vardelay block: lfo_rate, lfo_depth (2), delay_time (2), feedback, dry, wet.
// Echo: 375 ms (delay_time 3750), swept by 40 frames at 0.5 Hz, feedback 0.5, wet 0.5.
constexpr std::array<uint8_t, 8> kVardelayEcho = {25, 20, 0, 0xA6, 0x0E, 96, 127, 96};
// Chorus: 10 ms (delay_time 100) swept by 200 frames at 1 Hz, little feedback.
constexpr std::array<uint8_t, 8> kVardelayChorus = {50, 100, 0, 100, 0, 72, 127, 100};

// zdelay block: lfo_rate, lfo_depth (2), stereo_phase, delay_length (2), feedback, dry,
// wet. Chorus: about 220 frames (word 30000), depth 0.25 at 1 Hz, right channel a quarter
// period ahead.
constexpr std::array<uint8_t, 9> kZdelayChorus = {100, 0xE8, 0x03, 32, 0x30, 0x75, 100, 127, 100};
// Echo: about 19,700 frames (word 55000), a slight wobble, feedback -6 dB.
constexpr std::array<uint8_t, 9> kZdelayEcho = {60, 20, 0, 0, 0xD8, 0xD6, 96, 127, 100};
// Flanger: about 60 frames (word 22772) swept down to about 25 by depth 0.3 at 0.5 Hz,
// feedback 0.678, wet only (tests/songs/zdelay_flanger.yaml).
constexpr std::array<uint8_t, 9> kZdelayFlanger = {90, 0xB0, 0x04, 0, 0xF4, 0x58, 104, 0, 128};

void BM_VardelayEcho(benchmark::State& s) {
    run_with_input<VardelayMachine>(s, kVardelayEcho);
}
void BM_VardelayChorus(benchmark::State& s) {
    run_with_input<VardelayMachine>(s, kVardelayChorus);
}
// After the tail: the ring is cleared and every block returns at once.
void BM_VardelayAfterTail(benchmark::State& s) {
    run_silent<VardelayMachine>(s, kVardelayEcho, 0);
}
void BM_ZdelayChorus(benchmark::State& s) {
    run_with_input<ZdelayMachine>(s, kZdelayChorus);
}
void BM_ZdelayEcho(benchmark::State& s) {
    run_with_input<ZdelayMachine>(s, kZdelayEcho);
}
void BM_ZdelayFlanger(benchmark::State& s) {
    run_with_input<ZdelayMachine>(s, kZdelayFlanger);
}
// Silent: no input and a silent ring, after the creation glide has ended.
void BM_ZdelaySilent(benchmark::State& s) {
    run_silent<ZdelayMachine>(s, kZdelayChorus, 200);
}

BENCHMARK(BM_VardelayEcho);
BENCHMARK(BM_VardelayChorus);
BENCHMARK(BM_VardelayAfterTail);
BENCHMARK(BM_ZdelayChorus);
BENCHMARK(BM_ZdelayEcho);
BENCHMARK(BM_ZdelayFlanger);
BENCHMARK(BM_ZdelaySilent);

}  // namespace
}  // namespace halvenmoor
