#include "machines/fungus/fungus_modulation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "machines/fungus/fungus_lfo.h"
#include "machines/fungus/octave_factor_table.h"

namespace halvenmoor {
namespace {

TEST(FungusLfo, RateIncrements) {
    struct Case {
        uint8_t v;
        int32_t samples_per_tick;
        uint32_t increment;
    };
    // Free rates: trunc(20 x ((2v + 2)/129)^3 x 48740.4453125) with 1/129 in single
    // precision. Tick rates: trunc(2^32 / (ticks x samples per tick x 2)).
    const Case cases[] = {
        {0, 5512, 3},        {63, 5512, 952314},  {120, 5512, 6435709},
        {121, 5512, 389601}, {124, 5512, 97400},  {125, 5512, 48700},
        {127, 5512, 12175},  {122, 3528, 304348}, {153, 5512, 0},  // 2^31 ticks
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FungusLfo::rate_increment(c.v, c.samples_per_tick), c.increment) << int(c.v);
    }
    // A tick rate with no tempo yet is defined too (no division trap, no overflow).
    EXPECT_EQ(FungusLfo::rate_increment(121, 0), 0u);
}

TEST(FungusLfo, TickRateMakesOneCyclePerTick) {
    // 121 at 5512 samples per tick: 11024 oversampled frames cover one cycle.
    FungusLfo lfo;
    NoiseGenerator noise;
    lfo.set_shape(FungusLfo::kRandomSteps, nullptr);
    lfo.increment = FungusLfo::rate_increment(121, 5512);
    int wraps = 0;
    int16_t last = lfo.value;
    for (int chunk = 0; chunk < 11024 / 64 * 3 + 3; ++chunk) {
        lfo.advance(64, noise);
        if (lfo.value != last) ++wraps;
        last = lfo.value;
    }
    EXPECT_EQ(wraps, 3);
}

TEST(FungusLfo, BankShapesReadTheTableAtThePhase) {
    std::array<int16_t, 2048> table{};
    for (int i = 0; i < 2048; ++i) table[i] = static_cast<int16_t>(i - 1024);
    FungusLfo lfo;
    NoiseGenerator noise;
    lfo.set_shape(2, table.data());
    lfo.phase = 100u << 21;
    lfo.increment = 1u << 21;  // one table step per frame
    lfo.advance(64, noise);
    EXPECT_EQ(lfo.value, 164 - 1024);
    lfo.advance(64 * 30, noise);  // wraps past the end of the table
    EXPECT_EQ(lfo.value, (164 + 1920) % 2048 - 1024);
}

TEST(FungusLfo, RandomStepsChangeOnlyOnAWrap) {
    FungusLfo lfo;
    NoiseGenerator noise, reference;
    lfo.set_shape(FungusLfo::kRandomSteps, nullptr);
    // Increment 0: never moves.
    for (int i = 0; i < 100; ++i) lfo.advance(64, noise);
    EXPECT_EQ(lfo.value, 0);
    EXPECT_EQ(noise.words, reference.words);
    // A quarter cycle per chunk: a new value on every fourth chunk.
    lfo.increment = (1u << 30) / 64;
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (int i = 0; i < 3; ++i) {
            const int16_t before = lfo.value;
            lfo.advance(64, noise);
            EXPECT_EQ(lfo.value, before);
        }
        lfo.advance(64, noise);
        EXPECT_EQ(lfo.value, reference.next());
    }
}

TEST(FungusLfo, RandomSlopesRunInStraightLinesBetweenTargets) {
    FungusLfo lfo;
    NoiseGenerator noise, reference;
    lfo.set_shape(FungusLfo::kRandomSlopes, nullptr);
    lfo.increment = (1u << 30) / 64;                     // four chunks per cycle
    for (int i = 0; i < 4; ++i) lfo.advance(64, noise);  // first wrap: target r1 drawn
    const int r1 = reference.next();
    EXPECT_EQ(lfo.hold, 0);
    EXPECT_EQ(lfo.slope, r1);
    EXPECT_EQ(lfo.value, 0);
    lfo.advance(64, noise);  // a quarter of the way to r1
    EXPECT_NEAR(lfo.value, r1 / 4.0, 1.0);
    lfo.advance(64, noise);
    EXPECT_NEAR(lfo.value, r1 / 2.0, 1.0);
    lfo.advance(64, noise);
    lfo.advance(64, noise);  // second wrap: r1 is now the start, r2 the target
    const int r2 = reference.next();
    EXPECT_EQ(lfo.hold, r1);
    EXPECT_EQ(lfo.slope, r2 - r1);
    EXPECT_EQ(lfo.value, r1);
    lfo.advance(64, noise);
    EXPECT_NEAR(lfo.value, r1 + (r2 - r1) / 4.0, 1.0);
}

