#include "machines/delays/vardelay_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/param_block.h"

namespace halvenmoor {
namespace {

constexpr int kNone = test::kNotGiven;  // a field the row does not give

struct Settings {
    int rate = kNone, depth = kNone, delay = kNone, feedback = kNone, dry = kNone, wet = kNone;
};

std::array<uint8_t, 8> block_for(const Settings& s) {
    return test::block_of<8>(VardelayMachine::kParamLayout.global, {{"lfo_rate", s.rate},
                                                                    {"lfo_depth", s.depth},
                                                                    {"delay_time", s.delay},
                                                                    {"feedback", s.feedback},
                                                                    {"dry", s.dry},
                                                                    {"wet", s.wet}});
}

// One machine, created the way the factory creates it: init, then a tick with the block.
struct Rig {
    SongTiming timing;
    std::unique_ptr<VardelayMachine> m = std::make_unique<VardelayMachine>(timing);
    std::array<uint8_t, 8> block{};

    explicit Rig(const Settings& s) {
        m->init({});
        set(s);
    }
    void set(const Settings& s) {
        block = block_for(s);
        m->global_params = block.data();
        m->tick();
    }
    // Runs `in` (interleaved stereo, frames x 2) through the machine in calls of `piece`
    // frames with input present, and returns the output.
    std::vector<float> run(std::vector<float> in, int piece = 128) {
        const int frames = static_cast<int>(in.size() / 2);
        for (int at = 0; at < frames; at += piece) {
            m->process(in.data() + 2 * at, std::min(piece, frames - at), true);
        }
        return in;
    }
};

// An impulse of (left, right) at frame 0, then silence, `frames` frames in all.
std::vector<float> impulse(int frames, float left = 1000.0f, float right = -500.0f) {
    std::vector<float> v(2 * static_cast<size_t>(frames), 0.0f);
    v[0] = left;
    v[1] = right;
    return v;
}

TEST(VardelayMachine, TailFollowsFeedbackAndLongestDelay) {
    struct Case {
        int feedback, delay, depth;
        int32_t tail;
    };
    // f = 0: the longest delay, base + 2 x depth (1000 x 4.41 = 4410 frames).
    // |f| = 0.5: m = ln(0.01/32768)/ln(0.5) = 21.6438562, tail = trunc(D + trunc(m D)):
    // 4410 + trunc(95449.41) = 99859. |f| >= 1: over at once.
    const Case cases[] = {
        {64, 1000, 0, 4410}, {64, 1000, 100, 4610}, {96, 1000, 0, 99859}, {32, 1000, 0, 99859},
        {0, 1000, 0, 0},     {128, 1000, 0, 0},     {200, 1000, 0, 0},
    };
    for (const Case& c : cases) {
        Rig rig({.depth = c.depth, .delay = c.delay, .feedback = c.feedback});
        EXPECT_EQ(rig.m->tail, c.tail) << c.feedback << " " << c.delay << " " << c.depth;
    }
}

TEST(VardelayMachine, RendersTheTailThenClearsAndComesBack) {
    // 441 frames of delay, no feedback: the tail is 441 frames. After the input stops,
    // frames 1..441 still render (the echo arrives at 441); the 442nd frame without input
    // empties the ring and is silent; from then on the buffer is left alone.
    Rig rig({.rate = 100, .depth = 0, .delay = 100, .feedback = 64, .dry = 0, .wet = 128});
    float frame[2] = {1000.0f, -500.0f};
    EXPECT_FALSE(rig.m->process(frame, 1, true));  // dry 0, and the ring is still empty
    for (int n = 1; n <= 441; ++n) {
        frame[0] = frame[1] = 7.0f;
        const bool sound = rig.m->process(frame, 1, false);
        if (n == 441) {
            EXPECT_TRUE(sound);
            EXPECT_FLOAT_EQ(frame[0], 1000.0f);
            EXPECT_FLOAT_EQ(frame[1], -500.0f);
        } else {
            ASSERT_FALSE(sound) << n;
            ASSERT_EQ(frame[0], 0.0f) << n;  // rendered from zeros
        }
    }
    frame[0] = frame[1] = 7.0f;
    EXPECT_FALSE(rig.m->process(frame, 1, false));  // the clearing frame
    EXPECT_EQ(frame[0], 0.0f);
    EXPECT_EQ(rig.m->cleared, 1);
    const double phase = rig.m->phase;
    for (int n = 0; n < 3; ++n) {
        frame[0] = frame[1] = 7.0f;
        EXPECT_FALSE(rig.m->process(frame, 1, false));
        EXPECT_EQ(frame[0], 7.0f);  // untouched
        EXPECT_EQ(frame[1], 7.0f);
    }
    EXPECT_EQ(rig.m->phase, phase);  // the LFO rests while cleared

    // Input returns: the machine renders again and the new echo comes back after 441.
    const std::vector<float> out = rig.run(impulse(600, 300.0f, 200.0f));
    EXPECT_EQ(rig.m->cleared, 0);
    for (int n = 0; n < 600; ++n) {
        const float l = n == 441 ? 300.0f : 0.0f;
        const float r = n == 441 ? 200.0f : 0.0f;
        ASSERT_FLOAT_EQ(out[2 * n], l) << n;
        ASSERT_FLOAT_EQ(out[2 * n + 1], r) << n;
    }
}

TEST(VardelayMachine, FeedbackOfOneOrMoreClearsOnTheFirstBlockWithoutInput) {
    for (int feedback : {0, 128, 200}) {
        // 44.1 frames of delay: the echo would fall inside the next block.
        Rig rig({.depth = 0, .delay = 10, .feedback = feedback, .dry = 127, .wet = 128});
        std::vector<float> in = impulse(128);
        EXPECT_TRUE(rig.m->process(in.data(), 128, true));
        std::vector<float> buf(256, 7.0f);
        EXPECT_FALSE(rig.m->process(buf.data(), 128, false)) << feedback;
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float x) { return x == 0.0f; }));
        std::fill(buf.begin(), buf.end(), 7.0f);
        EXPECT_FALSE(rig.m->process(buf.data(), 128, false)) << feedback;
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float x) { return x == 7.0f; }));
        // The ring is empty: silent input brings back no echo.
        std::fill(buf.begin(), buf.end(), 0.0f);
        EXPECT_FALSE(rig.m->process(buf.data(), 128, true)) << feedback;
    }
}

