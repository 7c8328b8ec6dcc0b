#include "dsp/float_to_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvenmoor {
namespace {

// Truncation toward zero, then the residue modulo 2^32, over both of the conversion's ranges
// (values exact in int64_t, and the larger ones reduced with fmod) and the edge between them.
// The expected residues are integer arithmetic on the exact values.
TEST(FloatToInt, TruncWrapU32TruncatesThenWrapsModulo2To32) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        uint32_t expected;
    };
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.999, 0},
        {-0.999, 0},
        {-1.0, 0xFFFFFFFFu},
        {-1.5, 0xFFFFFFFFu},
        {21445795.75, 21445795u},
        {4294967295.9, 4294967295u},
        {4294967296.0, 0},
        {4294967296.0 + 3.0, 3},
        {-4294967296.0 - 3.5, 4294967293u},
        {8999999999999999.0, 3405414399u},   // 9e15 - 1
        {9.0e15, 3405414400u},               // 9e15 mod 2^32
        {-9.0e15, 889552896u},
        {9.0e15 + 2.0, 3405414402u},
        {9007199254740994.0, 2},             // 2^53 + 2
        {1.0e20, 1661992960u},
        {-1.0e20, 2632974336u},
        {1.0e300, 0},                        // a multiple of 2^32
        {std::numeric_limits<double>::max(), 0},
        {inf, 0},
        {-inf, 0},
        {std::nan(""), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(trunc_wrap_u32(c.x), c.expected) << c.x;
}

}  // namespace
}  // namespace halvenmoor
