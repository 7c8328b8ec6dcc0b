#include "dsp/envelope_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "dsp/envelope_ramp.h"
#include "tests/support/same_bits.h"
#include "envelope_test_util.h"

namespace halvenmoor {
namespace {

using test::make_envelope;
using test::segment_value;

float advance_by(EnvelopeState& s, int samples) {
    float v = s.value;
    for (int i = 0; i < samples; ++i) v = s.advance(1, false);
    return v;
}

TEST(EnvelopeState, IdleReturnsZeroAndFillsZeros) {
    EnvelopeState s;
    s.buffer.fill(7.0f);
    EXPECT_EQ(s.advance(64, true), 0.0f);
    for (float v : s.buffer) EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(s.run_out);
    EXPECT_EQ(s.segment, 255);
}

TEST(EnvelopeState, SegmentLengthsAtBothTimeScales) {
    // 10 ms is 441 samples at 44,100 Hz and 882 at 88,200 Hz.
    const EnvelopeDefinition d = make_envelope({{0, 0.0}, {10, 1.0}});
    for (int scale : {1, 2}) {
        EnvelopeState s;
        s.trigger(d, 0.0, true, scale);
        const int expected = 441 * scale;
        EXPECT_EQ(s.length[1], expected);
        // A straight segment; the sample that ends the last segment already runs out.
        EXPECT_FLOAT_EQ(advance_by(s, expected - 1),
                        static_cast<float>(expected - 1) / static_cast<float>(expected));
        EXPECT_FALSE(s.run_out);
        EXPECT_EQ(s.advance(1, false), 0.0f);
        EXPECT_TRUE(s.run_out);
    }
}

TEST(EnvelopeState, MorphInterpolatesTimesAndLevels) {
    struct Case {
        int time1;
        int expected_ms;
    };
    for (Case c : {Case{100, 150}, Case{-100, 50}}) {
        // time0 100 ms, time0 + time1 at morph 1; morph 0.5 takes the middle.
        const EnvelopeDefinition d =
            make_envelope({{0, 0.2, 1.0, 0, 0, 0.4}, {100, 0.6, 1.0, 0, c.time1, 1.0}});
        EnvelopeState s;
        s.trigger(d, 0.5, true, 1);
        EXPECT_EQ(s.length[1], c.expected_ms * 441 / 10) << c.time1;
        EXPECT_FLOAT_EQ(s.value, 0.3f);
        EXPECT_NEAR(s.target[1], 0.8, 1e-12);
    }
    // A point that morphs to before its predecessor gives a segment of length 0.
    const EnvelopeDefinition back = make_envelope({{0, 0.0}, {100, 0.2}, {10, 0.4, 1.0, 0, -200}});
    EnvelopeState s;
    s.trigger(back, 1.0, true, 1);
    EXPECT_EQ(s.length[1], 4410);
    EXPECT_EQ(s.length[2], 0);
}

TEST(EnvelopeState, OnePointRunsOutOnFirstAdvance) {
    const EnvelopeDefinition d = make_envelope({{0, 0.6}});
    EnvelopeState s;
    s.trigger(d, 0.0, true, 1);
    EXPECT_FLOAT_EQ(s.value, 0.6f);
    EXPECT_FALSE(s.run_out);
    EXPECT_EQ(s.advance(1, false), 0.0f);
    EXPECT_TRUE(s.run_out);
    EXPECT_EQ(s.value, 0.0f);
    // It stays run out until the next trigger.
    EXPECT_EQ(s.advance(5, false), 0.0f);
    s.trigger(d, 0.0, true, 1);
    EXPECT_FALSE(s.run_out);
}

TEST(EnvelopeState, LoopRepeatsUntilRelease) {
    // Curve 0 jumps to each target on the segment's first sample; 1 ms is 44 samples.
    const EnvelopeDefinition d =
        make_envelope({{0, 0.0}, {1, 0.2, 0.0, 1}, {1, 0.6, 0.0}, {1, 0.8, 0.0, 2}, {1, 0.4, 0.0}});
    EnvelopeState s;
    s.trigger(d, 0.0, true, 1);
    EXPECT_EQ(s.loop_start, 1);
    EXPECT_EQ(s.loop_end, 3);
    std::vector<float> out;
    for (int i = 0; i < 44 * 9; ++i) out.push_back(s.advance(1, false));
    for (int i = 0; i < 44; ++i) EXPECT_FLOAT_EQ(out[i], 0.2f) << i;
    // Segments 2 and 3 alternate: 0.6 then 0.8, 44 samples each, four times over.
    for (int i = 44; i < 44 * 9; ++i) {
        const float expected = ((i / 44) % 2 == 1) ? 0.6f : 0.8f;
        ASSERT_FLOAT_EQ(out[i], expected) << i;
    }
    EXPECT_FALSE(s.run_out);
    // Released in segment 2 (sample 20 of it): segment 4 follows at once.
    advance_by(s, 20);
    EXPECT_FLOAT_EQ(s.value, 0.6f);
    s.release();
    for (int i = 0; i < 43; ++i) EXPECT_FLOAT_EQ(s.advance(1, false), 0.4f) << i;
    EXPECT_EQ(s.advance(1, false), 0.0f);
    EXPECT_TRUE(s.run_out);
}

TEST(EnvelopeState, ReleaseContinuesAfterLoopEndFromThePresentValue) {
    // Segment 2 rises from 0.2 towards 1.0 over 441 samples; release at sample 100 of it.
    const double c2 = 0.5, c4 = 0.9;
    const EnvelopeDefinition d = make_envelope(
        {{0, 0.0}, {1, 0.2, 0.0, 1}, {10, 1.0, c2}, {10, 0.6, 0.7, 2}, {10, 0.0, c4}});
    EnvelopeState s;
    s.trigger(d, 0.0, true, 1);
    advance_by(s, 44);
    const float at_release = advance_by(s, 100);
    EXPECT_NEAR(at_release, segment_value(0.2, 1.0, c2, 441, 100), 1e-6);
    s.release();
    EXPECT_EQ(s.value, at_release);
    for (int t = 1; t < 441; ++t) {
        const float v = s.advance(1, false);
        ASSERT_NEAR(v, segment_value(at_release, 0.0, c4, 441, t), 1e-5) << t;
    }
    EXPECT_EQ(s.advance(1, false), 0.0f);
    EXPECT_TRUE(s.run_out);
    // Without a loop end a release changes nothing.
    EnvelopeState plain;
    plain.trigger(make_envelope({{0, 0.0}, {10, 1.0}, {10, 0.0}}), 0.0, true, 1);
    advance_by(plain, 50);
    plain.release();
    EXPECT_EQ(plain.segment, 1);
    EXPECT_FLOAT_EQ(plain.advance(1, false), 51.0f / 441.0f);
}

TEST(EnvelopeState, TriggerWithoutSetStartStartsFromThePresentValue) {
    EnvelopeState s;
    s.value = 0.5f;
    const double c = 0.8;
    s.trigger(make_envelope({{0, 0.0}, {10, 1.0, c}}), 0.0, false, 1);
    EXPECT_EQ(s.value, 0.5f);
    for (int t = 1; t <= 5; ++t) {
        EXPECT_NEAR(s.advance(1, false), segment_value(0.5, 1.0, c, 441, t), 1e-6) << t;
    }
}

TEST(EnvelopeState, CurveBelowOneCoversMostOfItsDistanceEarly) {
    // 0.995^1000 is about 0.0067: a quarter of the way in, (1 - 0.995^250) / (1 - 0.995^1000)
    // of the distance, about 72 %, is covered.
    const double c = 0.995;
    EnvelopeState s;
    s.trigger(make_envelope({{0, 0.0}, {100, 1.0, c}}), 0.0, true, 1);
    const int L = 4410;
    const float quarter = advance_by(s, L / 4);
    EXPECT_NEAR(quarter, segment_value(0.0, 1.0, c, L, L / 4), 1e-6);
    EXPECT_GT(quarter, 0.7);
    EXPECT_NEAR(advance_by(s, L - L / 4 - 1), segment_value(0.0, 1.0, c, L, L - 1), 1e-6);
}

TEST(EnvelopeState, ChunkedAdvanceFollowsTheSameCurve) {
    // Advancing by 64, 37 or 1 at a time lands on the closed form at every call.
    const double c = 1.6;
    const EnvelopeDefinition d = make_envelope({{0, 0.2}, {50, 0.8, c}, {50, 0.4, 0.3}});
    for (int chunk : {1, 37, 64}) {
        EnvelopeState s;
        s.trigger(d, 0.0, true, 2);
        int t = 0;
        while (t + chunk <= 4410) {
            const float v = s.advance(chunk, false);
            t += chunk;
            ASSERT_NEAR(v, segment_value(0.2, 0.8, c, 4410, t), 2e-6) << chunk << " " << t;
        }
    }
}

TEST(EnvelopeState, AdvanceZeroChangesNothing) {
    EnvelopeState s;
    s.trigger(make_envelope({{0, 0.0}, {10, 1.0}}), 0.0, true, 1);
    advance_by(s, 10);
    s.buffer.fill(3.0f);
    const float before = s.value;
    const int left = s.samples_left;
    EXPECT_EQ(s.advance(0, true), before);
    EXPECT_EQ(s.samples_left, left);
    for (float v : s.buffer) EXPECT_EQ(v, 3.0f);
}

TEST(EnvelopeState, FillWritesLinearRampsAcrossSegments) {
    // 1 ms is 44 samples: a 64-sample fill covers all of segment 1 and 20 samples of
    // segment 2, each written as its own ramp.
    const EnvelopeDefinition d = make_envelope({{0, 0.0}, {1, 0.8}, {10, 0.0}});
    EnvelopeState s;
    s.trigger(d, 0.0, true, 1);
    const float end = s.advance(64, true);
    // Segment 1 ends on 0.8 exactly; segment 2 falls linearly over 441 samples.
    const double v1 = 0.8f;
    const double v2 = segment_value(v1, 0.0, 1.0, 441, 20);
    EXPECT_NEAR(end, v2, 1e-6);
    for (int j = 0; j < 44; ++j) EXPECT_FLOAT_EQ(s.buffer[j], static_cast<float>(j * v1 / 44)) << j;
    for (int j = 0; j < 20; ++j) {
        EXPECT_NEAR(s.buffer[44 + j], v1 + j * (v2 - v1) / 20, 1e-6) << j;
    }
    // Running out in the middle of a fill writes zeros for the rest.
    EnvelopeState t;
    t.trigger(make_envelope({{0, 0.0}, {1, 0.8}}), 0.0, true, 1);
    t.buffer.fill(5.0f);
    EXPECT_EQ(t.advance(64, true), 0.0f);
    EXPECT_FLOAT_EQ(t.buffer[43], 43 * 0.8f / 44);
    for (int j = 44; j < 64; ++j) EXPECT_EQ(t.buffer[j], 0.0f) << j;
}

TEST(EnvelopeState, CurveOneIsAStraightLine) {
    EnvelopeState s;
    s.trigger(make_envelope({{0, 0.2}, {10, 0.8, 1.0}}), 0.0, true, 1);
    for (int t = 1; t < 441; ++t) {
        ASSERT_NEAR(s.advance(1, false), 0.2 + 0.6 * t / 441, 1e-6) << t;
    }
}

TEST(EnvelopeState, LoopOfZeroLengthHoldsUntilRelease) {
    // Both loop segments have length 0; the envelope holds the loop's level, then releases.
    const EnvelopeDefinition d =
        make_envelope({{0, 0.0}, {1, 0.6, 0.0, 1}, {0, 0.2, 0.0}, {0, 0.4, 0.0, 2}, {1, 1.0, 0.0}});
    EnvelopeState s;
    s.trigger(d, 0.0, true, 1);
    EXPECT_FLOAT_EQ(advance_by(s, 44), 0.6f);
    EXPECT_FLOAT_EQ(advance_by(s, 1000), 0.6f);
    EXPECT_FLOAT_EQ(s.advance(64, false), 0.6f);
    s.release();
    EXPECT_FLOAT_EQ(s.advance(1, false), 1.0f);
}

// Within one segment each fill is the ramp from + j (to - from) / n, to the bit, for chunk
// lengths that are powers of two (taken by a product with 1/n) and for others.
TEST(EnvelopeState, FillRampsAreExactForEveryLength) {
    const int lengths[] = {64, 1, 32, 63, 16, 2, 37, 64, 8, 64, 4, 50, 64};
    for (double curve : {0.99, 1.0, 1.02}) {
        EnvelopeState s;
        s.trigger(make_envelope({{0, 0.1}, {900, 0.93, curve}}), 0.0, true, 1);
        for (int round = 0; round < 20; ++round) {
            for (int n : lengths) {
                const double from = s.value;
                const float to = s.advance(n, true);
                const double rise = static_cast<double>(to) - from;
                for (int j = 0; j < n; ++j) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(s.buffer[static_cast<std::size_t>(j)]),
                              std::bit_cast<uint32_t>(static_cast<float>(from + j * rise / n)))
                        << curve << " " << n << " " << j;
                }
            }
        }
    }
}