TEST(VardelayMachine, DepthZeroGivesAConstantDelay) {
    struct Case {
        int delay;                // word, tenths of a ms
        int first;                // first frame of the echo
        float first_w, second_w;  // weights of the two frames it falls on
    };
    // 100 x 4.41 = 441 frames exactly; 50 x 4.41 = 220.5 frames: the two neighbours at half;
    // 75 x 4.41 = 330.75 frames: a quarter on frame 330 and three quarters on 331.
    const Case cases[] = {{100, 441, 1.0f, 0.0f}, {50, 220, 0.5f, 0.5f}, {75, 330, 0.25f, 0.75f}};
    for (const Case& c : cases) {
        // A running LFO must not matter at depth 0.
        Rig rig(
            {.rate = 200, .depth = 0, .delay = c.delay, .feedback = 64, .dry = 127, .wet = 128});
        const std::vector<float> out = rig.run(impulse(1000));
        EXPECT_FLOAT_EQ(out[0], 1000.0f);  // dry 127 is unity
        EXPECT_FLOAT_EQ(out[1], -500.0f);
        for (int n = 1; n < 1000; ++n) {
            const float w = n == c.first ? c.first_w : n == c.first + 1 ? c.second_w : 0.0f;
            ASSERT_FLOAT_EQ(out[2 * n], 1000.0f * w) << c.delay << " frame " << n;
            ASSERT_FLOAT_EQ(out[2 * n + 1], -500.0f * w) << c.delay << " frame " << n;
        }
    }
}

TEST(VardelayMachine, EchoesScaleByTheFeedbackOnEveryPass) {
    // No limiting: feedback 1 keeps the echo and 2 doubles it on every pass.
    const std::pair<int, double> cases[] = {{96, 0.5}, {32, -0.5}, {128, 1.0}, {192, 2.0}};
    for (const auto& [byte, f] : cases) {
        Rig rig({.depth = 0, .delay = 100, .feedback = byte, .dry = 0, .wet = 128});
        const std::vector<float> out = rig.run(impulse(441 * 4 + 10));
        double echo = 1.0;
        for (int pass = 1; pass <= 4; ++pass) {
            const int n = 441 * pass;
            EXPECT_FLOAT_EQ(out[2 * n], static_cast<float>(1000.0 * echo)) << byte << " pass " << pass;
            EXPECT_FLOAT_EQ(out[2 * n + 1], static_cast<float>(-500.0 * echo)) << byte << " pass " << pass;
            EXPECT_EQ(out[2 * (n + 1)], 0.0f);
            echo *= f;
        }
    }
}

