/*
 * Drives the reverb machine as a song would, with parameter rows through tick and stereo blocks
 * through process, then checks both the audio and the machine's own fields. Reverb packs a Row
 * into the parameter block before each tick, and process then changes the buffer in place using
 * the values that tick derived. PlainReverb is a second, frame-by-frame implementation that must
 * give equal samples. It borrows its coefficients from the machine under test, so it cannot reveal
 * a wrong scaling; the parameter tests cover that with fixed numbers.
 */
#include "machines/filters/sreverb_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/param_block.h"

namespace halvenmoor {
namespace {

// The defaults mean "no change in this row". They differ because the usable ranges do: room 255 is
// a real setting, so 0 marks an empty room or damping, while wet 0 is a real setting, so 0xFF
// marks an empty wet, dry or width.
struct Row {
    uint8_t room = 0;
    uint8_t damping = 0;
    uint8_t wet = 0xFF;
    uint8_t dry = 0xFF;
    uint8_t width = 0xFF;
};

// The machine reads its parameters from `block` inside this object, so a moved Reverb would leave
// global_params pointing at the old one.
struct Reverb {
    Reverb() : m(std::make_unique<SreverbMachine>(timing)) {
        m->init({});
        m->global_params = block;
    }
    // Writes all five fields each time, so a value from an earlier row is not sent again by a
    // later row that omits it.
    void tick(const Row& r) {
        const auto fields = SreverbMachine::kParamLayout.global;
        test::set_param(block, fields, "room", r.room);
        test::set_param(block, fields, "damping", r.damping);
        test::set_param(block, fields, "wet", r.wet);
        test::set_param(block, fields, "dry", r.dry);
        test::set_param(block, fields, "width", r.width);
        m->tick();
    }
    SongTiming timing;
    std::unique_ptr<SreverbMachine> m;  // about 120 kB of delay lines
    uint8_t block[5] = {};
};

TEST(SreverbMachine, WetZeroDryUnityPassesUnchanged) {
    Reverb r;
    // Dry 64 is a gain of exactly 1, and wet 0 removes the reverb's share of the output.
    r.tick({.room = 200, .damping = 50, .wet = 0, .dry = 64, .width = 100});
    uint32_t seed = 3;
    for (int block = 0; block < 30; ++block) {
        std::vector<float> buf(256), in;
        for (float& v : buf) {
            // Unsigned overflow wraps, which this generator relies on. The shift leaves integers
            // from -16384 to 16383, which a float holds exactly, so the output can be compared for
            // equality.
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<int32_t>(seed) >> 17);
        }
        in = buf;
        EXPECT_TRUE(r.m->process(buf.data(), 128, true));
        ASSERT_EQ(buf, in) << "block " << block;
    }
}

TEST(SreverbMachine, ImpulseReachesTheOutputsAfterTheFirstCombs) {
    Reverb r;
    // Wet 128 scales to 3 and width 128 to 1, so wet1 = (1 + 1) × 0.5 × 3 = 3 and wet2 = 0. With
    // no cross-mix, each output carries only its own channel's combs.
    r.tick({.room = 128, .damping = 128, .wet = 128, .dry = 0, .width = 128});
    ASSERT_EQ(r.m->wet1, 3.0f);
    ASSERT_EQ(r.m->wet2, 0.0f);
    int first_left = -1, first_right = -1;
    float left_value = 0.0f;
    for (int block = 0; block < 10; ++block) {
        std::vector<float> buf(256, 0.0f);
        if (block == 0) buf[0] = buf[1] = 1000.0f;
        r.m->process(buf.data(), 128, true);
        for (int i = 0; i < 128; ++i) {
            const int n = 128 * block + i;
            if (first_left < 0 && buf[2 * i] != 0.0f) first_left = n, left_value = buf[2 * i];
            if (first_right < 0 && buf[2 * i + 1] != 0.0f) first_right = n;
        }
    }
    // A sample written at frame 0 is read again when its line wraps, so the shortest comb sets the
    // delay: 1116 frames on the left and 23 more on the right. Both fall in block 8, within the
    // ten blocks run.
    EXPECT_EQ(first_left, 1116);
    EXPECT_EQ(first_right, 1139);
    // The comb returns x = 2000 × 0.015 untouched; four empty allpasses negate it four times.
    const float x = 2000.0f * 0.014999999664723873f;
    EXPECT_FLOAT_EQ(left_value, 3.0f * x);
}

// A block with input sets the remaining tail to its full length; each block without input takes
// off its frame count. The machine keeps producing sound while the count at the start of a block
// is above zero, so the last block may carry it below: 29576 - 232 × 128 = -120.
TEST(SreverbMachine, TailBookkeepingOver128FrameBlocks) {
    Reverb r;
    r.tick({.room = 1, .damping = 1, .wet = 100, .dry = 64, .width = 64});
    ASSERT_EQ(r.m->tail_length, 29576);
    std::vector<float> buf(256, 10.0f);
    EXPECT_TRUE(r.m->process(buf.data(), 128, true));
    EXPECT_EQ(r.m->tail_remaining, 29576);
    for (int block = 1; block <= 232; ++block) {
        EXPECT_TRUE(r.m->process(buf.data(), 128, false)) << "block " << block;
        EXPECT_EQ(r.m->tail_remaining, 29576 - 128 * block);
        if (block == 1) {
            EXPECT_EQ(r.m->tail_remaining, 29448);
        }
        if (block == 231) {
            EXPECT_EQ(r.m->tail_remaining, 8) << "block 232 starts at 8";
        }
    }
    EXPECT_EQ(r.m->tail_remaining, -120);
    std::fill(buf.begin(), buf.end(), 42.0f);
    EXPECT_FALSE(r.m->process(buf.data(), 128, false)) << "block 233";
    EXPECT_EQ(buf, std::vector<float>(256, 42.0f)) << "silent blocks leave the buffer alone";
    EXPECT_EQ(r.m->tail_remaining, -120);
    // Input again restarts the tail.
    EXPECT_TRUE(r.m->process(buf.data(), 64, true));
    // The restarted tail is the full length; the 64 frames just processed are not taken off.
    EXPECT_EQ(r.m->tail_remaining, 29576);
}

TEST(SreverbMachine, TailLengthFollowsTheRoom) {
    struct Case {
        uint8_t room;
        int32_t tail;
    };
    for (const Case c : {Case{1, 29576}, Case{128, 60466}, Case{255, 519881}}) {
        EXPECT_EQ(SreverbMachine::tail_length_for_room(c.room), c.tail);
        Reverb r;
        r.tick({.room = c.room});
        EXPECT_EQ(r.m->tail_length, c.tail) << int(c.room);
    }
}

// The room values here fit 0.7 + 0.28 × room / 255, wet is 3 × wet / 128, dry is dry / 64 and
// width is width / 128. From these, wet1 = (1 + width) × 0.5 × wet and wet2 = (1 - width) × 0.5 ×
// wet.
TEST(SreverbMachine, ParameterScalings) {
    Reverb r;
    r.tick({.room = 255, .damping = 255, .wet = 64, .dry = 32, .width = 32});
    EXPECT_FLOAT_EQ(r.m->room, 0.98f);
    EXPECT_FLOAT_EQ(r.m->damping, 0.4f);
    EXPECT_FLOAT_EQ(r.m->wet, 1.5f);
    EXPECT_FLOAT_EQ(r.m->dry, 0.5f);
    EXPECT_FLOAT_EQ(r.m->width, 0.25f);
    EXPECT_FLOAT_EQ(r.m->wet1, 1.25f * 0.5f * 1.5f);
    EXPECT_FLOAT_EQ(r.m->wet2, 0.75f * 0.5f * 1.5f);
    for (int c = 0; c < SreverbMachine::kCombs; ++c) {
        EXPECT_EQ(r.m->comb_feedback[c], r.m->room);
        EXPECT_EQ(r.m->comb_damp1[c], r.m->damping);
        EXPECT_FLOAT_EQ(r.m->comb_damp2[c], 0.6f);
    }
    r.tick({.room = 1, .damping = 1});
    EXPECT_FLOAT_EQ(r.m->room, 0.7010980f);
    EXPECT_EQ(r.m->damping, 0.0f);
    EXPECT_EQ(r.m->comb_damp2[5], 1.0f);
    // Width above 128 gives a negative cross-mix, used as it is.
    r.tick({.width = 192});
    // Width 192 scales to 1.5 and wet is still 1.5 from the first row, so wet2 = (1 - 1.5) × 0.5 ×
    // 1.5 = -0.375.
    EXPECT_LT(r.m->wet2, 0.0f);
}

TEST(SreverbMachine, DryOnlyRowReappliesRoomAndDamping) {
    Reverb r;
    r.tick({.room = 128, .damping = 100, .wet = 50, .dry = 10, .width = 128});
    const float room = r.m->room;
    // Disturb what the row is to restore.
    for (int c = 0; c < SreverbMachine::kCombs; ++c) {
        r.m->comb_feedback[c] = 0.1f;
        r.m->comb_damp1[c] = 0.2f;
        r.m->comb_damp2[c] = 0.3f;
    }
    r.m->tail_length = 5;
    r.tick({.dry = 20});
    EXPECT_FLOAT_EQ(r.m->dry, 20.0f / 64.0f);
    for (int c = 0; c < SreverbMachine::kCombs; ++c) {
        EXPECT_EQ(r.m->comb_feedback[c], room);
        EXPECT_EQ(r.m->comb_damp1[c], r.m->damping);
        EXPECT_EQ(r.m->comb_damp2[c], static_cast<float>(1.0 - r.m->damping));
    }
    EXPECT_EQ(r.m->tail_length, 60466);

    // A row with nothing changes nothing but wet1 and wet2, recomputed with the same values.
    for (int c = 0; c < SreverbMachine::kCombs; ++c) r.m->comb_feedback[c] = 0.1f;
    r.m->tail_length = 5;
    const float wet1 = r.m->wet1, wet2 = r.m->wet2;
    // Impossible values for these settings, so finding the old ones again proves that the empty
    // row recomputed them.
    r.m->wet1 = r.m->wet2 = -1.0f;
    r.tick({});
    EXPECT_EQ(r.m->comb_feedback[7], 0.1f);
    EXPECT_EQ(r.m->tail_length, 5);
    EXPECT_EQ(r.m->wet1, wet1);
    EXPECT_EQ(r.m->wet2, wet2);
}

// The plain form: Freeverb frame by frame, one comb and one allpass after another.
struct PlainReverb {
    // The first half of each array belongs to the left channel, the second half to the right,
    // whose lines are 23 samples longer.
    std::vector<float> comb_line[16], allpass_line[8];
    int comb_index[16] = {}, allpass_index[8] = {};
    float store[16] = {};

