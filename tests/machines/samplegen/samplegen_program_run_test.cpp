#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "machines/samplegen/samplegen_machine.h"
#include "samplegen_test_util.h"

namespace halvenmoor {
namespace {

using namespace test;

constexpr double kPi = std::numbers::pi;

std::vector<float> run_slot(const SampleProgram& program, int slot) {
    SongTiming timing;
    SamplegenMachine m(timing);
    build(m, program);
    EXPECT_EQ(m.slots[slot].count, static_cast<int>(m.slots[slot].samples.size()));
    return m.slots[slot].samples;
}

SampleProgram program_of(std::initializer_list<SampleCommand> commands) {
    SampleProgram p;
    for (const SampleCommand& c : commands) p.commands.push_back(c);
    return p;
}

TEST(SampleProgramRun, SineWithEqualFrequenciesIsASteadyTone) {
    GenerateCommand g = sine(440, 2000, 0);
    g.frequency_envelope = envelope({{0, 0.0}, {10, 1.0, 0.5}, {10, 0.2}});  // ignored
    const std::vector<float> s = run_slot(program_of({g}), 0);
    ASSERT_EQ(s.size(), 2000u);
    EXPECT_EQ(s[0], 0.0f);
    for (int k = 0; k < 2000; ++k) {
        ASSERT_NEAR(s[k], std::sin(k * 2 * kPi * 440 / 44100), 2e-6) << k;
    }
    // The envelope value picks the frequency between start and end: 0.2 of 0..882 Hz.
    GenerateCommand sweep = sine(0, 500, 0);
    sweep.end_frequency = 882;
    sweep.frequency_envelope = hold(0.2);
    const std::vector<float> t = run_slot(program_of({sweep}), 0);
    const double hz = 0.2f * 882.0;
    for (int k = 0; k < 500; ++k) ASSERT_NEAR(t[k], std::sin(k * 2 * kPi * hz / 44100), 2e-6) << k;
}

// The noise sequence after seeding, computed from its definition.
std::vector<float> noise_values(int n) {
    uint32_t w[4] = {26474, 13075, 18376, 31291};
    std::vector<float> out;
    for (int i = 0; i < n; ++i) {
        const uint32_t s = (w[0] + w[1] + w[2] + w[3]) % 65536;
        w[0] = w[1];
        w[1] = w[2];
        w[2] = w[3];
        w[3] = s;
        const int v = s >= 32768 ? static_cast<int>(s) - 65536 : static_cast<int>(s);
        out.push_back(static_cast<float>(v / 32768.0));
    }
    return out;
}

GenerateCommand noise(int hold_samples, int length, int slot) {
    GenerateCommand g = sine(1000, length, slot);
    g.mode = kNoise;
    g.noise_hold = static_cast<int8_t>(hold_samples);
    return g;
}

TEST(SampleProgramRun, NoiseHoldsAndContinuesOneSequence) {
    const std::vector<float> draws = noise_values(100);
    EXPECT_EQ(draws[0], 23680.0f / 32768.0f);
    struct Case {
        int hold;
        int every;  // samples per value; 0: one value for the whole slot
    };
    for (Case c : {Case{1, 1}, Case{3, 3}, Case{0, 0}, Case{-2, 0}}) {
        const std::vector<float> s = run_slot(program_of({noise(c.hold, 60, 0)}), 0);
        for (int k = 0; k < 60; ++k) {
            ASSERT_EQ(s[k], draws[c.every == 0 ? 0 : k / c.every]) << c.hold << " " << k;
        }
    }
    // A second noise command goes on where the first stopped; a new machine starts again.
    SongTiming timing;
    SamplegenMachine m(timing);
    build(m, program_of({noise(1, 10, 1), noise(2, 10, 2)}));
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(m.slots[1].samples[k], draws[k]);
        EXPECT_EQ(m.slots[2].samples[k], draws[10 + k / 2]);
    }
    SamplegenMachine again(timing);
    build(again, program_of({noise(1, 10, 1)}));
    EXPECT_EQ(again.slots[1].samples[0], draws[0]);
}

GenerateCommand wave(std::vector<int8_t> data, int cycle_length, int loop_start, int loop_end,
                     int length, int ping_pong = 0, int lead_in = 0) {
    // 441 Hz: the position moves cycle_length / 100 data samples per output sample
    // (441 x cycle_length / 44100, exact for these values).
    GenerateCommand g = sine(441, length, 0);
    g.mode = kWavetable;
    g.data = std::move(data);
    g.cycle_length = static_cast<uint16_t>(cycle_length);
    g.loop_start = static_cast<uint16_t>(loop_start);
    g.loop_end = static_cast<uint16_t>(loop_end);
    g.ping_pong = static_cast<int8_t>(ping_pong);
    g.lead_in = static_cast<uint16_t>(lead_in);
    return g;
}

const std::vector<int8_t> kRamp = {0, 10, 20, 30, 40, 50, 60, 70, 80};

void expect_positions(const std::vector<float>& s, const std::vector<double>& positions,
                      const std::vector<int8_t>& data, const char* what) {
    ASSERT_GE(s.size(), positions.size());
    for (size_t k = 0; k < positions.size(); ++k) {
        const int i = static_cast<int>(positions[k]);
        const double frac = positions[k] - i;
        const double d1 = frac > 0 ? data[i + 1] : data[i];
        EXPECT_FLOAT_EQ(s[k], static_cast<float>((data[i] + (d1 - data[i]) * frac) / 128))
            << what << " sample " << k;
    }
}

TEST(SampleProgramRun, WavetableLoops) {
    // Lead-in: 10 silent samples, then the data from its start.
    std::vector<float> s = run_slot(program_of({wave(kRamp, 100, 2, 5, 20, 0, 10)}), 0);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(s[k], 0.0f);
    EXPECT_EQ(s[10], 0.0f / 128);
    EXPECT_EQ(s[11], 10.0f / 128);
    // lead_in at or beyond the length: all zeros.
    s = run_slot(program_of({wave(kRamp, 100, 2, 5, 20, 0, 20)}), 0);
    for (float v : s) EXPECT_EQ(v, 0.0f);
    // No data: silence of the full length.
    s = run_slot(program_of({wave({}, 100, 2, 5, 20)}), 0);
    ASSERT_EQ(s.size(), 20u);
    for (float v : s) EXPECT_EQ(v, 0.0f);

    // Forward, one data sample per step, loop 2..5: the data before the loop plays once.
    s = run_slot(program_of({wave(kRamp, 100, 2, 5, 12)}), 0);
    expect_positions(s, {0, 1, 2, 3, 4, 2, 3, 4, 2, 3, 4, 2}, kRamp, "forward");
    // Eleven data samples per step over a loop of 4 (2..6): two or three wraps per sample.
    // 0; 11 -> 7 -> 3; 14 -> 10 -> 6 -> 2; 13 -> 9 -> 5; 16 -> 12 -> 8 -> 4; 15 -> 3 ...
    s = run_slot(program_of({wave(kRamp, 1100, 2, 6, 8)}), 0);
    expect_positions(s, {0, 3, 2, 5, 4, 3, 2, 5}, kRamp, "several wraps");
    // Half a data sample per step: linear interpolation between neighbours.
    s = run_slot(program_of({wave(kRamp, 50, 0, 4, 10)}), 0);
    expect_positions(s, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 0, 0.5}, kRamp, "interpolated");

