// Cost per output frame of the dynamics machines at settings a song would use.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/frame_counter.h"
#include "machines/dynamics/scomp_ii_machine.h"
#include "machines/dynamics/scomp_machine.h"
#include "machines/dynamics/sdist_machine.h"
#include "machines/dynamics/slimit_machine.h"

namespace halvenmoor {
namespace {

constexpr int kPiece = 128;

// Music-like stereo input: a few partials under a slow amplitude swell, near full scale.
std::vector<float> music(int frames) {
    std::vector<float> v(2 * frames);
    for (int n = 0; n < frames; ++n) {
        const double t = n / 44100.0;
        const double swell = 0.6 + 0.4 * std::sin(2.0 * 3.141592653589793 * 1.3 * t);
        const double l = std::sin(2 * 3.141592653589793 * 110.0 * t) +
                         0.5 * std::sin(2 * 3.141592653589793 * 330.7 * t) +
                         0.25 * std::sin(2 * 3.141592653589793 * 1234.5 * t);
        const double r = std::sin(2 * 3.141592653589793 * 164.8 * t) +
                         0.4 * std::sin(2 * 3.141592653589793 * 659.3 * t);
        v[2 * n] = static_cast<float>(20000.0 * swell * l);
        v[2 * n + 1] = static_cast<float>(20000.0 * swell * r);
    }
    return v;
}

// Feeds one second of input through the machine in pieces of 128 frames, again and again;
// the input is restored before each piece so that the levels stay those of the music.
template <class M>
void run_machine(benchmark::State& state, M& machine) {
    const int frames = 44100 / kPiece * kPiece;
    const std::vector<float> input = music(frames);
    std::array<float, 2 * kPiece> buffer{};
    int at = 0;
    for (auto _ : state) {
        std::copy_n(input.begin() + 2 * at, 2 * kPiece, buffer.begin());
        machine.process(buffer.data(), kPiece, true);
        benchmark::DoNotOptimize(buffer.data());
        at = (at + kPiece) % frames;
    }
    state.SetItemsProcessed(state.iterations() * kPiece);
    set_ns_per_frame(state, static_cast<double>(state.iterations() * kPiece));
}

template <int N>
void apply(Machine& m, const std::array<uint8_t, N>& block) {
    m.global_params = block.data();
    m.tick();
}

void BM_ScompKeyFilter(benchmark::State& state) {
    SongTiming timing;
    ScompMachine m(timing);
    m.init({});
    // Low-pass key at cutoff 40, resonance 20, threshold -15 dB, ratio 4:1, knee 0.5,
    // attack 5 ms, release 150 ms, makeup 4 dB, compress.
    apply<12>(m, {0, 40, 20, 98, 30, 5, 50, 0, 0xDC, 0x05, 4, 1});
    run_machine(state, m);
}
BENCHMARK(BM_ScompKeyFilter);

void BM_ScompIIEnvelope(benchmark::State& state) {
    SongTiming timing;
    ScompIIMachine m(timing);
    m.init({});
    // Envelope detector, threshold -12 dB, ratio 4:1, knee 0.5, 5 ms detector, 200 ms
    // release, makeup 3 dB, compress.
    apply<12>(m, {0xFF, 1, 104, 30, 5, 50, 0, 0xD0, 0x07, 0xFF, 3, 1});
    run_machine(state, m);
}
BENCHMARK(BM_ScompIIEnvelope);

void BM_SlimitMusic(benchmark::State& state) {
    SongTiming timing;
    SlimitMachine m(timing);
    m.init({});
    // Threshold -6 dB, output -0.4 dB, release 100 ms.
    apply<5>(m, {0, 0xFF, 112, 127, 112});
    run_machine(state, m);
}
BENCHMARK(BM_SlimitMusic);

void BM_SdistFilterEnvelope(benchmark::State& state) {
    SongTiming timing;
    SdistMachine m(timing);
    // A two-second decay from full level, morphing to four seconds.
    SdistSetup setup;
    setup.envelope.count = 2;
    setup.envelope.points[0] = {0, 65535, 0, 65535, 0.0, 0};
    setup.envelope.points[1] = {2000, 0, 2000, 0, 0.995, 0};
    const std::vector<uint8_t> init_data = setup.encode();
    m.init(init_data);
    // Slew 4000, clip at +-16000 with amount 1.5, gain +3 dB-ish, low-pass swept by the
    // envelope from cutoff 30 with depth +0.6, resonance 80, gate on.
    apply<14>(m, {0xA0, 0x0F, 0x80, 0x3E, 0x80, 0x3E, 96, 68, 0, 30, 80, 102, 32, 1});
    run_machine(state, m);
}
BENCHMARK(BM_SdistFilterEnvelope);

// A bass drive: clipped at -14.75 dB by 40, +7.5 dB, a low-pass at about 4 kHz with a little
// resonance; no slew limit and no envelope.
void BM_SdistDrive(benchmark::State& state) {
    SongTiming timing;
    SdistMachine m(timing);
    const std::vector<uint8_t> init_data = SdistSetup{}.encode();
    m.init(init_data);
    apply<14>(m, {0xFF, 0xFF, 0x6D, 0x17, 0x6D, 0x17, 40, 74, 0, 79, 10, 0xFF, 0xFF, 0xFF});
    run_machine(state, m);
}
BENCHMARK(BM_SdistDrive);

}  // namespace
}  // namespace halvenmoor
