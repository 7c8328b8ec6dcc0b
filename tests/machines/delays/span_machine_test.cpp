#include "machines/delays/span_machine.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "tests/support/param_block.h"

namespace halvenmoor {
namespace {

struct Panned {
    float left, right;
};

// Pans one frame (l, r) at position `pan` and returns the output frame.
Panned pan_frame(uint8_t pan, float l, float r) {
    SongTiming timing;
    SpanMachine m(timing);
    uint8_t block[SpanMachine::kGlobalBytes];
    test::set_param(block, SpanMachine::kParamLayout.global, "pan", pan);
    m.global_params = block;
    m.tick();
    float buf[2] = {l, r};
    EXPECT_TRUE(m.process(buf, 1, true));
    return {buf[0], buf[1]};
}

TEST(SpanMachine, CentreLeavesTheSignalUnchanged) {
    const Panned p = pan_frame(64, 1234.5f, -321.25f);
    EXPECT_EQ(p.left, 1234.5f);
    EXPECT_EQ(p.right, -321.25f);
}

TEST(SpanMachine, FullPanSendsBothChannelsToOneSide) {
    // At 107 and above (and 21 and below) one output carries L + R and the other nothing.
    for (uint8_t pan : std::initializer_list<uint8_t>{107, 120, 254}) {
        const Panned p = pan_frame(pan, 100.0f, 30.0f);
        EXPECT_EQ(p.left, 0.0f) << int(pan);
        EXPECT_EQ(p.right, 130.0f) << int(pan);
    }
    for (uint8_t pan : std::initializer_list<uint8_t>{21, 10, 0}) {
        const Panned p = pan_frame(pan, 100.0f, 30.0f);
        EXPECT_EQ(p.left, 130.0f) << int(pan);
        EXPECT_EQ(p.right, 0.0f) << int(pan);
    }
}

TEST(SpanMachine, PartialPanKeepsTheMonoSum) {
    // s = (p - 64) x 0.023437867 + 0.5, b = clamp(s - 0.5), c = clamp(s + 0.5): the frame
    // (L, R) becomes (L(1 - b) + R(1 - c), Lb + Rc). Right of the centre c = 1 and the left
    // channel is cross-fed to the right; left of it b = 0 and the right channel to the left.
    struct Case {
        uint8_t pan;
        float l, r;
        double left, right;
    };
    const double b106 = 42 * 0.023437867;     // pan 106: 0.98439
    const double c30 = 1 - 34 * 0.023437867;  // pan 30: 0.20311
    const double c60 = 1 - 4 * 0.023437867;   // pan 60: 0.90625
    const Case cases[] = {
        {106, 1000.0f, 1000.0f, 1000.0 * (1 - b106), 1000.0 * (1 + b106)},
        {106, 100.0f, 30.0f, 100.0 * (1 - b106), 30.0 + 100.0 * b106},
        {30, 1000.0f, 1000.0f, 1000.0 * (2 - c30), 1000.0 * c30},
        {30, 100.0f, 30.0f, 100.0 + 30.0 * (1 - c30), 30.0 * c30},
        {60, -200.0f, 80.0f, -200.0 + 80.0 * (1 - c60), 80.0 * c60},
    };
    for (const Case& c : cases) {
        const Panned p = pan_frame(c.pan, c.l, c.r);
        EXPECT_NEAR(p.left, c.left, 1e-3) << int(c.pan) << " " << c.l << " " << c.r;
        EXPECT_NEAR(p.right, c.right, 1e-3) << int(c.pan) << " " << c.l << " " << c.r;
        EXPECT_NEAR(p.left + p.right, double{c.l} + c.r, 1e-3) << int(c.pan);
    }
}

TEST(SpanMachine, NoValueKeepsTheGainsAndNoInputLeavesTheBuffer) {
    SongTiming timing;
    SpanMachine m(timing);
    uint8_t block[SpanMachine::kGlobalBytes];
    test::set_param(block, SpanMachine::kParamLayout.global, "pan", 107);
    m.global_params = block;
    m.tick();
    test::set_param(block, SpanMachine::kParamLayout.global, "pan", 0xFF);
    m.tick();
    float buf[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    EXPECT_FALSE(m.process(buf, 2, false));
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[3], 4.0f);
    EXPECT_TRUE(m.process(buf, 2, true));
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(buf[1], 3.0f);
}

}  // namespace
}  // namespace halvenmoor