    // Back and forth over 2..5: landing exactly on loop_end turns without moving.
    s = run_slot(program_of({wave(kRamp, 100, 2, 5, 16, 1)}), 0);
    expect_positions(s, {0, 1, 2, 3, 4, 5, 4, 3, 2, 3, 4, 5, 4, 3, 2, 3}, kRamp, "ping-pong");
    // 1.5 per step over 2..5: 0, 1.5, 3, 4.5, 6 -> 4 (back), 2.5, 1 -> 3 (forward), 4.5,
    // 6 -> 4, 2.5, 1 -> 3.
    s = run_slot(program_of({wave(kRamp, 150, 2, 5, 11, 1)}), 0);
    expect_positions(s, {0, 1.5, 3, 4.5, 4, 2.5, 3, 4.5, 4, 2.5, 3}, kRamp, "ping-pong 1.5");
}

// The loop rules done the plain way, one subtraction or mirror at a time.
std::vector<float> plain_wavetable(const GenerateCommand& g) {
    std::vector<float> out(g.length, 0.0f);
    const double ls = g.loop_start, le = g.loop_end;
    double pos = 0, dir = 1;
    bool looping = false;
    for (int k = g.lead_in; k < g.length; ++k) {
        const int i = static_cast<int>(pos);
        const double d0 = g.data[i];
        const double d1 = pos > i ? g.data[i + 1] : d0;
        out[k] = static_cast<float>((d0 + (d1 - d0) * (pos - i)) / 128);
        pos +=
            g.start_frequency * static_cast<double>(g.cycle_length) * dir * 2.2675736961451248e-05;
        if (g.ping_pong == 0) {
            while (pos >= le) pos -= le - ls;
        } else {
            for (;;) {
                if (pos >= le) {
                    if (pos == le) {
                        dir = -1;
                        looping = true;
                        break;
                    }
                    pos = 2 * le - pos;
                    dir = -1;
                    looping = true;
                } else if (looping && pos < ls) {
                    pos = 2 * ls - pos;
                    dir = 1;
                } else {
                    break;
                }
            }
        }
    }
    return out;
}

