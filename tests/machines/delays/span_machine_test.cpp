#include "machines/delays/span_machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvenmoor {
namespace {

struct Panned {
    float left, right;
};

// Pans one frame (l, r) at position `pan` and returns the output frame.
Panned pan_frame(uint8_t pan, float l, float r) {
    SongTiming timing;
    SpanMachine m(timing);
    uint8_t block[1] = {pan};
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
    for (uint8_t pan : {107, 120, 254}) {
        const Panned p = pan_frame(pan, 100.0f, 30.0f);
        EXPECT_EQ(p.left, 0.0f) << int(pan);
        EXPECT_EQ(p.right, 130.0f) << int(pan);
    }
    for (uint8_t pan : {21, 10, 0}) {
        const Panned p = pan_frame(pan, 100.0f, 30.0f);
        EXPECT_EQ(p.left, 130.0f) << int(pan);
        EXPECT_EQ(p.right, 0.0f) << int(pan);
    }
}

TEST(SpanMachine, PartialPanKeepsTheMonoSum) {
    // Pan 106: b = 42 x 0.023437867 = 0.98439; a mono signal gives L(1 - b) and L(1 + b).
    const double b = 42 * 0.023437867;
    const Panned p = pan_frame(106, 1000.0f, 1000.0f);
    EXPECT_NEAR(p.left, 1000.0 * (1 - b), 1e-2);
    EXPECT_NEAR(p.right, 1000.0 * (1 + b), 1e-2);
    EXPECT_NEAR(p.left + p.right, 2000.0, 1e-2);
}

TEST(SpanMachine, NoValueKeepsTheGainsAndNoInputLeavesTheBuffer) {
    SongTiming timing;
    SpanMachine m(timing);
    uint8_t block[1] = {107};
    m.global_params = block;
    m.tick();
    block[0] = 0xFF;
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