    PlainReverb() {
        const int combs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
        const int allpasses[4] = {556, 441, 341, 225};
        for (int c = 0; c < 16; ++c) comb_line[c].assign(combs[c % 8] + (c < 8 ? 0 : 23), 0.0f);
        for (int a = 0; a < 8; ++a) {
            allpass_line[a].assign(allpasses[a % 4] + (a < 4 ? 0 : 23), 0.0f);
        }
    }
    // Reads the coefficients from m at every frame, so a tick between blocks changes both
    // implementations at the same point. Without input, f counts as silence but is still
    // overwritten with the tail.
    void frame(float* f, bool has_input, const SreverbMachine& m) {
        const float in_l = has_input ? f[0] : 0.0f, in_r = has_input ? f[1] : 0.0f;
        const float x = has_input ? (in_l + in_r) * 0.014999999664723873f : 0.0f;
        float out[2];
        for (int ch = 0; ch < 2; ++ch) {
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const int c = 8 * ch + k;
                std::vector<float>& line = comb_line[c];
                const float o = line[comb_index[c]];
                store[c] = store[c] * m.comb_damp1[c] + o * m.comb_damp2[c];
                // The old sample must be read before this write, which gives a delay of exactly
                // the line's length. Damping affects only what is fed back, not what the comb
                // outputs.
                line[comb_index[c]] = x + store[c] * m.comb_feedback[c];
                comb_index[c] = (comb_index[c] + 1) % static_cast<int>(line.size());
                // Float sums depend on their order, so adding the combs in another order could
                // break the exact comparison.
                sum = k == 0 ? o : sum + o;
            }
            for (int k = 0; k < 4; ++k) {
                const int a = 4 * ch + k;
                std::vector<float>& line = allpass_line[a];
                const float b = line[allpass_index[a]];
                line[allpass_index[a]] = sum + b * 0.5f;
                // With an empty line, an input of 30 stores 30 and gives -30. One line length
                // later, with no new input, it gives 30 and stores 15.
                sum = b - sum;
                allpass_index[a] = (allpass_index[a] + 1) % static_cast<int>(line.size());
            }
            out[ch] = sum;
        }
        f[0] = out[0] * m.wet1 + out[1] * m.wet2 + in_l * m.dry;
        f[1] = out[1] * m.wet1 + out[0] * m.wet2 + in_r * m.dry;
    }
};