TEST(SampleProgramRun, LargeStepsMatchThePlainLoopRules) {
    std::vector<int8_t> data(64);
    for (int i = 0; i < 64; ++i) data[i] = static_cast<int8_t>((i * 37) % 255 - 127);
    struct Case {
        int hz, cycle_length, loop_start, loop_end, ping_pong;
    };
    const Case cases[] = {
        {8820, 5001, 10, 13, 0},   {8820, 5001, 10, 13, 1}, {65535, 65535, 0, 1, 0},
        {65535, 65535, 20, 21, 1}, {3000, 777, 5, 60, 1},   {12345, 4321, 30, 63, 0},
    };
    for (const Case& c : cases) {
        GenerateCommand g = wave(data, c.cycle_length, c.loop_start, c.loop_end, 500, c.ping_pong);
        g.start_frequency = g.end_frequency = static_cast<uint16_t>(c.hz);
        const std::vector<float> s = run_slot(program_of({g}), 0);
        const std::vector<float> expected = plain_wavetable(g);
        for (int k = 0; k < 500; ++k) {
            ASSERT_EQ(s[k], expected[k]) << c.hz << " " << c.cycle_length << " " << k;
        }
    }
}

TEST(SampleProgramRun, EnvelopeAndCombine) {
    // Sample k of an envelope slot is the value after k + 1 steps; the last segment runs
    // out on its final sample.
    const std::vector<float> ramp =
        run_slot(program_of({envelope_command(4420, envelope({{0, 0.0}, {100, 1.0}}), 0)}), 0);
    for (int k = 0; k < 4409; ++k)
        ASSERT_FLOAT_EQ(ramp[k], static_cast<float>(k + 1) / 4410.0f) << k;
    for (int k = 4409; k < 4420; ++k) EXPECT_EQ(ramp[k], 0.0f);

    struct Case {
        int8_t operation;
        float expected;
    };
    // Slot 1 holds 0.4 (10 samples), slot 2 holds 0.2 (6 samples).
    for (Case c : {Case{kCopy, 0.4f}, Case{kMultiply, 0.4f * 0.2f}, Case{kAdd, 0.4f + 0.2f},
                   Case{7, 0.4f + 0.2f}, Case{-3, 0.4f + 0.2f}}) {
        SongTiming timing;
        SamplegenMachine m(timing);
        build(m, program_of({envelope_command(10, hold(0.4), 1), envelope_command(6, hold(0.2), 2),
                             CombineCommand{1, c.operation, 2}}));
        ASSERT_EQ(m.slots[2].count, 6);
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(m.slots[2].samples[k], c.expected) << int(c.operation);
        // Into the longer slot: only the shorter count is touched.
        SamplegenMachine n(timing);
        build(n, program_of({envelope_command(10, hold(0.4), 1), envelope_command(6, hold(0.2), 2),
                             CombineCommand{2, c.operation, 1}}));
        ASSERT_EQ(n.slots[1].count, 10);
        const float into = c.operation == kCopy       ? 0.2f
                           : c.operation == kMultiply ? 0.2f * 0.4f
                                                      : 0.2f + 0.4f;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(n.slots[1].samples[k], into);
        for (int k = 6; k < 10; ++k) EXPECT_EQ(n.slots[1].samples[k], 0.4f);
    }
}

TEST(SampleProgramRun, GenerateReplacesAFilledSlot) {
    SongTiming timing;
    SamplegenMachine m(timing);
    build(m, program_of({envelope_command(80, hold(0.2), 0), envelope_command(100, hold(0.4), 1),
                         sine(441, 50, 1), CombineCommand{1, kAdd, 0},
                         // Slot 7 does not exist: the command is skipped, the program goes on.
                         sine(441, 30, 7), CombineCommand{2, kCopy, 0}}));
    ASSERT_EQ(m.slots[1].count, 50);
    ASSERT_EQ(m.slots[1].samples.size(), 50u);
    EXPECT_EQ(m.slots[0].count, 80);
    for (int k = 0; k < 50; ++k) {
        ASSERT_FLOAT_EQ(m.slots[0].samples[k], 0.2f + m.slots[1].samples[k]) << k;
    }
    for (int k = 50; k < 80; ++k) EXPECT_EQ(m.slots[0].samples[k], 0.2f);
    // Slot 2 is empty: copying it changes nothing.
    EXPECT_EQ(m.slots[2].count, 0);
}

