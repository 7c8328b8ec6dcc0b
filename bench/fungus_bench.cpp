// Cost per output frame of the synthesizer at settings a song would use, in blocks of 128
// frames (the player's block). The "ns_per_frame" counter is the figure to
// compare.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/frame_counter.h"
#include "machines/fungus/fungus_init_data.h"
#include "machines/fungus/fungus_machine.h"
#include "machines/fungus/fungus_oscillators.h"
#include "dsp/waveform_bank.h"

namespace halvenmoor {
namespace {

constexpr int kBlock = 128;

EnvelopePoint point(uint16_t ms, uint16_t level, double curve, int8_t flag = 0) {
    EnvelopePoint p;
    p.time0 = ms;
    p.level0 = level;
    p.level1 = level;
    p.curve = curve;
    p.flag = flag;
    return p;
}

// Amplitude: 5 ms attack, held until released, 200 ms release. Filter envelopes: a decay to
// a sustained level, so the cutoff keeps a sweep's shape. The others are flat.
std::vector<uint8_t> init_data() {
    FungusInitData d;
    for (EnvelopeDefinition& e : d.envelopes) e.reset();
    auto set = [](EnvelopeDefinition& e, std::initializer_list<EnvelopePoint> points) {
        for (const EnvelopePoint& p : points) e.points[static_cast<std::size_t>(e.count++)] = p;
    };
    set(d.envelopes[FungusInitData::kAmplitude],
        {point(0, 0, 0.99), point(5, 65535, 0.99, kEnvelopeLoopEndFlag), point(200, 0, 0.995)});
    for (int role : {FungusInitData::kFilterA, FungusInitData::kFilterB}) {
        set(d.envelopes[static_cast<std::size_t>(role)],
            {point(0, 65535, 0.99), point(300, 20000, 0.995, kEnvelopeLoopEndFlag),
             point(200, 0, 0.995)});
    }
    set(d.envelopes[FungusInitData::kPitch], {point(0, 0, 0.99)});
    set(d.envelopes[FungusInitData::kPhaseModulation], {point(0, 0, 0.99)});
    return d.encode();
}

struct Sound {
    int voices;
    uint8_t unison;
    uint8_t filter_a;  // type
    uint8_t filter_b;
    bool plain = false;  // without the sub oscillator and phase modulation
};

// A detuned two-saw sound with a sine sub, phase modulation, an LFO on filter A's cutoff, and
// held notes on `voices` tracks.
struct Synth {
    SongTiming timing{5512};
    std::vector<uint8_t> init = init_data();
    std::unique_ptr<FungusMachine> m = std::make_unique<FungusMachine>(timing);
    std::array<uint8_t, 48> global{};
    std::vector<uint8_t> tracks = std::vector<uint8_t>(5 * 16, 0xFF);
    std::vector<float> buffer = std::vector<float>(2 * kBlock);

    explicit Synth(const Sound& s) {
        m->init(init);
        m->set_track_count(16);
        const uint8_t g[48] = {
            1,          0,   0,            // osc1 saw, offset 0, single read
            1,          0,   0,            // osc2 saw
            64,         70,                // osc2 transpose 0, fine +6/63 semitone
            0,          0,   12,           // free phases, no invert, pm depth 12 << 12
            0,          64,                // pm envelope morph, amount 0
            72,         64,  0,            // spread, balance 64, add
            0,          32,                // sub sine at 1/4
            0,          64,  0,            // pitch envelope off
            0,          0,                 // no glide
            s.filter_a, 70,  60,  0,  96,  // filter A: type, cutoff, resonance, morph, amount
            s.filter_b, 100, 30,  0,  80,  // filter B
            0,          0,                 // series, amp morph
            0,          40,  0,   30, 7,   // LFO 1: sine, ~2 Hz, amount 30 on cutoff A
            0,          0,   0,   0,  0,   // LFO 2 idle
            s.unison,   30,  100,          // unison copies, detune, spread
        };
        std::copy(std::begin(g), std::end(g), global.begin());
        if (s.plain) {
            global[FungusMachine::Offset::pm_depth] = 0;
            global[FungusMachine::Offset::subosc_level] = 0;
        }
        for (int t = 0; t < 16; ++t) {
            uint8_t* p = tracks.data() + 5 * t;
            p[0] = static_cast<uint8_t>(t < s.voices ? 0x31 + (7 * t) % 36 : 0);
            p[1] = 100;
            p[2] = 0xFF;
            p[3] = 0;
            p[4] = static_cast<uint8_t>(24 + 5 * t);
        }
        m->global_params = global.data();
        m->track_params = tracks.data();
        m->tick();
        for (int i = 0; i < 200; ++i) m->process(buffer.data(), kBlock, false);
    }
};

void set_ns_per_frame(benchmark::State& state) {
    halvenmoor::set_ns_per_frame(state, static_cast<double>(state.iterations()) * kBlock);
}

void run(benchmark::State& state, Sound sound) {
    Synth s(sound);
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.m->process(s.buffer.data(), kBlock, false));
        benchmark::ClobberMemory();
    }
    set_ns_per_frame(state);
}

