// The stereo delay line with fractional read and the sine LFO against their formulas, and
// their block forms against their per-frame steps; the delays' test for a silent sample.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/delay_line.h"
#include "dsp/denormal.h"
#include "dsp/lfo.h"
#include "tests/support/same_bits.h"

namespace halvenmoor {
namespace {

constexpr uint32_t kRing = 256;

TEST(StereoDelayLine, ARampComesBackLaterByTheDelay) {
    // Linear interpolation is exact on a straight line: a ramp x[n] = n read at delay d
    // gives n − d, for whole and fractional d, the right channel (−n) likewise.
    for (const double d : {1.0, 2.0, 1.25, 7.5, 100.75, kRing - 1.0}) {
        std::vector<float> ring(2 * kRing, 0.0f);
        StereoDelayLine<kRing> line{ring.data(), 17};  // anywhere in the ring
        for (int n = 0; n < 600; ++n) {
            const auto y = line.read(d);
            if (n >= d + 1) {
                EXPECT_DOUBLE_EQ(y.left, n - d) << "delay " << d << " at " << n;
                EXPECT_DOUBLE_EQ(y.right, -(n - d)) << "delay " << d << " at " << n;
            }
            line.push(static_cast<float>(n), static_cast<float>(-n));
        }
    }
}

TEST(StereoDelayLine, DelayZeroReachesTheFrameAboutToBeOverwritten) {
    std::vector<float> ring(2 * kRing, 0.0f);
    StereoDelayLine<kRing> line{ring.data(), 0};
    for (uint32_t n = 0; n < kRing; ++n) line.push(static_cast<float>(n), 0.0f);
    EXPECT_EQ(line.read(0.0).left, 0.0);               // written kRing frames ago
    EXPECT_EQ(line.read(0.5).left, (0.0 + 255.0) / 2);  // halfway to the newest frame
}

TEST(StereoDelayLine, BlockFormMatchesTheStepsForEveryLength) {
    std::vector<float> in(2 * 300);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    for (int n = 0; n <= 130; ++n) {
        std::vector<float> ring_a(2 * kRing, 0.5f), ring_b = ring_a;
        StereoDelayLine<kRing> a{ring_a.data(), kRing - 40};
        StereoDelayLine<kRing> b{ring_b.data(), kRing - 40};
        std::vector<float> want(2 * static_cast<size_t>(n)), got(want.size());
        double delay = 3.3;
        for (int i = 0; i < n; ++i) {
            const auto y = a.read(delay);
            want[2 * i] = static_cast<float>(y.left);
            want[2 * i + 1] = static_cast<float>(y.right);
            a.push(in[2 * i], in[2 * i + 1]);
            delay += 0.01;
        }
        b.run(in.data(), got.data(), n, 3.3, 0.01);
        EXPECT_TRUE(same_bits(got.data(), want.data(), 2 * n)) << n;
        EXPECT_TRUE(same_bits(ring_b.data(), ring_a.data(), 2 * kRing)) << n;
        EXPECT_EQ(b.write, a.write);
    }
}

TEST(SineLfo, FollowsTheSineOfItsPhase) {
    // f Hz at 44,100 frames a second: sin(2π f n / 44100), frame by frame and at the ends of
    // blocks, the phase wrapping at 2π along the way.
    constexpr double kWrap = 2 * std::numbers::pi;
    for (const double hz : {0.02, 1.0, 5.1}) {
        const double step = kWrap * hz / 44100.0;
        double frame_phase = 0.0, block_phase = 0.0;
        for (int n = 0; n < 200000; n += 128) {
            const SineLfoEnds ends = sine_lfo_block(block_phase, step, 128, kWrap);
            EXPECT_NEAR(ends.start, std::sin(step * n), 1e-9) << hz << " at " << n;
            EXPECT_NEAR(ends.end, std::sin(step * (n + 128)), 1e-9) << hz << " at " << n;
            for (int i = 0; i < 128; ++i) {
                const double v = sine_lfo_step(frame_phase, step, kWrap);
                if (i == 0) {
                    EXPECT_NEAR(v, std::sin(step * n), 1e-9) << hz << " at " << n;
                }
            }
        }
    }
}

TEST(IsZeroOrDenormal, HoldsExactlyBelowTheSmallestNormal) {
    // IEEE single precision: the smallest normal is 2^-126, the denormals lie below it.
    using L = std::numeric_limits<float>;
    const struct {
        float x;
        bool expected;
    } cases[] = {
        {0.0f, true},
        {-0.0f, true},
        {L::denorm_min(), true},
        {-L::denorm_min(), true},
        {std::nextafter(L::min(), 0.0f), true},  // the largest denormal
        {-std::nextafter(L::min(), 0.0f), true},
        {L::min(), false},
        {-L::min(), false},
        {1.0f, false},
        {-32768.0f, false},
        {L::max(), false},
        {L::infinity(), false},
        {-L::infinity(), false},
        {L::quiet_NaN(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_zero_or_denormal(c.x), c.expected) << c.x;
}

}  // namespace
}  // namespace halvenmoor
