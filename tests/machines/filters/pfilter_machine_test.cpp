/*
 * Feeds parameter rows and audio blocks to a PfilterMachine and checks its designs, its response,
 * the histories it keeps and the value that process returns. A test fills in a row, tick writes it
 * to the parameter block and lets the machine read it, and process then filters interleaved
 * stereo, two floats per frame. A changed cutoff or ripple stays pending until the next process
 * call, so the order of tick and process matters. The last argument of process says whether the
 * buffer holds input; without it, tests often leave stale values there that must not reach the
 * output. Expected values come from formulas, from a second machine or from stages run by hand.
 */
#include "machines/filters/pfilter_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/machines/filters/sine_response.h"
#include "tests/support/param_block.h"

namespace halvenmoor {
namespace {

using test::kRate;

// A field left at its default, all bits set, counts as not given, so a test names just the
// parameters it wants to change.
struct Row {
    uint8_t hp_type = 0xFF;
    uint16_t hp_cutoff = 0xFFFF;
    uint8_t hp_ripple = 0xFF;
    uint8_t ap_type = 0xFF;
    uint16_t ap_frequency = 0xFFFF;
    uint8_t ap_radius = 0xFF;
};

// The machine keeps a pointer to the block inside this same object. A copied Filter therefore
// still points at the block of the original until global_params is set again.
struct Filter {
    Filter() : m(timing) { m.global_params = block; }
    // All six fields are written each time, so a value from an earlier row is overwritten with the
    // not-given value and is not applied twice.
    void tick(const Row& r) {
        const auto fields = PfilterMachine::kParamLayout.global;
        test::set_param(block, fields, "hp_type", r.hp_type);
        test::set_param(block, fields, "hp_cutoff", r.hp_cutoff);
        test::set_param(block, fields, "hp_ripple", r.hp_ripple);
        test::set_param(block, fields, "ap_type", r.ap_type);
        test::set_param(block, fields, "ap_frequency", r.ap_frequency);
        test::set_param(block, fields, "ap_radius", r.ap_radius);
        m.tick();
    }
    SongTiming timing;
    PfilterMachine m;
    uint8_t block[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

// The sample index runs on from block to block: block 1 starts at n = 128, so successive blocks
// form one unbroken wave. The right channel is a cosine at 1.3 times the frequency, so mixed-up
// channels would show.
std::vector<float> sine_block(int block, double amplitude, double w = 0.02) {
    std::vector<float> buf(256);
    for (int i = 0; i < 128; ++i) {
        const int n = 128 * block + i;
        buf[2 * i] = static_cast<float>(amplitude * std::sin(w * n));
        buf[2 * i + 1] = static_cast<float>(amplitude * std::cos(1.3 * w * n));
    }
    return buf;
}

// No tick or process call comes first, so the constructor alone must leave the stages designed.
// Frequencies are fractions of the sample rate: 0.001 at 44100 Hz is 44.1 Hz.
TEST(PfilterMachine, ConstructionDesignsBothStagesAsButterworthAt441Hz) {
    Filter f;
    for (const FilterStage* s : {&f.m.hp_left, &f.m.hp_right, &f.m.ap_left, &f.m.ap_right}) {
        EXPECT_TRUE(s->designed);
        EXPECT_EQ(s->type, 0);
        EXPECT_EQ(s->frequency, 0.001);
        EXPECT_EQ(s->section_count, 1);
    }
}

TEST(PfilterMachine, CutoffWord25600Is100Hz) {
    Filter f;
    // The cutoff word counts 1/256 Hz, so 25600 / 256 = 100 Hz. All-pass type 0 leaves that stage
    // without sections, so the gain measured below is the high-pass stage's alone.
    f.tick({.hp_type = 0, .hp_cutoff = 25600, .ap_type = 0});
    EXPECT_NEAR(f.m.hp_left.frequency * kRate, 100.0, 1e-9);
    EXPECT_EQ(f.m.hp_right.frequency, f.m.hp_left.frequency);
    // A second-order Butterworth high-pass is 3 dB down at its cutoff.
    const double g = std::abs(
        test::measure_gain([&](float* b, int n) { f.m.process(b, n, true); }, 100, 10000.0));
    EXPECT_NEAR(test::db(g), -3.0103, 0.002);
}

TEST(PfilterMachine, AllpassTypeByteIsOrWith16) {
    struct Case {
        uint8_t byte;
        int type, sections;
    };
    // Bytes 1 and 17 both give 17, as 1 | 16 = 17 and 17 | 16 = 17. Types 17 to 19 have 1 to 3
    // sections; 16 and 20 have none, yet still count as designed.
    const Case cases[] = {{1, 17, 1},  {17, 17, 1}, {2, 18, 2}, {18, 18, 2}, {3, 19, 3},
                          {19, 19, 3}, {0, 16, 0},  {4, 20, 0}, {16, 16, 0}};
    for (const Case& c : cases) {
        Filter f;
        f.tick({.ap_type = c.byte});
        for (const FilterStage* s : {&f.m.ap_left, &f.m.ap_right}) {
            EXPECT_EQ(s->type, c.type) << int(c.byte);
            EXPECT_EQ(s->section_count, c.sections) << int(c.byte);
            EXPECT_TRUE(s->designed);
        }
        EXPECT_EQ(f.m.hp_left.type, 0) << "the high-pass stage is not touched";
    }
}

TEST(PfilterMachine, RowsApplyToBothChannelsWithTheDocumentedScalings) {
    Filter f;
    f.tick({.hp_type = 5,
            .hp_cutoff = 1000,
            .hp_ripple = 64,
            .ap_type = 2,
            .ap_frequency = 32768,
            .ap_radius = 128});
    for (const FilterStage* s : {&f.m.hp_left, &f.m.hp_right}) {
        EXPECT_EQ(s->type, 5);
        // 1000 / 256 is 3.90625 Hz, divided by the rate to give the stored fraction.
        EXPECT_NEAR(s->frequency, 1000.0 / 256.0 / kRate, 1e-15);
        EXPECT_EQ(s->parameter, 3.0);  // 64 × 0.046875 dB
        // The type reset designs with the old cutoff; the new one waits for the next run.
        EXPECT_FALSE(s->designed);
    }
    for (const FilterStage* s : {&f.m.ap_left, &f.m.ap_right}) {
        EXPECT_EQ(s->type, 18);
        // The product is about 0.0907, which is 4000 Hz at a rate of 44100.
        EXPECT_NEAR(s->frequency, 0.001360544217687075 * 200.0 / 3.0, 1e-15);
        EXPECT_NEAR(s->parameter, 0.995, 1e-15);
    }
    // A row with nothing present changes nothing.
    FilterStage before = f.m.hp_left;
    f.tick({});
    EXPECT_EQ(f.m.hp_left.frequency, before.frequency);
    EXPECT_EQ(f.m.hp_left.parameter, before.parameter);
}

TEST(PfilterMachine, TypeByteClearsTheHistoryEvenWhenUnchanged) {
    Filter f;
    f.tick({.hp_type = 2, .hp_cutoff = 20000, .ap_type = 1});
    std::vector<float> buf = sine_block(0, 5000.0);
    f.m.process(buf.data(), 128, true);
    // The histories must be non-zero here, or the zero checks after the resets would prove
    // nothing.
    ASSERT_NE(f.m.hp_left.sections[0].y1, 0.0);
    ASSERT_NE(f.m.ap_right.sections[0].y1, 0.0);
    // The same type again resets the high-pass stages in both channels, while the all-pass stages
    // keep their history; the row after it shows the reverse.
    f.tick({.hp_type = 2});
    EXPECT_EQ(f.m.hp_left.sections[0].y1, 0.0);
    EXPECT_EQ(f.m.hp_right.sections[1].x1, 0.0);
    EXPECT_NE(f.m.ap_right.sections[0].y1, 0.0);
    f.tick({.ap_type = 1});
    EXPECT_EQ(f.m.ap_right.sections[0].y1, 0.0);
}

TEST(PfilterMachine, RippleOnlyRowOnButterworthStillCrossfades) {
    Filter f;
    f.tick({.hp_type = 0, .hp_cutoff = 15000, .ap_type = 0});
    // These blocks complete the pending cutoff change and build up a real history, so that the
    // ripple row is the one change left to fade.
    for (int block = 0; block < 10; ++block) {
        std::vector<float> buf = sine_block(block, 4000.0);
        f.m.process(buf.data(), 128, true);
    }
    Filter plain = f;  // the same machine without the row
    // Without this the copy would share f's block, into which the next tick writes the ripple.
    plain.m.global_params = plain.block;
    f.tick({.hp_ripple = 100});
    EXPECT_FALSE(f.m.hp_left.designed);
    EXPECT_FALSE(f.m.hp_right.designed);

    // Block 10 carries on from blocks 0 to 9, so the input itself has no jump.
    std::vector<float> a = sine_block(10, 4000.0);
    std::vector<float> b = a;
    f.m.process(a.data(), 128, true);
    plain.m.process(b.data(), 128, true);
    EXPECT_TRUE(f.m.hp_left.designed);
    // The first half is the old output, which is the plain filter's (the ripple does not
    // change a Butterworth design). The second half fades to a run that started from the
    // block's end history, so it differs.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(a[i], b[i]) << "float " << i;
    // One differing float is enough, as single samples of the two runs may coincide.
    bool differs = false;
    for (int i = 128; i < 256; ++i) differs = differs || a[i] != b[i];
    EXPECT_TRUE(differs);
}

TEST(PfilterMachine, WithoutInputReportsOutputWhileTheTailExceeds01) {
    Filter f;
    f.tick(
        {.hp_type = 4, .hp_cutoff = 10000, .ap_type = 3, .ap_frequency = 20000, .ap_radius = 100});
    std::vector<float> buf = sine_block(0, 20000.0, 0.001);
    EXPECT_TRUE(f.m.process(buf.data(), 128, true));
    int blocks = 0;
    while (true) {
        std::fill(buf.begin(), buf.end(), 5555.0f);  // stale, not input
        const bool out = f.m.process(buf.data(), 128, false);
        ++blocks;
        bool loud = false;
        for (const float v : buf) {
            ASSERT_NE(v, 5555.0f);
            // The comparison is made in double because 0.1f is slightly larger than 0.1, which
            // matters for a sample right at the limit.
            loud = loud || std::fabs(static_cast<double>(v)) > 0.1;
        }
        // Butterworth: gain 1, so the scaled and unscaled tails are the same.
        ASSERT_EQ(out, loud) << "block " << blocks;
        if (!out) break;
        // Bounds the loop, so a tail that never dies away fails the test and does not hang it.
        ASSERT_LT(blocks, 20000);
    }
    EXPECT_GT(blocks, 3);
}

// Even an all-zero block is reported as output when it is passed as input; the level plays no part
// then.
TEST(PfilterMachine, WithInputAlwaysReportsOutput) {
    Filter f;
    f.tick({.hp_type = 0, .ap_type = 0});
    std::vector<float> buf(256, 0.0f);
    EXPECT_TRUE(f.m.process(buf.data(), 128, true));
    EXPECT_EQ(buf, std::vector<float>(256, 0.0f));
}

// High-pass type 6 and all-pass type 0 both leave the signal alone. Without input the stale ones
// are still cleared to zeros, but the report stays true.
TEST(PfilterMachine, OffHighPassPassesUnchangedAndNeverReportsSilence) {
    Filter f;
    f.tick({.hp_type = 6, .ap_type = 0});
    std::vector<float> buf = sine_block(0, 300.0), in = buf;
    EXPECT_TRUE(f.m.process(buf.data(), 128, true));
    EXPECT_EQ(buf, in);
    for (int block = 0; block < 3; ++block) {
        std::fill(buf.begin(), buf.end(), 1.0f);
        EXPECT_TRUE(f.m.process(buf.data(), 128, false));
        EXPECT_EQ(buf, std::vector<float>(256, 0.0f));
    }
}

TEST(PfilterMachine, RestingStagesSkipWorkButReportAsTheyWould) {
    // Zero history and no input: the first block designs the pending cutoff over zeros and
    // reports silence; from then on the stages are at rest and the blocks are skipped, with
    // the same report and no change of state.
    Filter f;
    f.tick({.hp_type = 3, .hp_cutoff = 9000, .hp_ripple = 20, .ap_type = 2});
    EXPECT_FALSE(f.m.hp_left.at_rest()) << "a pending change is not at rest";
    std::vector<float> buf(256, 3.0f);
    // The 3.0 values are stale, so they must not count as signal or enter the histories.
    EXPECT_FALSE(f.m.process(buf.data(), 128, false));
    ASSERT_TRUE(f.m.hp_left.designed);
    ASSERT_TRUE(f.m.hp_left.at_rest());
    ASSERT_TRUE(f.m.ap_right.at_rest());
    EXPECT_FALSE(f.m.process(buf.data(), 128, false));
    EXPECT_EQ(f.m.hp_left.sections[1].y1, 0.0);
    // With the high-pass stage off the machine reports output: zeros.
    f.tick({.hp_type = 6});
    // The buffer is made stale again, so the zeros expected below must be written by the machine
    // even though its stages are at rest.
    std::fill(buf.begin(), buf.end(), 3.0f);
    EXPECT_TRUE(f.m.process(buf.data(), 128, false));
    EXPECT_EQ(buf, std::vector<float>(256, 0.0f));
    // Input again: the stages run.
    buf[0] = 1000.0f;
    f.tick({.hp_type = 0});
    EXPECT_TRUE(f.m.process(buf.data(), 128, true));
    EXPECT_FALSE(f.m.hp_left.at_rest());
}

TEST(PfilterMachine, LargeRadiusBytesStayStable) {
    Filter f;
    // Byte 255 lies above the layout's maximum of 128, and tick hands it over unchecked. With the
    // high-pass stage off, the all-pass tail is seen directly.
    f.tick({.hp_type = 6, .ap_type = 3, .ap_frequency = 10000, .ap_radius = 255});
    std::vector<float> buf(256, 0.0f);
    buf[0] = buf[1] = 10000.0f;
    f.m.process(buf.data(), 128, true);
    float peak = 0.0f;
    for (int block = 0; block < 2000; ++block) {
        f.m.process(buf.data(), 128, false);
        for (const float v : buf) peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LT(peak, 1e5f);
    // std::max keeps the old peak when the new value is NaN, so the peak test alone would miss
    // one; the last section's history is checked for that.
    EXPECT_TRUE(std::isfinite(f.m.ap_left.sections[2].y1));
}

TEST(PfilterMachine, JoinedRunEqualsTheStagesOneAfterAnother) {
    // The machine runs its four stages in one pass where it can; the plain form runs each
    // stage over its channel in turn.
    const Row setups[] = {
        {.hp_type = 4, .hp_cutoff = 10240, .ap_type = 3, .ap_frequency = 26900, .ap_radius = 113},
        {.hp_type = 5,
         .hp_cutoff = 30000,
         .hp_ripple = 30,
         .ap_type = 1,
         .ap_frequency = 5000,
         .ap_radius = 60},
        {.hp_type = 6, .ap_type = 2, .ap_frequency = 40000, .ap_radius = 128},
        {.hp_type = 1, .hp_cutoff = 5000, .hp_ripple = 0, .ap_type = 0},
        {.hp_type = 19, .hp_cutoff = 60000, .hp_ripple = 19, .ap_type = 3, .ap_radius = 90},
        {},  // as constructed: both stages second-order Butterworth high-passes
    };
    // Both builds of the joined pass (where the processor has AVX, its build and the SSE2
    // one); the first round takes every block length up to past a scratch buffer.
    std::vector<int> every;
    for (int n = 1; n <= 300; ++n) every.push_back(n);
    const std::vector<int> sizes = {128, 1, 5, 64, 127, 128, 256, 300, 128};
    uint32_t seed = 5;
    for (const bool narrow : {false, true}) {
        for (const Row& setup : setups) {
            Filter f, g;
            f.m.narrow = narrow;
            f.tick(setup);
            g.tick(setup);
            // Round 0 takes every length, round 1 mixed lengths, round 2 starts with a pending
            // change of both frequencies, and round 3 runs without input. The round 2 row gives no
            // types, so the histories carry over.
            for (int round = 0; round < 4; ++round) {
                if (round == 2) {
                    f.tick({.hp_cutoff = 20000, .ap_frequency = 9000});
                    g.tick({.hp_cutoff = 20000, .ap_frequency = 9000});
                }
                for (const int frames : round == 0 ? every : sizes) {
                    const bool input = round != 3;
                    std::vector<float> a(2 * static_cast<size_t>(frames));
                    for (float& v : a) {
                        seed = seed * 1664525u + 1013904223u;
                        // The shift keeps the top 14 bits, giving samples from -8192 to 8191.
                        v = static_cast<float>(static_cast<int32_t>(seed) >> 18);
                    }
                    std::vector<float> b = a;
                    const bool ra = f.m.process(a.data(), frames, input);
                    // The machine clears a buffer without input itself; stages run by hand need it
                    // done for them.
                    if (!input) std::fill(b.begin(), b.end(), 0.0f);
                    // The all-pass stages come before the high-pass stages, as in the machine. A
                    // stride of 2 stays within one channel, and the offset of 1 selects the right
                    // one.
                    g.m.ap_left.run(b.data(), frames, 2);
                    g.m.ap_right.run(b.data() + 1, frames, 2);
                    // Both results are stored before they are combined, since || on the calls
                    // themselves could skip the right channel's run.
                    const bool l = g.m.hp_left.run(b.data(), frames, 2);
                    const bool r = g.m.hp_right.run(b.data() + 1, frames, 2);
                    ASSERT_EQ(ra, input || l || r);
                    ASSERT_EQ(a, b) << "round " << round << ", " << frames << " frames, narrow "
                                    << narrow;
                }
            }
            EXPECT_EQ(f.m.hp_right.sections[0].y1, g.m.hp_right.sections[0].y1);
            EXPECT_EQ(f.m.ap_left.sections[0].y2, g.m.ap_left.sections[0].y2);
        }
    }
}

TEST(PfilterMachine, LayoutRefusesRadiusAbove128) {
    const ParamLayout& layout = PfilterMachine::param_layout();
    bool found = false;
    for (const ParamField& p : layout.global) {
        if (p.name != "ap_radius") continue;
        found = true;
        EXPECT_EQ(p.offset, 7);
        EXPECT_EQ(p.max, 128);
    }
    // Without this check the test would pass even if no field had the name ap_radius.
    EXPECT_TRUE(found);
    EXPECT_TRUE(layout.track.empty());
}

}  // namespace
}  // namespace halvenmoor
