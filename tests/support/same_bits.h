#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

namespace halvenmoor {

// Whether two runs of floats hold the same bits, sample by sample (so -0 differs from 0 and
// every NaN is compared by its pattern); names the first sample that differs.
inline ::testing::AssertionResult same_bits(const float* a, const float* b, int n) {
    for (int i = 0; i < n; ++i) {
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " of " << n << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace halvenmoor