TEST(FungusLfo, ShapesAboveFiveDrawOnAWrapButHoldTheirValue) {
    FungusLfo lfo;
    NoiseGenerator noise, reference;
    lfo.set_shape(9, nullptr);
    lfo.value = 1234;
    lfo.increment = (1u << 31) / 64;
    for (int i = 0; i < 4; ++i) lfo.advance(64, noise);  // two wraps
    EXPECT_EQ(lfo.value, 1234);
    reference.next();
    reference.next();
    EXPECT_EQ(noise.words, reference.words);
}

TEST(OctaveFactorTable, SpansTwoOctavesEachWay) {
    const OctaveFactorTable& t = OctaveFactorTable::shared();
    EXPECT_EQ(t[32768], 1.0f);
    EXPECT_NEAR(t[32768 + 16384], 2.0, 1e-3);
    EXPECT_NEAR(t[32768 - 16384], 0.5, 1e-3);
    EXPECT_NEAR(t[0], 0.25, 1e-3);
    EXPECT_NEAR(t[65535], 4.0, 4e-3);
    // Indices beyond either end are held at the ends.
    EXPECT_EQ(t.clamped(-5000), t[0]);
    EXPECT_EQ(t.clamped(70000), t[65535]);
}

// A modulation whose first LFO holds `value` (random steps at increment 0 never change);
// the second does the same at value 0 with no target.
FungusModulation held_lfo(int16_t value, int target, int amount) {
    FungusModulation m;
    m.lfos[1].set_shape(FungusLfo::kRandomSteps, nullptr);
    m.lfos[0].set_shape(FungusLfo::kRandomSteps, nullptr);
    m.lfos[0].value = value;
    m.lfos[0].target = target;
    m.lfos[0].amount = amount;
    return m;
}

TEST(FungusModulation, TargetsMoveTheirValues) {
    FungusSettings s;
    s.osc1_offset = 10;
    s.osc2_offset = 20;
    s.pm_depth = 5000;
    s.filter_a_resonance = 0.5f;
    s.filter_b_resonance = 0.25f;
    s.filter_a_env_amount = -0.5f;
    s.filter_b_env_amount = 0.5f;
    s.osc_balance = 64;
    const OctaveFactorTable& t = OctaveFactorTable::shared();
    const double k = 2.4029588985285955e-07;  // 1/(127 x 32768) in single precision
    // l = amount x value = 127 x 32767.
    const int32_t l = 127 * 32767;
    auto run = [&](int target, int16_t value, int amount) {
        FungusModulation m = held_lfo(value, target, amount);
        NoiseGenerator noise;
        m.start_slide(0, 0.25f, 1);
        m.start_slide(1, 0.75f, 1);
        m.chunk_start(64, s, noise);
        m.apply_targets(t);
        return m.chunk();
    };
    EXPECT_EQ(run(0, 32767, 127).pm_depth, 5000);
    EXPECT_EQ(run(1, 32767, 128).pitch_factor1, t[65535]);
    EXPECT_EQ(run(1, -32768, 128).pitch_factor1, t[0]);
    EXPECT_EQ(run(2, 16384, 128).pitch_factor2, t[32768 + 16384]);
    EXPECT_EQ(run(2, 16384, 128).pitch_factor1, 1.0f);
    EXPECT_EQ(run(3, 32767, 127).osc1_offset, 10u + (static_cast<uint32_t>(l) << 8));
    EXPECT_EQ(run(4, -32768, 127).osc2_offset, 20u + static_cast<uint32_t>(-127 * 32768 * 256));
    EXPECT_EQ(run(5, 1000, 100).pm_depth, 5000 + (100000 >> 6));
    EXPECT_EQ(run(5, -32768, 128).pm_depth, 0);  // below 0 is held at 0
    EXPECT_FLOAT_EQ(run(7, 32767, 127).cutoff_a, static_cast<float>(0.25 + l * k));
    EXPECT_FLOAT_EQ(run(8, 32767, 127).resonance_a, static_cast<float>(0.5 + l * k));
    EXPECT_FLOAT_EQ(run(9, 32767, 127).env_amount_a, static_cast<float>(-0.5 + l * k));
    EXPECT_FLOAT_EQ(run(10, -32768, 127).cutoff_b, static_cast<float>(0.75 - 127 * 32768 * k));
    EXPECT_FLOAT_EQ(run(11, 32767, 127).resonance_b, static_cast<float>(0.25 + l * k));
    EXPECT_FLOAT_EQ(run(12, 32767, 127).env_amount_b, static_cast<float>(0.5 + l * k));
    const FungusChunkValues vol = run(13, 32767, 127);
    EXPECT_FLOAT_EQ(vol.volume, static_cast<float>(1.0 + l * k));
    EXPECT_FLOAT_EQ(vol.osc1_gain, static_cast<float>(0.5 * (1.0 + l * k)));
    // Targets above 13 do nothing.
    const FungusChunkValues none = run(14, 32767, 127);
    EXPECT_EQ(none.volume, 1.0f);
    EXPECT_EQ(none.pitch_factor1, 1.0f);
    EXPECT_EQ(none.pm_depth, 5000);
}

