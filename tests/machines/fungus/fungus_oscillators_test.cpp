#include "machines/fungus/fungus_oscillators.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/waveform_bank.h"

namespace halvenmoor {
namespace {

// A stand-in for the waveform bank with shapes whose values are easy to predict: 9 levels
// x 4 shapes x 2048 samples, laid out like the bank. Level L of every shape holds
// 100 x L + shape, except where a test writes its own shape into level 0..8.
struct TestBank {
    std::vector<int16_t> samples = std::vector<int16_t>(9 * 4 * 2048);
    TestBank() {
        for (int level = 0; level < 9; ++level) {
            for (int shape = 0; shape < 4; ++shape) {
                for (int i = 0; i < 2048; ++i) at(level, shape)[i] = int16_t(100 * level + shape);
            }
        }
    }
    int16_t* at(int level, int shape) { return samples.data() + (4 * level + shape) * 2048; }
    // Writes the same 2048-sample cycle into every level of a shape.
    template <class F>
    void fill(int shape, F f) {
        for (int level = 0; level < 9; ++level) {
            for (int i = 0; i < 2048; ++i) at(level, shape)[i] = static_cast<int16_t>(f(i));
        }
    }
};

// One copy at the centre, oscillator 1 only at gain 1, nothing else.
FungusOscillatorSetup plain_setup(const TestBank& bank, double increment) {
    static const float one[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static const float zero[16] = {};
    FungusOscillatorSetup s;
    s.copies = 1;
    s.detune = one;
    s.pan_offset = zero;
    s.base_increment = increment;
    s.osc1_gain = 1.0;
    s.osc1_table = bank.samples.data();
    s.osc2_table = bank.samples.data() + 2048;
    s.sub_table = bank.samples.data() + 3 * 2048;
    return s;
}

TEST(FungusOscillators, LevelsFollowTheHighestBitOfTheIncrement) {
    struct Case {
        uint32_t k;
        int osc1, sub, osc2;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {(1u << 22) - 1, 0, 0, 0},  // bit 21
        {1u << 22, 1, 0, 0},        // bit 22
        {1u << 23, 2, 1, 1},
        {21445795, 3, 2, 2},        // 440 Hz: bit 24
        {(1u << 29) + 5, 8, 7, 7},  // bit 29
        {1u << 30, 8, 7, 8},        // bit 30
        {0x80000000u, 8, 8, 8},     // bit 31
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FungusOscillators::osc1_level(c.k), c.osc1) << c.k;
        EXPECT_EQ(FungusOscillators::sub_level(c.k), c.sub) << c.k;
        EXPECT_EQ(FungusOscillators::osc2_level(c.k), c.osc2) << c.k;
    }
}

TEST(FungusOscillators, A440StepsBy21445795AndReadsItsLevels) {
    TestBank bank;
    FungusOscillators o;
    NoiseGenerator noise;
    FungusOscillatorSetup s = plain_setup(bank, 48740.4453125 * 440.0);
    s.sub_gain = 1.0;
    s.osc2_gain = 1.0;
    s.osc2_ratio = 1.0;
    std::array<float, 128> out{};
    o.render(s, out.data(), 3, noise);
    EXPECT_EQ(o.osc1[0], 3u * 21445795u);
    EXPECT_EQ(o.osc2[0], 3u * 21445795u);
    EXPECT_EQ(o.sub[0], 3u * (21445795u >> 1));
    // Oscillator 1 (shape 0) reads level 3, oscillator 2 (shape 1) level 2, the sub
    // (shape 3) level 2; at the centre each lands half on either side.
    const double expected = 0.5 * (300 + 0) + 0.5 * (200 + 1) + 0.5 * (200 + 3);
    EXPECT_FLOAT_EQ(out[0], static_cast<float>(expected));
    EXPECT_FLOAT_EQ(out[1], static_cast<float>(expected));
}

TEST(FungusOscillators, DifferenceModeTurnsASawIntoAPulse) {
    // An ideal falling ramp: the saw minus itself half a cycle later is +/-16384.
    TestBank bank;
    bank.fill(0, [](int i) { return 16384 - 16 * i; });
    FungusOscillators o;
    NoiseGenerator noise;
    FungusOscillatorSetup s = plain_setup(bank, 4294967296.0 / 256.0);  // 256-frame cycle
    s.osc1_mode = 1;
    s.osc1_offset = 64u << 25;
    std::array<float, 128> out{};
    for (int chunk = 0; chunk < 4; ++chunk) {
        o.render(s, out.data(), 64, noise);
        for (int k = 0; k < 64; ++k) {
            const int frame = 64 * chunk + k;
            const double w = frame < 128 ? 16384.0 : -16384.0;
            ASSERT_EQ(out[2 * k], static_cast<float>(0.5 * w)) << frame;
            ASSERT_EQ(out[2 * k + 1], static_cast<float>(0.5 * w)) << frame;
        }
    }
}

TEST(FungusOscillators, ModesAndPhaseModulationReadWhereTheyShould) {
    TestBank bank;
    bank.fill(0, [](int i) { return i; });  // oscillator 1: the index itself
    bank.fill(1, [](int) { return 3; });    // oscillator 2: constant 3
    NoiseGenerator noise;
    struct Case {
        int mode;
        int32_t depth;
        uint32_t offset;
        double value;  // W at frame 0 with oscillator 1's phase at index 500
    };
    const Case cases[] = {
        {0, 0, 10u << 21, 510},                // read at phase + offset
        {1, 0, 10u << 21, 500 - 510},          // difference
        {2, 0, 10u << 21, (500 * 510) >> 15},  // product in 16-bit units
        {7, 0, 10u << 21, 500},                // other modes: plain read
        {0, 1 << 21, 0, 500 - 3},              // X = I - V x D: three steps back
        {0, -(1 << 21), 0, 500 + 3},
    };
    for (const Case& c : cases) {
        FungusOscillators o;
        o.osc1[0] = 500u << 21;
        FungusOscillatorSetup s = plain_setup(bank, 0.0);
        s.osc1_mode = c.mode;
        s.osc1_offset = c.offset;
        s.pm_depth = c.depth;
        std::array<float, 128> out{};
        o.render(s, out.data(), 1, noise);
        EXPECT_EQ(out[0], static_cast<float>(0.5 * c.value)) << c.mode << " " << c.depth;
    }
    // Oscillator 2's modes, with oscillator 1 silent.
    bank.fill(1, [](int i) { return 2 * i; });
    const Case osc2_cases[] = {{0, 0, 4u << 21, 2 * 504},
                               {1, 0, 4u << 21, -8},
                               {2, 0, 4u << 21, (1000 * 1008) >> 15},
                               {3, 0, 4u << 21, 1000}};
    for (const Case& c : osc2_cases) {
        FungusOscillators o;
        o.osc2[0] = 500u << 21;
        FungusOscillatorSetup s = plain_setup(bank, 0.0);
        s.osc1_gain = 0.0;
        s.osc2_gain = 1.0;
        s.osc2_mode = c.mode;
        s.osc2_offset = c.offset;
        std::array<float, 128> out{};
        o.render(s, out.data(), 1, noise);
        EXPECT_EQ(out[0], static_cast<float>(0.5 * c.value)) << c.mode;
    }
}

TEST(FungusOscillators, CombineModes) {
    TestBank bank;
    bank.fill(0, [](int) { return 1000; });
    bank.fill(1, [](int) { return 300; });
    NoiseGenerator noise;
    // Voice at pan 0.5, oscillators spread by 0.25: G = 0.25, H = 0.75.
    const double gl = 0.375, gr = 0.625, hl = 0.125, hr = 0.875;
    const double x = 1000 * 0.5, y = 300 * 2.0;
    struct Case {
        int mode;
        double left, right;
    };
    const Case cases[] = {
        {0, x * gl + y * hl, x * gr + y * hr},
        {1, x * gl - y * hl, x * gr - y * hr},
        {2, hl * gl * x * y / 8192, hr * gr * x * y / 8192},
        {3, x * gl + y * hl, x * gr + y * hr},  // above 2: as 0
    };
    for (const Case& c : cases) {
        FungusOscillators o;
        FungusOscillatorSetup s = plain_setup(bank, 0.0);
        s.pan = 0.5;
        s.spread = 0.25;
        s.osc1_gain = 0.5;
        s.osc2_gain = 2.0;
        s.combine_mode = c.mode;
        std::array<float, 128> out{};
        o.render(s, out.data(), 1, noise);
        EXPECT_FLOAT_EQ(out[0], static_cast<float>(c.left)) << c.mode;
        EXPECT_FLOAT_EQ(out[1], static_cast<float>(c.right)) << c.mode;
    }
}

TEST(FungusOscillators, HardSyncRestartsOscillatorTwoOncePerCycle) {
    TestBank bank;
    FungusOscillators o;
    NoiseGenerator noise;
    // Oscillator 1: about 100 frames per cycle. Oscillator 2 an octave above runs one phase
    // unit per frame faster than twice oscillator 1, so every restart shows.
    const double k = 42821208.7;
    FungusOscillatorSetup s = plain_setup(bank, k);
    s.osc2_ratio = 2.0;  // an octave above
    s.hard_sync = true;
    const uint32_t k1 = static_cast<uint32_t>(k);
    const uint32_t m2 = static_cast<uint32_t>(2.0 * k);
    std::array<float, 128> out{};
    int resets = 0, wraps = 0;
    for (int frame = 0; frame < 1000; ++frame) {
        const uint32_t i0 = o.osc1[0], j0 = o.osc2[0];
        o.render(s, out.data(), 1, noise);
        const uint32_t i1 = i0 + k1;
        if (i1 < i0) {
            ++wraps;
            // Restarted at the fraction of its cycle matching oscillator 1's overshoot.
            EXPECT_EQ(o.osc2[0], static_cast<uint32_t>(uint64_t{i1} * m2 / k1));
        }
        if (o.osc2[0] != j0 + m2) ++resets;
    }
    EXPECT_EQ(wraps, 9);
    EXPECT_EQ(resets, wraps);
    // Without sync oscillator 2 runs free.
    s.hard_sync = false;
    FungusOscillators free;
    free.render(s, out.data(), 64, noise);
    EXPECT_EQ(free.osc2[0], 64u * m2);
}

TEST(FungusOscillators, NoiseDrawsOscillatorTwoFirstThenOne) {
    TestBank bank;
    NoiseGenerator noise, reference;
    FungusOscillators o;
    FungusOscillatorSetup s = plain_setup(bank, 1000.0);
    s.osc1_noise = true;
    s.osc2_noise = true;
    std::array<float, 128> out{};
    o.render(s, out.data(), 8, noise);
    for (int k = 0; k < 8; ++k) {
        reference.next();                   // oscillator 2's draw (gain 0 here)
        const double w = reference.next();  // oscillator 1's
        EXPECT_EQ(out[2 * k], static_cast<float>(0.5 * w)) << k;
    }
}

TEST(FungusOscillators, UnisonCopiesSitAtTheirPanOffsets) {
    // Three copies of a constant, pan offsets -0.75, 0, 0.75 around a voice at 0.5: the
    // copy at 1.25 is beyond the right edge. Oscillator 1 (G limited to 1) lands wholly on
    // the right; the sub oscillator (F not limited) gets a negative left weight.
    TestBank bank;
    bank.fill(0, [](int) { return 1000; });
    bank.fill(3, [](int) { return 100; });
    const float detune[16] = {1, 1, 1};
    const float offsets[16] = {-0.75f, 0.0f, 0.75f};
    NoiseGenerator noise;
    for (int copy = 0; copy < 3; ++copy) {
        FungusOscillators o;
        FungusOscillatorSetup s = plain_setup(bank, 0.0);
        const float one_offset[16] = {offsets[copy]};
        s.detune = detune;
        s.pan_offset = one_offset;
        s.pan = 0.5;
        std::array<float, 128> out{};
        o.render(s, out.data(), 1, noise);
        const double f = offsets[copy] + 0.5;
        const double g = std::min(f, 1.0);
        EXPECT_FLOAT_EQ(out[0], static_cast<float>(1000 * (1 - g) / 2)) << copy;
        EXPECT_FLOAT_EQ(out[1], static_cast<float>(1000 * (1 + g) / 2)) << copy;
        s.osc1_gain = 0.0;
        s.sub_gain = 1.0;
        o.render(s, out.data(), 1, noise);
        EXPECT_FLOAT_EQ(out[0], static_cast<float>(100 * (1 - f) / 2)) << copy;
        EXPECT_FLOAT_EQ(out[1], static_cast<float>(100 * (1 + f) / 2)) << copy;
    }
    // All three together add up copy by copy.
    FungusOscillators o;
    FungusOscillatorSetup s = plain_setup(bank, 0.0);
    s.copies = 3;
    s.detune = detune;
    s.pan_offset = offsets;
    s.pan = 0.5;
    std::array<float, 128> out{};
    o.render(s, out.data(), 1, noise);
    EXPECT_FLOAT_EQ(out[0], 1000 * (0.625f + 0.25f + 0.0f));
    EXPECT_FLOAT_EQ(out[1], 1000 * (0.375f + 0.75f + 1.0f));
}

TEST(FungusOscillators, ExtremeIncrementsWrapInsteadOfOverflowing) {
    // Increments far beyond 2^32 (a pitch envelope gone wild) are reduced modulo 2^32.
    TestBank bank;
    FungusOscillators o;
    NoiseGenerator noise;
    FungusOscillatorSetup s = plain_setup(bank, 4294967296.0 * 3.0 + 5.0);
    s.osc2_ratio = -1.0e12;
    std::array<float, 128> out{};
    o.render(s, out.data(), 1, noise);
    EXPECT_EQ(o.osc1[0], 5u);
}

}  // namespace
}  // namespace halvenmoor

