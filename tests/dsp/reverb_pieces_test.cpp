// The one-pole smoother, the damped comb and the allpass against their formulas, and their
// block forms (and the allpass's vector form) against their per-sample steps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/allpass.h"
#include "dsp/comb.h"
#include "dsp/one_pole.h"
#include "tests/support/same_bits.h"

namespace halvenmoor {
namespace {

// The same seed and length give the same values on every call; the allpass test builds equal
// starting lines that way.
std::vector<float> random_signal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

// The allowance scales with the expected value, as float rounding does: about 5e-6 for an expected
// 0.5. The 1e-12 covers expected zeros and decays too small for a float.
void expect_near_relative(double got, double want, int n) {
    EXPECT_NEAR(got, want, 1e-5 * std::fabs(want) + 1e-12) << "at sample " << n;
}

TEST(OnePole, ImpulseAndStepFollowTheirClosedForms) {
    // y[n] = b·a^n for an impulse, b(1 − a^(n+1))/(1 − a) for a unit step.
    struct Case {
        float a, b;
    };
    // In the first three cases a + b is 1, so the step settles at 1. The last settles at 1 / (1 −
    // 0.2) = 1.25, which shows that b is applied as given, not taken as 1 − a.
    for (const Case k : {Case{0.5f, 0.5f}, Case{0.9f, 0.1f}, Case{0.99f, 0.01f}, Case{0.2f, 1.0f}}) {
        OnePole impulse{k.a, k.b, 0.0f};
        OnePole step{k.a, k.b, 0.0f};
        for (int n = 0; n < 200; ++n) {
            expect_near_relative(impulse.step(n == 0 ? 1.0f : 0.0f), k.b * std::pow(k.a, n), n);
            expect_near_relative(step.step(1.0f), k.b * (1.0 - std::pow(k.a, n + 1)) / (1.0 - k.a),
                                 n);
        }
    }
}

TEST(OnePole, BlockFormMatchesTheStepsForEveryLength) {
    const std::vector<float> x = random_signal(300, 1);
    for (int n = 0; n <= 130; ++n) {
        OnePole stepped{0.7f, 0.3f, 0.25f};
        OnePole block = stepped;
        std::vector<float> want(x.begin(), x.begin() + n), got = want;
        for (float& v : want) v = stepped.step(v);
        block.run(got.data(), n);
        EXPECT_TRUE(same_bits(got.data(), want.data(), n)) << n;
        // The state must match too, as the next block goes on from it; at n = 0 it must still be
        // the 0.25 it started with.
        EXPECT_EQ(block.y, stepped.y) << n;
    }
}

TEST(DampedComb, ImpulseComesBackAtMultiplesOfTheLength) {
    // Plain comb (damp1 0, damp2 1): output g^(k−1) at k·L, 0 elsewhere.
    constexpr int kLength = 37;
    for (const float g : {0.5f, 0.84f, -0.7f}) {
        std::vector<float> line(kLength, 0.0f);
        DampedComb comb{line.data(), kLength, 0, 0.0f, 0.0f, 1.0f, g};
        for (int n = 0; n < 6 * kLength; ++n) {
            // The comb puts out what the line held before the new input, so sample 0 gives 0. With
            // g = -0.7 the echoes at 37, 74 and 111 are 1, -0.7 and 0.49.
            const double want = n > 0 && n % kLength == 0 ? std::pow(g, n / kLength - 1) : 0.0;
            expect_near_relative(comb.step(n == 0 ? 1.0f : 0.0f), want, n);
        }
    }
}

TEST(DampedComb, DampingLowPassesEachRound) {
    // The impulse returns whole after L; what it writes back then, and goes on writing as the
    // low-pass decays, returns after 2L: g·damp2·damp1^m at 2L + m.
    constexpr int kLength = 29;
    const float g = 0.8f, damp1 = 0.3f, damp2 = 0.7f;
    std::vector<float> line(kLength, 0.0f);
    DampedComb comb{line.data(), kLength, 0, 0.0f, damp1, damp2, g};
    // Stops before 3L: from there the second round's tail comes back through the low-pass once
    // more, and a single power of damp1 no longer describes it.
    for (int n = 0; n < 3 * kLength; ++n) {
        double want = 0.0;
        if (n == kLength) want = 1.0;
        // With these values: 0.56 at sample 58, 0.168 at 59, 0.0504 at 60.
        if (n >= 2 * kLength) want = g * damp2 * std::pow(damp1, n - 2 * kLength);
        expect_near_relative(comb.step(n == 0 ? 1.0f : 0.0f), want, n);
    }
}

TEST(DampedComb, BlockFormMatchesTheStepsForEveryLength) {
    constexpr int kLength = 50;
    const std::vector<float> x = random_signal(200, 2);
    for (int n = 0; n <= 130; ++n) {
        // From 49, the last place, the index wraps after one sample; 130 samples then wrap the
        // line three times.
        for (const int start : {0, 17, kLength - 1}) {
            std::vector<float> line_a = random_signal(kLength, 3), line_b = line_a;
            DampedComb a{line_a.data(), kLength, start, 0.1f, 0.2f, 0.8f, 0.9f};
            DampedComb b{line_b.data(), kLength, start, 0.1f, 0.2f, 0.8f, 0.9f};
            std::vector<float> want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) want[i] = a.step(x[i]);
            b.run(x.data(), got.data(), n);
            EXPECT_TRUE(same_bits(got.data(), want.data(), n)) << n << " from " << start;
            // For the first 50 samples the output comes only from what the line held at the start,
            // so a wrong write would not show there; comparing the lines catches it.
            EXPECT_TRUE(same_bits(line_b.data(), line_a.data(), kLength)) << n;
            EXPECT_EQ(b.index, a.index);
            EXPECT_EQ(b.store, a.store);
        }
    }
}

TEST(Allpass, ImpulseGivesMinusOneThenPowersOfTheFeedback) {
    // out = b − x, line ← x + b·g: −1 at once, g^(k−1) at k·L.
    constexpr int kLength = 23;
    for (const float g : {0.5f, 0.7f}) {
        std::vector<float> line(kLength, 0.0f);
        Allpass allpass{line.data(), kLength, 0, g};
        for (int n = 0; n < 5 * kLength; ++n) {
            double want = 0.0;
            // The line is still empty, so the input comes out negated at once. At 23 b is 1 and x
            // is 0: out is 1, and g goes back into the line to come out at 46.
            if (n == 0) want = -1.0;
            if (n > 0 && n % kLength == 0) want = std::pow(g, n / kLength - 1);
            expect_near_relative(allpass.step(n == 0 ? 1.0f : 0.0f), want, n);
        }
    }
}

TEST(Allpass, BlockAndVectorFormsMatchThePlainOneForEveryLength) {
    constexpr int kLength = 41;
    const std::vector<float> x = random_signal(200, 4);
    for (int n = 0; n <= 130; ++n) {
        std::vector<float> line_plain = random_signal(kLength, 5), line_block = line_plain;
        Allpass stepped{line_plain.data(), kLength, 7, 0.5f};
        Allpass block{line_block.data(), kLength, 7, 0.5f};
        std::vector<float> want(x.begin(), x.begin() + n), got = want;
        for (float& v : want) v = stepped.step(v);
        block.run(got.data(), n);  // several wraps once n passes the line
        EXPECT_TRUE(same_bits(got.data(), want.data(), n)) << n;
        EXPECT_TRUE(same_bits(line_block.data(), line_plain.data(), kLength)) << n;
        EXPECT_EQ(block.index, stepped.index);
#if defined(__SSE2__)
        // The span forms are given no index, so the line has n samples here, one for each input,
        // and nothing wraps.
        std::vector<float> span_line = random_signal(n, 6), vector_line = span_line;
        std::vector<float> plain(x.begin(), x.begin() + n), vector = plain;
        allpass_span_plain(span_line.data(), plain.data(), n, 0.5f);
        allpass_span_sse2(vector_line.data(), vector.data(), n, 0.5f);
        EXPECT_TRUE(same_bits(vector.data(), plain.data(), n)) << n;
        EXPECT_TRUE(same_bits(vector_line.data(), span_line.data(), n)) << n;
#endif
#if defined(HALVENMOOR_AVX_ENCODING)
        // A build with the AVX form may run on a processor without AVX, hence the check at run
        // time. The block compares with plain and span_line from the SSE2 block above, so it
        // compiles only where that one does.
        if (cpu_has_avx()) {
            // Seed 6 again gives the line as it was before the plain form wrote to it; a copy of
            // span_line would already hold the results.
            std::vector<float> wide_line = random_signal(n, 6);
            std::vector<float> wide(x.begin(), x.begin() + n);
            allpass_span_avx(wide_line.data(), wide.data(), n, 0.5f);
            EXPECT_TRUE(same_bits(wide.data(), plain.data(), n)) << n;
            EXPECT_TRUE(same_bits(wide_line.data(), span_line.data(), n)) << n;
        }
#endif
    }
}

}  // namespace
}  // namespace halvenmoor