TEST(FungusModulation, BalanceMovesBy63AndIsLimited) {
    FungusSettings s;
    const OctaveFactorTable& t = OctaveFactorTable::shared();
    NoiseGenerator noise;
    for (int start : {0, 100}) {
        s.osc_balance = start;
        FungusModulation m = held_lfo(32767, FungusModulation::kBalance, 128);
        m.chunk_start(64, s, noise);
        m.apply_targets(t);
        const int h = std::min(start + 63, 128);
        EXPECT_EQ(m.chunk().balance, h);
        EXPECT_FLOAT_EQ(m.chunk().osc1_gain, static_cast<float>(1.0 - h / 128.0));
        EXPECT_FLOAT_EQ(m.chunk().osc2_gain, static_cast<float>(h / 128.0));
    }
    // An osc_balance byte above 128 acts as 128.
    s.osc_balance = 200;
    FungusModulation m = held_lfo(0, FungusModulation::kNone, 0);
    m.chunk_start(64, s, noise);
    m.apply_targets(t);
    EXPECT_EQ(m.chunk().osc1_gain, 0.0f);
    EXPECT_EQ(m.chunk().osc2_gain, 1.0f);
}

TEST(FungusModulation, BothLfosOnOneTargetCombine) {
    FungusSettings s;
    s.pm_depth = 100;
    const OctaveFactorTable& t = OctaveFactorTable::shared();
    NoiseGenerator noise;
    FungusModulation m = held_lfo(8192, FungusModulation::kPitch1, 128);
    m.lfos[1] = m.lfos[0];
    m.chunk_start(64, s, noise);
    m.apply_targets(t);
    // Pitch factors multiply: two quarter swings at amount 128 make one octave up.
    const float half = t[32768 + 8192];
    EXPECT_EQ(m.chunk().pitch_factor1, static_cast<float>(static_cast<double>(half) * half));
    EXPECT_NEAR(m.chunk().pitch_factor1, 2.0, 2e-3);

    // On the phase-modulation depth the order matters: the first LFO's sum is held at 0
    // before the second adds.
    FungusModulation d = held_lfo(-32768, FungusModulation::kPmDepth, 128);
    d.lfos[1] = d.lfos[0];
    d.lfos[1].value = 16384;
    d.chunk_start(64, s, noise);
    d.apply_targets(t);
    EXPECT_EQ(d.chunk().pm_depth, (128 * 16384) >> 6);
}

TEST(FungusModulation, CutoffSlideCoversHalfATickOfOutput) {
    // From 0 to 1.0 at 5512 samples per tick: 1/5512 per oversampled frame, 5512 frames.
    FungusModulation m = held_lfo(0, FungusModulation::kNone, 0);
    FungusSettings s;
    NoiseGenerator noise;
    m.start_slide(0, 1.0f, 5512);
    EXPECT_FLOAT_EQ(m.slides[0].step, 1.0f / 5512.0f);
    m.chunk_start(64, s, noise);
    EXPECT_NEAR(m.chunk().cutoff_a, 64.0 / 5512.0, 1e-7);
    int frames = 64;
    while (frames < 5512) {
        m.chunk_start(64, s, noise);
        frames += 64;
    }
    EXPECT_NEAR(m.chunk().cutoff_a, 1.0, 1e-5);
    EXPECT_EQ(m.slides[0].remaining, 0.0f);
    const float end = m.chunk().cutoff_a;
    m.chunk_start(64, s, noise);
    EXPECT_EQ(m.chunk().cutoff_a, end);
    EXPECT_EQ(m.chunk().cutoff_b, 0.0f);  // the other slide never moved
}

}  // namespace
}  // namespace halvenmoor