// The ramp's vector forms write the plain form's bits for every chunk length 1..128, with
// 1/k for the power of two k that holds the chunk, over the ramps that envelopes rising,
// falling, holding, straight and curved give from one 64-sample chunk to the next; and the
// divided form for pieces of k samples, k from n to 128.
TEST(EnvelopeRamp, VectorFormMatchesThePlainOneForEveryLength) {
#if defined(__SSE2__)
    std::vector<std::pair<double, double>> ramps = {{0.0, 0.0}, {1.0, -1.0}, {0.0, 1.0}};
    const EnvelopeDefinition shapes[] = {
        make_envelope({{0, 0.0}, {20, 1.0, 0.99}, {30, 0.05, 1.02}}),
        make_envelope({{0, 0.3}, {15, 0.9, 1.0}, {10, 0.9, 1.0}, {25, 0.0, 0.995}}),
    };
    for (const EnvelopeDefinition& d : shapes) {
        EnvelopeState s;
        s.trigger(d, 0.3, true, 1);
        while (!s.run_out) {
            const double from = s.value;
            ramps.emplace_back(from, static_cast<double>(s.advance(64, false)) - from);
        }
    }
    float plain[128], vector[128];
    for (int n = 1; n <= 128; ++n) {
        const double inverse = 1.0 / std::bit_ceil(static_cast<unsigned>(n));
        for (const auto& [from, rise] : ramps) {
            envelope_ramp::fill_plain(plain, n, from, rise, inverse);
            envelope_ramp::fill_sse2(vector, n, from, rise, inverse);
            ASSERT_TRUE(same_bits(vector, plain, n)) << n << " " << from << " " << rise;
#if defined(HALVENMOOR_AVX_ENCODING)
            if (cpu_has_avx()) {
                envelope_ramp::fill_avx(vector, n, from, rise, inverse);
                ASSERT_TRUE(same_bits(vector, plain, n))
                    << "avx " << n << " " << from << " " << rise;
                // The ramp over a piece of k samples (the divided form, for k not a power of
                // two), its first n values.
                for (int k = n; k <= 128; k += 1 + k / 8) {
                    envelope_ramp::fill_divided_plain(plain, n, from, rise, k);
                    envelope_ramp::fill_divided_avx(vector, n, from, rise, k);
                    ASSERT_TRUE(same_bits(vector, plain, n))
                        << "divided " << n << " " << k << " " << from << " " << rise;
                }
            }
#endif
        }
    }
#else
    GTEST_SKIP() << "no SSE2 form in this build";
#endif
}

}  // namespace
}  // namespace halvenmoor
