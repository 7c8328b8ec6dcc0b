#include "machines/fungus/fungus_filter_stage.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fungus_test_rig.h"

namespace halvenmoor {
namespace {

using fungus_test::envelope;
using fungus_test::point;

// A transposed direct form II biquad written out from the table entry's five coefficients
// (b0, b1, b2, -a1, -a2), for one channel.
struct ReferenceBiquad {
    const float* c;
    double s1 = 0, s2 = 0;
    double run(double x) {
        const double y = c[0] * x + s1;
        s1 = c[1] * x + c[3] * y + s2;
        s2 = c[2] * x + c[4] * y;
        return y;
    }
};

// An impulse of 1000 on the left channel, 500 on the right, in work buffer 1.
void load_impulse(FungusFilterStage& f, int n) {
    std::fill(f.work1.begin(), f.work1.end(), 0.0f);
    f.work1[0] = 1000.0f;
    f.work1[1] = 500.0f;
    (void)n;
}

// Envelopes that hold 0 (idle).
struct Idle {
    EnvelopeState a, b;
};

FungusChunkValues values(float cutoff_a, float res_a, float cutoff_b, float res_b) {
    FungusChunkValues c;
    c.cutoff_a = cutoff_a;
    c.resonance_a = res_a;
    c.cutoff_b = cutoff_b;
    c.resonance_b = res_b;
    return c;
}

// Runs the stage on an impulse for one chunk of 64 frames and returns the mix.
std::vector<float> impulse_through(FungusFilterStage& f, const FungusChunkValues& c,
                                   const FungusSettings& s) {
    Idle e;
    std::vector<float> mix(128, 0.0f);
    f.take_types(s.filter_a_type, s.filter_b_type);
    load_impulse(f, 64);
    EXPECT_TRUE(f.run(mix.data(), 64, true, e.a, e.b, c, s));
    return mix;
}

// The expected response of a chain of table entries (applied in order) to the impulse.
std::vector<double> reference_response(std::vector<const float*> chain) {
    std::vector<double> out(128);
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<ReferenceBiquad> stages;
        for (const float* c : chain) stages.push_back({c});
        for (int k = 0; k < 64; ++k) {
            double x = k == 0 ? (ch == 0 ? 1000.0 : 500.0) : 0.0;
            for (ReferenceBiquad& b : stages) x = static_cast<float>(b.run(x));
            out[2 * k + ch] = x;
        }
    }
    return out;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double w = 1.0,
                  const std::vector<double>* other = nullptr, double w_other = 0.0) {
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double e = w * want[i] + (other ? w_other * (*other)[i] : 0.0);
        ASSERT_NEAR(got[i], e, 1e-3 + 1e-5 * std::fabs(e)) << i;
    }
}

const BiquadTable& table() {
    return synth_biquad_table();
}

TEST(FungusFilterStage, TwentyFourDbModeRunsTwoLowPassStagesAtIndex75) {
    // Resonance byte 127 is stored as 1.0; both stages use trunc(1.0 x 0.59375 x 127) = 75.
    FungusSettings s;
    s.filter_a_type = 5;
    FungusFilterStage f;
    const float cutoff = static_cast<float>(80 * 0.007874015718698502);  // byte 80: index 79
    const std::vector<float> mix = impulse_through(f, values(cutoff, 1.0f, 0, 0), s);
    const float* e = table().entry(kLowPass, 79, 75);
    expect_close(mix, reference_response({e, e}));
}

TEST(FungusFilterStage, TypeFiveInParallelIsOneStageAtFullResonance) {
    FungusSettings s;
    s.filter_a_type = 5;
    s.filter_b_type = 5;  // filter B: a single 12 dB low-pass in either routing
    s.filter_routing = 64;
    s.routing_weight = 0.5f;
    FungusFilterStage f;
    const std::vector<float> mix = impulse_through(f, values(0.5f, 1.0f, 0.25f, 1.0f), s);
    const std::vector<double> a = reference_response({table().entry(kLowPass, 63, 127)});
    const std::vector<double> b = reference_response({table().entry(kLowPass, 31, 127)});
    expect_close(mix, a, 0.5, &b, 0.5);
    EXPECT_EQ(f.filter_a2.type, 0);

    s.filter_routing = 0;
    FungusFilterStage series;
    s.filter_a_type = 0;
    expect_close(impulse_through(series, values(0, 0, 0.25f, 1.0f), s), b);
}