// Gain at `hz` of the filter command's biquad, designed in double precision: the cookbook
// forms with alpha = sin w / r (types 0, 1) or sin w sinh(r w / sin w) (types 2, 3).
double analytic_gain(int type, double cutoff, double r, double hz) {
    const double w0 = 2 * kPi * cutoff / 44100, s = std::sin(w0), c = std::cos(w0);
    const double alpha = type <= 1 ? s / r : s * std::sinh(r * w0 / s);
    double b[3] = {0, 0, 0};
    if (type == 0) b[0] = (1 - c) / 2, b[1] = 1 - c, b[2] = (1 - c) / 2;
    if (type == 1) b[0] = (1 + c) / 2, b[1] = -(1 + c), b[2] = (1 + c) / 2;
    if (type == 2) b[0] = alpha, b[1] = 0, b[2] = -alpha;
    if (type == 3) b[0] = 1, b[1] = -2 * c, b[2] = 1;
    const double a[3] = {1 + alpha, -2 * c, 1 - alpha};
    const std::complex<double> z1 = std::polar(1.0, -2 * kPi * hz / 44100), z2 = z1 * z1;
    return std::abs((b[0] + b[1] * z1 + b[2] * z2) / (a[0] + a[1] * z1 + a[2] * z2));
}

TEST(SampleProgramRun, FilterFollowsTheAnalyticResponse) {
    struct Case {
        int type;
        int cutoff;
        bool wide;  // resonance envelope holding 1.0 (else run out: 0)
        int hz;
    };
    const Case cases[] = {
        {0, 1000, false, 300}, {0, 1000, false, 1000}, {0, 2000, true, 2000},
        {1, 3000, false, 300}, {1, 500, true, 3000},   {2, 1000, true, 1000},
        {2, 1000, true, 3000}, {2, 1000, false, 1100}, {3, 1000, false, 1000},
        {3, 1000, true, 700},
    };
    for (const Case& c : cases) {
        FilterCommand f;
        f.filter_type = static_cast<uint16_t>(c.type);
        // A frequency envelope that has run out gives start_frequency.
        f.start_frequency = static_cast<uint16_t>(c.cutoff);
        f.end_frequency = 17;
        f.frequency_envelope = run_out();
        f.resonance_envelope = c.wide ? hold(1.0) : run_out();
        f.slot = 0;
        const int n = 44100;
        const std::vector<float> s = run_slot(program_of({sine(c.hz, n, 0), f}), 0);
        // Correlate the last half second (a whole number of cycles) with the input sine.
        double i = 0, q = 0;
        for (int k = n / 2; k < n; ++k) {
            const double ph = 2 * kPi * c.hz * k / 44100;
            i += s[k] * std::sin(ph);
            q += s[k] * std::cos(ph);
        }
        const double gain = std::hypot(i, q) * 2 / (n / 2);
        // r = e^4 x 160 + 0.1 (types 0, 1) or e^4 x 4 + 0.1 (types 2, 3).
        const double r = (c.wide ? (c.type <= 1 ? 160.0 : 4.0) : 0.0) + 0.1;
        const double expected = analytic_gain(c.type, c.cutoff, r, c.hz);
        EXPECT_NEAR(gain, expected, std::max(2e-3 * expected, 2e-4))
            << "type " << c.type << " at " << c.cutoff << " Hz, sine " << c.hz;
    }
    // filter_type 9 has no design: the slot is left as it was.
    FilterCommand f;
    f.filter_type = 9;
    f.frequency_envelope = run_out();
    f.resonance_envelope = run_out();
    const std::vector<float> plain = run_slot(program_of({sine(300, 100, 0)}), 0);
    EXPECT_EQ(run_slot(program_of({sine(300, 100, 0), f}), 0), plain);
}

TEST(SampleProgramRun, EmptyAndCutShortPrograms) {
    SongTiming timing;
    SamplegenMachine empty(timing);
    empty.init({});
    for (const SampleSlot& s : empty.slots) EXPECT_EQ(s.count, 0);
    // The commands before the cut run; the one cut short does not.
    std::vector<uint8_t> bytes =
        encode_sample_program(program_of({sine(441, 40, 1), sine(441, 30, 2)}));
    bytes.pop_back();
    SamplegenMachine cut(timing);
    cut.init(bytes);
    EXPECT_EQ(cut.slots[1].count, 40);
    EXPECT_EQ(cut.slots[2].count, 0);
}

}  // namespace
}  // namespace halvenmoor