// (a) one voice, one copy, filter A a 12 dB low-pass.
void BM_FungusOneVoice(benchmark::State& state) {
    run(state, {1, 1, 1, 0});
}
// (b) one voice, 16 copies.
void BM_FungusOneVoiceUnison16(benchmark::State& state) {
    run(state, {1, 16, 1, 0});
}
// (c) 16 voices, 4 copies each, both filters.
void BM_Fungus16VoicesUnison4(benchmark::State& state) {
    run(state, {16, 4, 1, 2});
}
// Three voices, two copies each, filter A alone: the shape of a chord pad.
void BM_Fungus3VoicesUnison2(benchmark::State& state) {
    run(state, {3, 2, 1, 0});
}
// The same chord without the sub oscillator and phase modulation, as halvenmoor's pad plays.
void BM_Fungus3VoicesUnison2Plain(benchmark::State& state) {
    run(state, {3, 2, 1, 0, true});
}
// 16 voices, 16 copies each, both filters: the most a song can ask for.
void BM_Fungus16VoicesUnison16(benchmark::State& state) {
    run(state, {16, 16, 5, 2});
}

// (d) no voice active: only the LFOs and slides run.
void BM_FungusIdle(benchmark::State& state) {
    Synth s({0, 1, 1, 0});
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.m->process(s.buffer.data(), kBlock, false));
        benchmark::ClobberMemory();
    }
    set_ns_per_frame(state);
}

// Machine creation and init: the shared tables are built by the first one only.
void BM_FungusCreateAndInit(benchmark::State& state) {
    SongTiming timing{5512};
    const std::vector<uint8_t> init = init_data();
    for (auto _ : state) {
        auto m = std::make_unique<FungusMachine>(timing);
        m->init(init);
        benchmark::DoNotOptimize(m.get());
    }
}

// The oscillators alone: 16 copies, one chunk of 64 oversampled frames (half a block of
// output), by the split loop the machine uses and by the plain reference loop.
template <bool kPlain>
void BM_Oscillators16Copies(benchmark::State& state) {
    static const WaveformBank& bank = WaveformBank::shared();
    float detune[16], pan[16];
    for (int j = 0; j < 16; ++j) {
        detune[j] = 1.0f + 0.001f * static_cast<float>(j - 8);
        pan[j] = 0.05f * static_cast<float>(j - 8);
    }
    FungusOscillatorSetup s;
    s.copies = 16;
    s.detune = detune;
    s.pan_offset = pan;
    s.spread = 0.1;
    s.base_increment = 48740.4453125 * 220.0;
    s.osc2_ratio = 1.006;
    s.pm_depth = 12 << 12;
    s.osc1_gain = 0.4;
    s.osc2_gain = 0.4;
    s.sub_gain = 0.2;
    s.osc1_table = bank.shape(1);
    s.osc2_table = bank.shape(1);
    s.sub_table = bank.shape(0);
    FungusOscillators o;
    NoiseGenerator noise;
    std::array<float, 128> out{};
    for (auto _ : state) {
        if constexpr (kPlain) {
            o.render_plain(s, out.data(), 64, noise);
        } else {
            o.render(s, out.data(), 64, noise);
        }
        benchmark::ClobberMemory();
    }
    // 64 oversampled frames are 32 output frames.
    halvenmoor::set_ns_per_frame(state, static_cast<double>(state.iterations()) * 32);
}

BENCHMARK(BM_Oscillators16Copies<false>);
BENCHMARK(BM_Oscillators16Copies<true>);
BENCHMARK(BM_FungusOneVoice);
BENCHMARK(BM_FungusOneVoiceUnison16);
BENCHMARK(BM_Fungus16VoicesUnison4);
BENCHMARK(BM_Fungus3VoicesUnison2);
BENCHMARK(BM_Fungus3VoicesUnison2Plain);
BENCHMARK(BM_Fungus16VoicesUnison16);
BENCHMARK(BM_FungusIdle);
BENCHMARK(BM_FungusCreateAndInit);

}  // namespace
}  // namespace halvenmoor