namespace halvenmoor {
namespace {

TEST(FungusOscillators, SplitLoopMatchesThePlainLoopExactly) {
    // Random setups over every mode, combine mode, noise, sync and copy count, with and
    // without the sub oscillator and phase modulation, in chunks of many sizes, on the real
    // waveform bank.
    const WaveformBank& bank = WaveformBank::shared();
    std::mt19937 rng(99);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    float detune[16], pan[16];
    for (int trial = 0; trial < 300; ++trial) {
        for (int j = 0; j < 16; ++j) {
            detune[j] = static_cast<float>(uniform(0.97, 1.03));
            pan[j] = static_cast<float>(uniform(-1.2, 1.2));
        }
        FungusOscillatorSetup s;
        s.copies = 1 + static_cast<int>(rng() % 16);
        s.detune = detune;
        s.pan_offset = pan;
        s.pan = uniform(-1, 1);
        s.spread = uniform(-1, 1);
        s.base_increment = uniform(1e4, 4e8);
        s.osc2_ratio = uniform(0.25, 4);
        s.pitch_factor1 = uniform(0.5, 2);
        s.pitch_factor2 = uniform(0.5, 2);
        s.pm_depth = static_cast<int32_t>(rng() % 200000) - 100000;
        s.osc1_offset = static_cast<uint32_t>(rng());
        s.osc2_offset = static_cast<uint32_t>(rng());
        s.osc1_gain = uniform(-1, 1);
        s.osc2_gain = uniform(-1, 1);
        s.sub_gain = trial % 3 == 0 ? 0.0 : uniform(-1, 1);
        // Without phase modulation in one trial of five.
        if (trial % 5 == 0) s.pm_depth = 0;
        s.osc1_mode = static_cast<int>(rng() % 5);
        s.osc2_mode = static_cast<int>(rng() % 5);
        s.combine_mode = static_cast<int>(rng() % 4);
        s.osc1_noise = trial % 7 == 0;
        s.osc2_noise = trial % 11 == 0;
        s.hard_sync = trial % 2 == 0;
        s.osc1_table = bank.shape(static_cast<int>(rng() % 4));
        s.osc2_table = bank.shape(static_cast<int>(rng() % 4));
        s.sub_table = bank.shape(static_cast<int>(rng() % 4));
        // The amplitude scaling, in three trials of four.
        std::array<float, 64> amplitude;
        for (float& x : amplitude) x = static_cast<float>(uniform(0, 1.5));
        s.amplitude = trial % 4 == 0 ? nullptr : amplitude.data();
        s.gain = uniform(0.2, 1);
        // Each path: what render chooses here, the split loop one frame wide, two frames
        // wide, and four where there is AVX.
        for (int path = 0; path < 4; ++path) {
            if (path == 3 && !FungusOscillators::avx_available()) continue;
            FungusOscillators a, b;
            for (int j = 0; j < 16; ++j) {
                a.osc1[j] = b.osc1[j] = static_cast<uint32_t>(rng());
                a.osc2[j] = b.osc2[j] = static_cast<uint32_t>(rng());
                a.sub[j] = b.sub[j] = static_cast<uint32_t>(rng());
            }
            NoiseGenerator na, nb;
            // Every chunk length, in an order that changes with the trial.
            for (int i = 0; i < 64; ++i) {
                const int n = 1 + (i * 37 + trial) % 64;
                std::array<float, 128> fast{}, plain{};
                if (path == 0) a.render(s, fast.data(), n, na);
                if (path == 1) a.render_split_plain(s, fast.data(), n, na);
                if (path == 2) a.render_two_lanes(s, fast.data(), n, na);
                if (path == 3) a.render_avx(s, fast.data(), n, na);
                b.render_plain(s, plain.data(), n, nb);
                for (int k = 0; k < 2 * n; ++k) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(fast[k]), std::bit_cast<uint32_t>(plain[k]))
                        << trial << " " << n << " path " << path;
                }
            }
            ASSERT_EQ(a.osc1, b.osc1);
            ASSERT_EQ(a.osc2, b.osc2);
            ASSERT_EQ(a.sub, b.sub);
            ASSERT_EQ(na.words, nb.words);
        }
    }
}