TEST(FungusFilterStage, ParallelRoutingWeights) {
    // Filter A off (its branch is the dry signal), filter B a high-pass.
    FungusSettings s;
    s.filter_a_type = 0;
    s.filter_b_type = 2;
    const std::vector<double> b = reference_response({table().entry(kHighPass, 50, 20)});
    const std::vector<double> dry = reference_response({});
    const float cutoff_b = 51 * 0.007874015718698502f, res_b = 21 * 0.007874015718698502f;
    for (int routing : {128, 1, 64}) {
        s.filter_routing = routing;
        s.routing_weight = static_cast<float>(routing / 128.0);
        FungusFilterStage f;
        const std::vector<float> mix = impulse_through(f, values(0, 0, cutoff_b, res_b), s);
        expect_close(mix, b, routing / 128.0, &dry, 1.0 - routing / 128.0);
    }
}

TEST(FungusFilterStage, EnvelopeAmountSweepsTheCutoff) {
    // Amount -1 with the envelope at 1 and cutoff 1 gives cutoff index 0.
    FungusSettings s;
    s.filter_a_type = 1;
    EnvelopeDefinition full = envelope({point(0, 65535), point(1, 65535, 0.99, 2)});
    EnvelopeState env_a, env_b;
    env_a.trigger(full, 0.0, true, 2);
    FungusFilterStage f;
    FungusChunkValues c = values(1.0f, 0.5f, 0, 0);
    c.env_amount_a = -1.0f;
    f.take_types(1, 0);
    load_impulse(f, 64);
    std::vector<float> mix(128, 0.0f);
    f.run(mix.data(), 64, true, env_a, env_b, c, s);
    expect_close(mix, reference_response({table().entry(kLowPass, 0, 63)}));
}

TEST(FungusFilterStage, TailsOnTypeZero) {
    // Filters off in series: the chunk goes in unfiltered; the next chunk of silence is
    // added and sets the tail flags; the one after adds nothing.
    FungusSettings s;
    FungusFilterStage f;
    EnvelopeState a, b;
    FungusChunkValues c;
    std::vector<float> mix(128, 1.0f);
    f.take_types(0, 0);
    for (int k = 0; k < 128; ++k) f.work1[k] = static_cast<float>(k);
    EXPECT_TRUE(f.run(mix.data(), 64, true, a, b, c, s));
    EXPECT_FALSE(f.tail_done_a);
    for (int k = 0; k < 128; ++k) ASSERT_EQ(mix[k], 1.0f + static_cast<float>(k));
    EXPECT_TRUE(f.run(mix.data(), 64, false, a, b, c, s));
    EXPECT_TRUE(f.tail_done_a);
    EXPECT_TRUE(f.tail_done_b);
    EXPECT_EQ(mix[5], 6.0f);
    EXPECT_FALSE(f.run(mix.data(), 64, false, a, b, c, s));
}

TEST(FungusFilterStage, ResonantTailRingsOutBeforeTheFlagsAreSet) {
    FungusSettings s;
    s.filter_a_type = 1;
    FungusFilterStage f;
    EnvelopeState a, b;
    const FungusChunkValues c = values(0.3f, 1.0f, 0, 0);
    std::vector<float> mix(128, 0.0f);
    f.take_types(1, 0);
    load_impulse(f, 64);
    f.run(mix.data(), 64, true, a, b, c, s);
    int chunks = 0;
    while (f.run(mix.data(), 64, false, a, b, c, s)) ++chunks;
    EXPECT_GT(chunks, 2);  // a high resonance rings for several chunks
    EXPECT_TRUE(f.tail_done_a);
}

