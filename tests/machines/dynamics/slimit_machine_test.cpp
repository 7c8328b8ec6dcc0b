#include "machines/dynamics/slimit_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "param_block.h"

namespace halvenmoor {
namespace {

using Block = test::ParamBlock<SlimitMachine>;
using test::noise;
using test::run;

constexpr double kPi8 = 3.14159265;  // the constant the window and curve are defined with

double level_for(int p) {
    return std::pow(10.0, (p - 128) * 0.375 / 20.0);
}

struct Fixture {
    SongTiming timing;
    SlimitMachine m{timing};
    explicit Fixture(Block block) {
        m.init({});
        block.apply(m);
    }
};

Block limit(int threshold, int output, int release = 112) {
    return Block()
        .set("bypass", 0)
        .set("threshold", static_cast<uint8_t>(threshold))
        .set("output_level", static_cast<uint8_t>(output))
        .set("release", static_cast<uint8_t>(release));
}

TEST(SlimitMachine, AnImpulseComesOut63FramesLater) {
    Fixture f(limit(128, 128));
    std::vector<float> signal(2 * 300, 0.0f);
    signal[2 * 10] = 1000.0f;
    signal[2 * 10 + 1] = -500.0f;
    run(f.m, signal, 37);
    for (int i = 0; i < 300; ++i) {
        const bool hit = i == 10 + 63;
        EXPECT_EQ(signal[2 * i], hit ? 1000.0f : 0.0f) << i;
        EXPECT_EQ(signal[2 * i + 1], hit ? -500.0f : 0.0f) << i;
    }
}

TEST(SlimitMachine, MakeupOnePassesASignalBelowTheThresholdUnchanged) {
    for (int byte : {80, 100, 128, 140}) {
        Fixture f(limit(byte, byte));
        const float peak = static_cast<float>(level_for(byte) * 32768.0 * 0.999);
        std::mt19937 rng(static_cast<unsigned>(byte));
        std::uniform_real_distribution<float> d(-peak, peak);
        std::vector<float> input(2 * 1000);
        for (float& s : input) s = d(rng);
        auto signal = input;
        run(f.m, signal);
        for (int i = 63; i < 1000; ++i) {
            ASSERT_EQ(signal[2 * i], input[2 * (i - 63)]) << byte << " frame " << i;
            ASSERT_EQ(signal[2 * i + 1], input[2 * (i - 63) + 1]) << byte << " frame " << i;
        }
    }
}

TEST(SlimitMachine, ASinglePeakRampsTheWaitingFramesAlongTheWindow) {
    // T = O: makeup 1. A full-scale peak exceeds T by x = 1 - T, so q = T / (x + T) = T.
    const int byte = 112;
    const double t = level_for(byte);
    const double q = t;  // (e + T) / (x + T) with e = 0 and x + T = 1
    Fixture f(limit(byte, byte));
    const int peak_at = 200;
    std::vector<float> signal(2 * 400, 1000.0f);
    signal[2 * peak_at] = 32768.0f;
    signal[2 * peak_at + 1] = -32768.0f;
    run(f.m, signal);

    for (int j = 0; j < 63; ++j) {
        // Output frame peak_at + j plays input frame peak_at - 63 + j.
        const double w = (std::cos((j + 1) * kPi8 / 65.0) + 1.0) * 0.5;
        const double expected = 1000.0 * (q + (1.0 - q) * w);
        EXPECT_NEAR(signal[2 * (peak_at + j)], expected, 1e-4) << j;
        EXPECT_NEAR(signal[2 * (peak_at + j) + 1], expected, 1e-4) << j;
    }
    // The oldest frame keeps about 0.99942 of its gain, the newest about 0.00058 of the old.
    EXPECT_GT(signal[2 * peak_at], 999.0f);
    // The peak comes out at exactly the output level O.
    EXPECT_NEAR(signal[2 * (peak_at + 63)], t * 32768.0, 1e-3);
    EXPECT_NEAR(signal[2 * (peak_at + 63) + 1], -t * 32768.0, 1e-3);
    // Frames before the ramp were not touched.
    EXPECT_EQ(signal[2 * (peak_at - 1)], 1000.0f);
}

TEST(SlimitMachine, ALevelEqualToTheExcessIsNotAPeak) {
    // T = 1.0 and e = 0 after init: a full-scale sample has x = 0 = e.
    Fixture f(limit(128, 128));
    std::vector<float> signal(2 * 100, 32768.0f);
    run(f.m, signal);
    EXPECT_EQ(f.m.excess, 0.0);
    EXPECT_EQ(f.m.countdown, 0);  // never set back to 63
    for (int i = 63; i < 100; ++i) ASSERT_EQ(signal[2 * i], 32768.0f);

    // One step above is a peak.
    std::vector<float> louder(2, 32769.0f);
    run(f.m, louder);
    EXPECT_GT(f.m.excess, 0.0);
    EXPECT_EQ(f.m.countdown, 63);
}

// After a peak the excess is multiplied by R[63], R[62], ..., R[0], then by R[0] for good,
// with R[j] = d^cos((j + 1) pi / 130).
TEST(SlimitMachine, ReleaseStartsAsAHoldAndReachesItsFullRate) {
    struct Case {
        int byte;
        double ms;
    };
    for (const Case c : {Case{48, 1.0}, Case{80, 10.0}, Case{112, 100.0}, Case{144, 1000.0}}) {
        const double d = std::exp(-1.0 / (c.ms * 44.1));
        Fixture f(limit(128, 128, c.byte));
        EXPECT_NEAR(f.m.release, d, 1e-12) << c.byte;

        std::vector<float> peak = {65536.0f, 0.0f};  // x = 1
        run(f.m, peak);
        ASSERT_EQ(f.m.excess, 1.0);
        double previous = f.m.excess;
        std::vector<float> quiet(2, 0.0f);
        for (int n = 1; n <= 80; ++n) {
            run(f.m, quiet);
            const int j = n <= 64 ? 64 - n : 0;
            const double r = std::pow(d, std::cos((j + 1) * kPi8 / 130.0));
            ASSERT_NEAR(f.m.excess / previous, r, 1e-12) << c.byte << " frame " << n;
            previous = f.m.excess;
        }
    }
    // R[63] is about d^0.0242 and R[0] about d^0.9997.
    EXPECT_NEAR(std::cos(64 * kPi8 / 130.0), 0.0242, 1e-4);
    EXPECT_NEAR(std::cos(kPi8 / 130.0), 0.9997, 1e-4);
}

TEST(SlimitMachine, ANaNOnOneChannelLeavesTheDetectorToTheOther) {
    // The detector takes the larger magnitude of a frame's two samples, a NaN counting as
    // absent: the other channel limits exactly as it does beside silence.
    for (const int nan_channel : {0, 1}) {
        Fixture with_nan(limit(100, 100)), with_zero(limit(100, 100));
        std::vector<float> a = noise(600, 60000.0f, 5), b = a;
        for (int n = 0; n < 600; ++n) {
            a[2 * n + nan_channel] = std::numeric_limits<float>::quiet_NaN();
            b[2 * n + nan_channel] = 0.0f;
        }
        run(with_nan.m, a);
        run(with_zero.m, b);
        const int other = 1 - nan_channel;
        for (int n = 0; n < 600; ++n) {
            ASSERT_EQ(a[2 * n + other], b[2 * n + other]) << nan_channel << " frame " << n;
        }
        EXPECT_EQ(with_nan.m.excess, with_zero.m.excess);
    }
}

TEST(SlimitMachine, BypassReturnsTrueAndChangesNothing) {
    Fixture f(limit(100, 110, 90));
    std::vector<float> warm(2 * 100);
    for (int i = 0; i < 200; ++i) warm[i] = static_cast<float>((i * 7919) % 90000 - 45000);
    run(f.m, warm);
    Block().set("bypass", 1).apply(f.m);
    const SlimitMachine before = f.m;

    std::vector<float> signal(2 * 128);
    for (int i = 0; i < 256; ++i) signal[i] = static_cast<float>(i * 500 - 60000);
    const auto input = signal;
    EXPECT_TRUE(f.m.process(signal.data(), 128, true));
    EXPECT_EQ(signal, input);
    EXPECT_EQ(f.m.ring, before.ring);
    EXPECT_EQ(f.m.excess, before.excess);
    EXPECT_EQ(f.m.countdown, before.countdown);
    EXPECT_EQ(f.m.write_index, before.write_index);

    // Without input: false, nothing changes either.
    EXPECT_FALSE(f.m.process(signal.data(), 128, false));
    EXPECT_EQ(signal, input);
}

// Every ring entry is written at a gain that brings its level to at most O (its level
// exceeds T by at most e at that moment), and later ramps only multiply it by factors in
// (q, 1]. So no output may exceed O by more than rounding.
TEST(SlimitMachine, LoudRandomInputNeverExceedsTheOutputLevel) {
    struct Case {
        int threshold, output, release;
    };
    double worst = 0.0;
    for (const Case c :
         {Case{100, 120, 112}, Case{128, 128, 48}, Case{60, 90, 144}, Case{120, 100, 80}}) {
        Fixture f(limit(c.threshold, c.output, c.release));
        std::mt19937 rng(static_cast<unsigned>(c.threshold * 1000 + c.release));
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        std::uniform_real_distribution<float> amp(0.0f, 4.0f * 32768.0f);
        std::vector<float> signal(2 * 44100);
        float a = 0.0f;
        for (size_t i = 0; i < signal.size(); ++i) {
            if (i % 600 == 0) a = amp(rng);  // bursts of changing loudness
            signal[i] = a * uni(rng);
        }
        run(f.m, signal, 128);
        const double limit_level = level_for(c.output) * 32768.0;
        for (size_t i = 2 * 63; i < signal.size(); ++i) {
            const double over = std::fabs(signal[i]) / limit_level - 1.0;
            worst = std::max(worst, over);
            ASSERT_LE(over, 1e-7) << i;
        }
    }
    RecordProperty("largest_overshoot", test::format_g(worst));
}

}  // namespace
}  // namespace halvenmoor