// The split loop keeps the copies' setup from one chunk to the next while its inputs stay
// the same: each input changed on its own between chunks (the detune and pan offset tables
// in place, as the settings change them) must reach the samples as in the plain loop.
TEST(FungusOscillators, SplitLoopFollowsEveryChangeOfTheCopiesSetup) {
    const WaveformBank& bank = WaveformBank::shared();
    float detune[16], pan[16];
    for (int j = 0; j < 16; ++j) {
        detune[j] = 1.0f + 0.002f * static_cast<float>(j - 8);
        pan[j] = 0.05f * static_cast<float>(j - 8);
    }
    FungusOscillatorSetup base;
    base.copies = 3;
    base.detune = detune;
    base.pan_offset = pan;
    base.pan = 0.1;
    base.spread = 0.2;
    base.base_increment = 2.0e7;
    base.osc2_ratio = 1.5;
    base.osc1_gain = 0.6;
    base.osc2_gain = 0.3;
    base.sub_gain = 0.2;
    base.osc1_table = bank.shape(1);
    base.osc2_table = bank.shape(2);
    base.sub_table = bank.shape(0);
    using Change = void (*)(FungusOscillatorSetup&, float*, float*);
    const std::pair<const char*, Change> changes[] = {
        {"pan", [](FungusOscillatorSetup& s, float*, float*) { s.pan = -0.4; }},
        {"spread", [](FungusOscillatorSetup& s, float*, float*) { s.spread = 0.7; }},
        {"increment", [](FungusOscillatorSetup& s, float*, float*) { s.base_increment = 9.0e7; }},
        {"pitch 1", [](FungusOscillatorSetup& s, float*, float*) { s.pitch_factor1 = 1.3; }},
        {"pitch 2", [](FungusOscillatorSetup& s, float*, float*) { s.pitch_factor2 = 0.7; }},
        {"ratio", [](FungusOscillatorSetup& s, float*, float*) { s.osc2_ratio = 3.0; }},
        {"table 1", [](FungusOscillatorSetup& s, float*, float*) { s.osc1_table = WaveformBank::shared().shape(3); }},
        {"table 2", [](FungusOscillatorSetup& s, float*, float*) { s.osc2_table = WaveformBank::shared().shape(0); }},
        {"sub table", [](FungusOscillatorSetup& s, float*, float*) { s.sub_table = WaveformBank::shared().shape(1); }},
        {"copies", [](FungusOscillatorSetup& s, float*, float*) { s.copies = 5; }},
        {"detune", [](FungusOscillatorSetup&, float* d, float*) { d[2] = 1.05f; }},
        {"pan offset", [](FungusOscillatorSetup&, float*, float* p) { p[1] = -0.9f; }},
    };
    for (int path = 0; path < 4; ++path) {
        if (path == 3 && !FungusOscillators::avx_available()) continue;
        for (const auto& [name, change] : changes) {
            float d[16], p[16];
            std::copy(std::begin(detune), std::end(detune), d);
            std::copy(std::begin(pan), std::end(pan), p);
            FungusOscillatorSetup s = base;
            s.detune = d;
            s.pan_offset = p;
            FungusOscillators a, b;
            NoiseGenerator na, nb;
            for (int chunk = 0; chunk < 4; ++chunk) {
                if (chunk == 2) change(s, d, p);
                std::array<float, 128> fast{}, plain{};
                if (path == 0) a.render(s, fast.data(), 64, na);
                if (path == 1) a.render_split_plain(s, fast.data(), 64, na);
                if (path == 2) a.render_two_lanes(s, fast.data(), 64, na);
                if (path == 3) a.render_avx(s, fast.data(), 64, na);
                b.render_plain(s, plain.data(), 64, nb);
                for (int k = 0; k < 128; ++k) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(fast[k]), std::bit_cast<uint32_t>(plain[k]))
                        << name << " chunk " << chunk << " path " << path << " " << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace halvenmoor
