/*
 * Pins down how envelope definitions are read from bytes, written back and validated. Hand-made
 * byte streams go through a ByteCursor into an EnvelopeDefinition, and the checks cover both the
 * decoded fields and where the cursor ends, since whatever follows in the stream is read from
 * there. The validation cases sit on either side of each limit, so a bound that moves by one step
 * fails.
 */
#include "dsp/envelope_definition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "envelope_test_util.h"

namespace halvenmoor {
namespace {

TEST(EnvelopeDefinition, ReadsThePackedInitDataForm) {
    // Two points; the second: time0 300, level0 0x1234, time1 -5, level1 0xFFFF,
    // curve 0.5, flag 2.
    std::vector<uint8_t> bytes = {2, 0};
    bytes.insert(bytes.end(), 17, 0);
    // Little-endian, 17 bytes a point: four 16-bit fields, an 8-byte double and a flag byte. FB FF
    // must come back as -5 but FF FF in level1 as 65535, so times are signed and levels are not.
    const uint8_t second[17] = {0x2C, 0x01, 0x34, 0x12, 0xFB, 0xFF, 0xFF, 0xFF, 0,
                                0,    0,    0,    0,    0,    0xE0, 0x3F, 2};
    bytes.insert(bytes.end(), second, second + 17);
    bytes.push_back(0x99);  // the next field of the stream
    ByteCursor cursor(bytes);
    EnvelopeDefinition d;
    EXPECT_EQ(d.read(cursor), 2);
    EXPECT_EQ(cursor.position(), 2u + 2 * 17);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.points[1].time0, 300);
    EXPECT_EQ(d.points[1].level0, 0x1234);
    EXPECT_EQ(d.points[1].time1, -5);
    EXPECT_EQ(d.points[1].level1, 0xFFFF);
    EXPECT_EQ(d.points[1].curve, 0.5);
    EXPECT_EQ(d.points[1].flag, 2);
    EXPECT_FALSE(cursor.overrun());
    // write gives the same bytes back.
    std::vector<uint8_t> out;
    d.write(out);
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
}

TEST(EnvelopeDefinition, CountsOutsideTheModel) {
    // A count of 0 or less reads no points.
    for (int16_t count : std::initializer_list<int16_t>{0, -1, -300}) {
        // Low byte first: -300 is 0xFED4, stored as D4 FE. The two 7s must stay unread.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(count & 0xFF),
                                      static_cast<uint8_t>((count >> 8) & 0xFF), 7, 7};
        ByteCursor cursor(bytes);
        EnvelopeDefinition d;
        d.read(cursor);
        EXPECT_EQ(d.count, 0);
        EXPECT_EQ(cursor.position(), 2u);
    }
    // 201 points: 200 are kept and the cursor still lands after all of them.
    std::vector<uint8_t> bytes = {201, 0};
    // One byte more than the 201 points need, so the failure below comes from the count and not
    // from running out of data.
    bytes.resize(2 + 201 * 17 + 1, 0);
    ByteCursor cursor(bytes);
    EnvelopeDefinition d;
    Problems problems;
    EXPECT_FALSE(read_envelope_checked(cursor, d, "env", problems));
    EXPECT_EQ(d.count, 200);
    EXPECT_EQ(cursor.position(), 2u + 201 * 17);
    ASSERT_EQ(problems.size(), 1u);
    // A definition cut short reads zeros, stops at the end and says so.
    std::vector<uint8_t> cut = {2, 0, 1, 0, 2};
    ByteCursor c2(cut);
    EXPECT_FALSE(read_envelope_checked(c2, d, "env", problems));
    EXPECT_EQ(d.points[0].time0, 1);
    EXPECT_EQ(d.points[0].level0, 2);
    EXPECT_EQ(d.points[1].time0, 0);
    EXPECT_EQ(c2.remaining(), 0u);
    // The list still holds the problem of the 201-point read; this one is added to it.
    EXPECT_EQ(problems.size(), 2u);
}

TEST(EnvelopeDefinition, ValidationLimits) {
    using test::make_envelope;
    using test::Pt;
    struct Case {
        Pt point;
        int time_scale;
        bool ok;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The time limit is that of a signed 32-bit product: 48,695 x 44,100 = 2,147,449,500 is below
    // 2^31 - 1 = 2,147,483,647, and one more millisecond exceeds it. The time scale multiplies in,
    // so 24,348 at scale 2 fails like 48,696. At morph 1 time1 adds to time0: 40,000 + 8,696 is
    // too long. NaN needs its own care, as it compares false with both curve bounds.
    const Case cases[] = {
        {{48695, 1.0, 1.0}, 1, true},  // 48,695 x 44,100 fits 32 bits
        {{48696, 1.0, 1.0}, 1, false},
        {{24347, 1.0, 1.0}, 2, true},
        {{24348, 1.0, 1.0}, 2, false},
        {{40000, 1.0, 1.0, 0, 8696}, 1, false},  // too long at morph 1
        {{40000, 1.0, 1.0, 0, -30000}, 1, true},
        {{10, 1.0, 0.0}, 1, true},
        {{10, 1.0, 2.03}, 1, true},
        {{10, 1.0, 2.04}, 1, false},  // 2.04^1000 overflows
        {{10, 1.0, -0.5}, 1, false},
        {{10, 1.0, nan}, 1, false},
    };
    for (const Case& c : cases) {
        Problems problems;
        // The first point's curve of -7 would be rejected on the second point; the passing cases
        // show that it is not checked there.
        validate_envelope(make_envelope({{0, 0.0, -7.0}, c.point}), c.time_scale, "env", problems);
        EXPECT_EQ(problems.empty(), c.ok) << c.point.time0 << " " << c.point.curve;
    }
    EXPECT_EQ(max_envelope_segment_ms(1), 48695);
    EXPECT_EQ(max_envelope_segment_ms(2), 24347);
    EXPECT_TRUE(std::isfinite(std::pow(max_envelope_curve(), 1000.0)));
    // The very next double above the limit already overflows, so the limit is the largest usable
    // curve.
    EXPECT_FALSE(std::isfinite(std::pow(std::nextafter(max_envelope_curve(), 3.0), 1000.0)));
}

}  // namespace
}  // namespace halvenmoor
