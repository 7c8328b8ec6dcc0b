// The per-sample exp and log give the C library's exp and log bit for bit: over the ranges
// the compressors use, across the whole double range, and at the edges (overflow,
// underflow, zero, negative numbers, infinities and NaN), where only errno may differ.
#include "dsp/exp_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace halvenmoor {
namespace {

std::vector<double> arguments() {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0,    -0.0,   1.0,     -1.0,   709.78, 709.79, -745.13, -745.14,
                             -708.4, 1e-320, -1e-320, 1e308,  kInf,   -kInf,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(), std::numeric_limits<double>::max()};
    std::mt19937_64 rng(3);
    // Levels of 1e-6 to a few times full scale over a threshold, and their logarithms (the
    // compressors' arguments), then any bit pattern at all.
    std::uniform_real_distribution<double> level(1e-6, 4.0), nepers(-20.0, 5.0);
    for (int i = 0; i < 20000; ++i) v.push_back(level(rng));
    for (int i = 0; i < 20000; ++i) v.push_back(nepers(rng));
    for (int i = 0; i < 20000; ++i) v.push_back(std::bit_cast<double>(rng()));
    return v;
}

TEST(ExpLog, SameBitsAsTheLibraryFunctions) {
    for (const double x : arguments()) {
        volatile double in = x;  // keeps the compiler from folding the library calls
        ASSERT_EQ(std::bit_cast<uint64_t>(exp_value(in)), std::bit_cast<uint64_t>(std::exp(in)))
            << "exp " << x;
        ASSERT_EQ(std::bit_cast<uint64_t>(log_value(in)), std::bit_cast<uint64_t>(std::log(in)))
            << "log " << x;
    }
}

}  // namespace
}  // namespace halvenmoor