TEST(SreverbMachine, CombsSideBySideEqualThePlainFreeverb) {
    // Both builds of the piece loop (where the processor has AVX, its build and the SSE2
    // one); the first round takes every block length up to past a piece and a half.
    for (const bool narrow : {false, true}) {
        Reverb r;
        r.m->narrow = narrow;
        r.tick({.room = 230, .damping = 90, .wet = 70, .dry = 50, .width = 110});
        PlainReverb plain;
        uint32_t seed = 11;
        std::vector<int> every;
        for (int n = 1; n <= 200; ++n) every.push_back(n);
        const std::vector<int> sizes = {128, 1, 7, 128, 100, 3, 128, 300, 128, 64, 250, 128};
        for (int round = 0; round < 12; ++round) {
            for (const int frames : round == 0 ? every : sizes) {
                // Every third round passes no input although the buffer holds noise, so any use of
                // that noise shows as a mismatch.
                const bool input = round % 3 != 2;
                std::vector<float> a(2 * static_cast<size_t>(frames));
                for (float& v : a) {
                    seed = seed * 1664525u + 1013904223u;
                    v = static_cast<float>(static_cast<int32_t>(seed) >> 18);
                }
                std::vector<float> b = a;
                r.m->process(a.data(), frames, input);
                for (int i = 0; i < frames; ++i)
                    plain.frame(&b[2 * static_cast<size_t>(i)], input, *r.m);
                ASSERT_EQ(a, b) << "round " << round << ", " << frames << " frames, narrow "
                                << narrow;
            }
            // Changes the settings while a tail is sounding. Neither side clears its lines, so the
            // following rounds also check that the delay contents survive a tick.
            if (round == 5) r.tick({.room = 40, .damping = 250, .width = 0});
        }
    }
}

TEST(SreverbMachine, LinesAddUpToTheDocumentedTotal) {
    int total = 0;
    for (int c = 0; c < SreverbMachine::kCombs; ++c) total += SreverbMachine::comb_length(c);
    for (int a = 0; a < SreverbMachine::kAllpasses; ++a) total += SreverbMachine::allpass_length(a);
    // Combs: 2 × 11024 + 8 × 23 = 22232. Allpasses: 2 × 1563 + 4 × 23 = 3218. Together 25450
    // samples.
    EXPECT_EQ(total, 25450);
    EXPECT_EQ(SreverbMachine::comb_length(8), 1139);
    EXPECT_EQ(SreverbMachine::allpass_length(7), 248);
}

}  // namespace
}  // namespace halvenmoor