TEST(VardelayMachine, RateZeroFreezesTheLfoWhereItStands) {
    // 6400 frames at rate 100 (2 Hz) move the phase to 6400 x 100 x 2.8495172254082298e-6
    // radians; after rate 0 the delay stays at 441 + 300 x (1 + sin phase) = 1031.4577.
    Rig rig({.rate = 100, .depth = 300, .delay = 100, .feedback = 64, .dry = 0, .wet = 128});
    rig.run(std::vector<float>(2 * 6400, 0.0f));
    rig.set({.rate = 0});
    const double phase = 6400 * 100 * 2.8495172254082298e-6;
    const double delay = 441.0 + 300.0 * (1.0 + std::sin(phase));
    const int k = static_cast<int>(std::floor(delay));
    const double g = delay - k;
    for (int round = 0; round < 2; ++round) {  // the same delay now and 10,000 frames later
        const std::vector<float> out = rig.run(impulse(1200));
        EXPECT_NEAR(out[2 * k], 1000.0 * (1.0 - g), 1e-3) << round;
        EXPECT_NEAR(out[2 * (k + 1)], 1000.0 * g, 1e-3) << round;
        EXPECT_EQ(out[2 * (k - 1)], 0.0f);
        EXPECT_EQ(out[2 * (k + 2)], 0.0f);
        rig.run(std::vector<float>(2 * 10000, 0.0f));
    }
}

TEST(VardelayMachine, LfoIsEvaluatedAtBlockEndsAndInterpolatedBetween) {
    // A ramp read with linear interpolation comes back as exactly n - delay, so the output
    // shows the delay of every frame. Blocks of 100 frames: the delay runs in a straight
    // line from the LFO's value at the block start to its value at the block end.
    // At 5.08 Hz and a depth of 200 frames a per-frame sine would differ from that line by
    // up to 0.13 frames.
    constexpr int kFrames = 4000, kPiece = 100;
    Rig rig({.rate = 254, .depth = 200, .delay = 100, .feedback = 64, .dry = 0, .wet = 128});
    std::vector<float> ramp(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) ramp[2 * n] = ramp[2 * n + 1] = static_cast<float>(n);
    const std::vector<float> out = rig.run(ramp, kPiece);
    const double step = 254 * 2.8495172254082298e-6;
    auto lfo_delay = [](double phase) { return 441.0 + 200.0 * (1.0 + std::sin(phase)); };
    double worst = 0.0;
    for (int n = 900; n < kFrames; ++n) {
        const int start = n / kPiece * kPiece;
        const double d0 = lfo_delay(start * step);
        const double d1 = lfo_delay((start + kPiece) * step);
        const double delay = d0 + (n - start) * (d1 - d0) / kPiece;
        worst = std::max(worst, std::fabs(out[2 * n] - (n - delay)));
        ASSERT_EQ(out[2 * n], out[2 * n + 1]);
    }
    EXPECT_LT(worst, 0.01);
}

TEST(VardelayMachine, BaseZeroDepthZeroRepeatsTheInputOfOneRingEarlier) {
    constexpr int kRing = VardelayMachine::kRingFrames;
    Rig rig({.depth = 0, .delay = 0, .feedback = 64, .dry = 0, .wet = 128});
    const std::vector<float> out = rig.run(impulse(kRing + 2));
    for (int n = 0; n < kRing; ++n) ASSERT_EQ(out[2 * n], 0.0f) << n;
    EXPECT_FLOAT_EQ(out[2 * kRing], 1000.0f);
    EXPECT_FLOAT_EQ(out[2 * kRing + 1], -500.0f);
    EXPECT_EQ(out[2 * (kRing + 1)], 0.0f);
}