TEST(FungusFilterStage, SecondStageIsResetAfterParallelUse) {
    FungusSettings s;
    s.filter_a_type = 5;
    FungusFilterStage f;
    const FungusChunkValues c = values(0.5f, 0.5f, 0, 0);
    impulse_through(f, c, s);
    EXPECT_EQ(f.filter_a2.type, 1);
    s.filter_routing = 10;
    impulse_through(f, c, s);
    EXPECT_EQ(f.filter_a2.type, 0);
    f.filter_a2.left_s1 = 99.0f;
    s.filter_routing = 0;
    // Back in series: the second stage starts again from zero state, filter A keeps its
    // state, so the output equals a fresh second stage after the running first.
    impulse_through(f, c, s);
    EXPECT_EQ(f.filter_a2.type, 1);
    EXPECT_NE(f.filter_a2.left_s1, 99.0f);
}

// run steps the filters that run together through the chunk; run_plain runs each one over
// the whole chunk in turn. Both must give the same bits, for every type, routing, tail
// state and chunk length, over a sequence of chunks with fresh and silent ones mixed.
TEST(FungusFilterStage, RunEqualsThePlainFormBitForBit) {
    std::mt19937 rng(64);
    std::uniform_real_distribution<float> unit(-0.2f, 1.2f);
    std::uniform_real_distribution<float> sample(-30000.0f, 30000.0f);
    std::uniform_int_distribution<int> type(0, 5), routing(0, 2), length(1, 64), coin(0, 3);
    for (int trial = 0; trial < 300; ++trial) {
        FungusSettings s;
        FungusFilterStage fast, plain;
        Idle e_fast, e_plain;
        std::vector<float> mix_fast(128), mix_plain(128);
        for (int chunk = 0; chunk < 12; ++chunk) {
            // Types and routing change now and then, as the settings do between ticks.
            if (chunk % 4 == 0) {
                s.filter_a_type = type(rng);
                s.filter_b_type = type(rng);
                s.filter_routing = routing(rng) == 0 ? 0 : 1 + coin(rng) * 40;
                s.routing_weight = static_cast<float>(s.filter_routing / 128.0);
            }
            const FungusChunkValues c = values(unit(rng), unit(rng), unit(rng), unit(rng));
            const int n = length(rng);
            const bool fresh = coin(rng) != 0;
            if (fresh) {
                fast.take_types(s.filter_a_type, s.filter_b_type);
                plain.take_types(s.filter_a_type, s.filter_b_type);
                for (int k = 0; k < 2 * n; ++k) fast.work1[k] = plain.work1[k] = sample(rng);
            }
            for (int k = 0; k < 128; ++k) mix_fast[k] = mix_plain[k] = sample(rng);
            const bool added_fast = fast.run(mix_fast.data(), n, fresh, e_fast.a, e_fast.b, c, s);
            const bool added_plain =
                plain.run_plain(mix_plain.data(), n, fresh, e_plain.a, e_plain.b, c, s);
            ASSERT_EQ(added_fast, added_plain);
            ASSERT_EQ(fast.tail_done_a, plain.tail_done_a);
            ASSERT_EQ(fast.tail_done_b, plain.tail_done_b);
            for (int k = 0; k < 128; ++k) {
                ASSERT_EQ(std::bit_cast<uint32_t>(mix_fast[k]),
                          std::bit_cast<uint32_t>(mix_plain[k]))
                    << "trial " << trial << " chunk " << chunk << " n " << n << " k " << k;
            }
            for (const auto* f : {&fast.filter_a, &fast.filter_a2, &fast.filter_b}) {
                const TableFilter& g = f == &fast.filter_a    ? plain.filter_a
                                       : f == &fast.filter_a2 ? plain.filter_a2
                                                              : plain.filter_b;
                ASSERT_EQ(f->type, g.type);
                ASSERT_EQ(std::bit_cast<uint32_t>(f->left_s1), std::bit_cast<uint32_t>(g.left_s1));
                ASSERT_EQ(std::bit_cast<uint32_t>(f->left_s2), std::bit_cast<uint32_t>(g.left_s2));
                ASSERT_EQ(std::bit_cast<uint32_t>(f->right_s1),
                          std::bit_cast<uint32_t>(g.right_s1));
                ASSERT_EQ(std::bit_cast<uint32_t>(f->right_s2),
                          std::bit_cast<uint32_t>(g.right_s2));
            }
        }
    }
}

}  // namespace
}  // namespace halvenmoor
