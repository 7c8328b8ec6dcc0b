// Start-up cost of the shared tables (both biquad tables, the waveform bank), the envelope's
// cost per advance call, and the sample generator's cost per output frame with 16 voices
// playing, in blocks of 128 frames (the player's block). For process, the "ns_per_frame"
// counter is the figure to compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/frame_counter.h"
#include "dsp/biquad_table.h"
#include "dsp/envelope_state.h"
#include "dsp/table_filter.h"
#include "machines/samplegen/samplegen_machine.h"
#include "dsp/waveform_bank.h"

namespace halvenmoor {
namespace {

constexpr int kBlock = 128;

void BM_BiquadTablesBuild(benchmark::State& state) {
    for (auto _ : state) {
        BiquadTable synth, effect;
        synth.build(88200, ResonanceMapping::offset);
        effect.build(44100, ResonanceMapping::plain);
        benchmark::DoNotOptimize(synth.kind(0));
        benchmark::DoNotOptimize(effect.kind(0));
    }
}
BENCHMARK(BM_BiquadTablesBuild)->Unit(benchmark::kMillisecond);

void BM_BiquadTableBuild(benchmark::State& state) {
    const bool synth = state.range(0) == 88200;
    for (auto _ : state) {
        BiquadTable t;
        t.build(synth ? 88200 : 44100, synth ? ResonanceMapping::offset : ResonanceMapping::plain);
        benchmark::DoNotOptimize(t.kind(0));
    }
}
BENCHMARK(BM_BiquadTableBuild)->Arg(88200)->Arg(44100)->Unit(benchmark::kMillisecond);

void BM_WaveformBankBuild(benchmark::State& state) {
    for (auto _ : state) {
        WaveformBank bank;
        bank.build(WaveformBank::kLevels, WaveformBank::kFirstHarmonicLimit);
        benchmark::DoNotOptimize(bank.shape(0));
    }
}
BENCHMARK(BM_WaveformBankBuild)->Unit(benchmark::kMillisecond);

// A long envelope of curved segments: attack, decay, a sustain loop, release.
EnvelopeDefinition long_envelope() {
    EnvelopeDefinition d;
    const struct {
        uint16_t time, level;
        double curve;
        int8_t flag;
    } pts[] = {{0, 0, 0, 0},         {5, 65535, 1.3, 0},   {300, 30000, 0.99, 1},
               {400, 50000, 1.2, 0}, {400, 30000, 0.8, 2}, {2000, 0, 0.995, 0}};
    for (const auto& p : pts) {
        EnvelopePoint& e = d.points[d.count++];
        e.time0 = p.time;
        e.level0 = e.level1 = p.level;
        e.curve = p.curve;
        e.flag = p.flag;
    }
    return d;
}

// Per advance call: n = range(0) samples, fill = range(1); the synthesizer's case is 64.
// TableFilter on 64 frames (a synthesizer chunk) of a steady signal, in ns per frame:
// Arg 1 one filter alone (run), 2 and 3 that many low-passes in series stepped together
// (run_together), against Arg 0, one filter by the plain scalar reference (run_plain).
void BM_TableFilter(benchmark::State& state) {
    constexpr int kFrames = 64;
    std::vector<TableFilter> filters(3, TableFilter(synth_biquad_table()));
    for (TableFilter& f : filters) f.type = 1;
    std::vector<float> source(2 * kFrames), buffer(2 * kFrames);
    for (int k = 0; k < 2 * kFrames; ++k)
        source[k] = static_cast<float>((k * 37 % 101) * 100 - 5000);
    const int count = static_cast<int>(state.range(0));
    TableFilter::Job jobs[3];
    for (int j = 0; j < 3; ++j)
        jobs[j] = {&filters[j], buffer.data(), 0.3f + 0.2f * static_cast<float>(j), 0.5f};
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), buffer.begin());
        if (count == 0) {
            filters[0].run_plain(buffer.data(), kFrames, 0.3f, 0.5f);
        } else {
            TableFilter::run_together({jobs, static_cast<std::size_t>(count)}, kFrames);
        }
        benchmark::ClobberMemory();
    }
    set_ns_per_frame(state, static_cast<double>(state.iterations()) * kFrames);
}
BENCHMARK(BM_TableFilter)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_EnvelopeAdvance(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool fill = state.range(1) != 0;
    const EnvelopeDefinition d = long_envelope();
    EnvelopeState s;
    s.trigger(d, 0.3, true, 2);
    int64_t calls = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.advance(n, fill));
        if (++calls % 4096 == 0) s.release();
        if (s.run_out) s.trigger(d, 0.3, true, 2);
    }
    benchmark::DoNotOptimize(s.buffer.data());
}
BENCHMARK(BM_EnvelopeAdvance)->Args({1, 0})->Args({64, 0})->Args({64, 1});

// A slot 0 of 65,535 samples (noise shaped by a decaying envelope), as a long drum sound.
std::vector<uint8_t> long_sample_program() {
    SampleProgram p;
    GenerateCommand g;
    g.mode = kNoise;
    g.noise_hold = 1;
    g.length = 65535;
    g.slot = 0;
    p.commands.push_back(g);
    EnvelopeCommand e;
    e.length = 65535;
    e.slot = 1;
    EnvelopePoint& p0 = e.envelope.points[e.envelope.count++];
    p0.level0 = 65535;
    EnvelopePoint& p1 = e.envelope.points[e.envelope.count++];
    p1.time0 = 1500;
    p1.curve = 0.995;
    p.commands.push_back(e);
    p.commands.push_back(CombineCommand{1, kMultiply, 0});
    return encode_sample_program(p);
}

void BM_SamplegenProcess16Voices(benchmark::State& state) {
    SongTiming timing;
    timing.samples_per_tick = 5512;
    SamplegenMachine m(timing);
    const std::vector<uint8_t> program = long_sample_program();
    m.init(program);
    m.set_track_count(16);
    // Every track starts a note at its own delay, so the voices play at staggered positions.
    std::vector<uint8_t> block(3 * 16);
    for (int t = 0; t < 16; ++t) {
        block[3 * t] = 60;
        block[3 * t + 1] = static_cast<uint8_t>(100 + t);
        block[3 * t + 2] = static_cast<uint8_t>(8 * t);
    }
    m.track_params = block.data();
    m.tick();
    std::vector<float> buf(2 * kBlock);
    for (int i = 0; i < 40; ++i) m.process(buf.data(), kBlock, false);
    int64_t calls = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.process(buf.data(), kBlock, false));
        benchmark::ClobberMemory();
        // Restart well before the 512-block sample ends, so 16 voices always play.
        if (++calls % 400 == 0) m.tick();
    }
    set_ns_per_frame(state, static_cast<double>(state.iterations()) * kBlock);
}
BENCHMARK(BM_SamplegenProcess16Voices);

}  // namespace
}  // namespace halvenmoor