TEST(VardelayMachine, LanesEqualThePlainLoopForEveryBlockLength) {
    // A delay under one frame (each read meets the frame before's write), a swept chorus
    // delay with feedback, an echo whose feedback decays into denormals (flushed), and a
    // feedback of 2 that grows; outputs, the ring and the report of sound bit for bit.
    const Settings settings[] = {
        {.rate = 254, .depth = 0, .delay = 0, .feedback = 120, .dry = 100, .wet = 20},
        {.rate = 200, .depth = 300, .delay = 60, .feedback = 100, .dry = 90, .wet = 110},
        {.rate = 0, .depth = 0, .delay = 3, .feedback = 32, .dry = 0, .wet = 128},
        {.rate = 30, .depth = 40, .delay = 7, .feedback = 192, .dry = 127, .wet = 0},
    };
    constexpr int kFrames = 3000;
    std::vector<float> signal(2 * kFrames, 0.0f);
    for (int n = 0; n < kFrames / 3; ++n) {
        signal[2 * n] = static_cast<float>(20000.0 * std::sin(0.05 * n));
        signal[2 * n + 1] = static_cast<float>(-15000.0 * std::sin(0.013 * n + 0.5));
    }
    for (const Settings& s : settings) {
        for (int piece = 1; piece <= 130; ++piece) {
            for (const bool narrow : {false, true}) {
                Rig lanes(s), plain(s);
                plain.m->plain_loop = true;
                lanes.m->narrow_lanes = narrow;
                std::vector<float> a = signal, b = signal;
                for (int at = 0; at < kFrames; at += piece) {
                    const int n = std::min(piece, kFrames - at);
                    ASSERT_EQ(lanes.m->process(a.data() + 2 * at, n, true),
                              plain.m->process(b.data() + 2 * at, n, true))
                        << piece << " at " << at << " narrow " << narrow;
                }
                ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)))
                    << piece << " narrow " << narrow;
                ASSERT_EQ(0, std::memcmp(lanes.m->ring.data(), plain.m->ring.data(),
                                         lanes.m->ring.size() * sizeof(float)))
                    << piece << " narrow " << narrow;
                ASSERT_EQ(lanes.m->write_pos, plain.m->write_pos);
            }
        }
    }
}

TEST(VardelayMachine, DelaysBeyondTheRingAreLimitedAndWarned) {
    // Word 40000 asks for 176,400 frames; the echo comes at the limit, 131,071 frames.
    constexpr int kMax = 131071;
    Rig rig({.depth = 0, .delay = 40000, .feedback = 64, .dry = 0, .wet = 128});
    EXPECT_EQ(rig.m->tail, kMax);
    const std::vector<float> out = rig.run(impulse(kMax + 2));
    for (int n = 0; n < kMax; ++n) ASSERT_EQ(out[2 * n], 0.0f) << n;
    EXPECT_FLOAT_EQ(out[2 * kMax], 1000.0f);
    EXPECT_EQ(out[2 * (kMax + 1)], 0.0f);

    struct Case {
        Settings s;
        bool warned;
    };
    // 29721 x 4.41 = 131069.6 fits; 20000 x 4.41 + 2 x 21536 = 131272 does not.
    const Case cases[] = {
        {{.depth = 0, .delay = 29721}, false},
        {{.depth = 0, .delay = 29722}, true},
        {{.depth = 21536, .delay = 20000}, true},
        {{.depth = 21435, .delay = 20000}, false},
        {{.depth = 65534}, false},  // a missing base counts as 0: 131068 frames
        {{.delay = 40000}, true},   // a missing depth counts as 0
        {{}, false},
    };
    for (const Case& c : cases) {
        Problems problems;
        const auto b = block_for(c.s);
        VardelayMachine::validate_block(b.data(), problems);
        ASSERT_EQ(problems.size(), c.warned ? 1u : 0u) << c.s.delay << " " << c.s.depth;
        if (c.warned) {
            EXPECT_TRUE(problems[0].warning);
        }
    }
}

TEST(VardelayMachine, LayoutCoversTheBlock) {
    const ParamLayout& layout = VardelayMachine::param_layout();
    std::array<int, 8> owner{};
    for (const ParamField& f : layout.global) {
        for (int i = 0; i < static_cast<int>(f.width); ++i) ++owner.at(f.offset + i);
        EXPECT_EQ(f.no_value, f.width == ParamWidth::u8 ? 0xFF : 0xFFFF) << f.name;
    }
    for (int n : owner) EXPECT_EQ(n, 1);
    EXPECT_TRUE(layout.track.empty());
}

}  // namespace
}  // namespace halvenmoor
