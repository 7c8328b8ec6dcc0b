#pragma once

#include <bit>
#include <cstdint>

namespace halvenmoor {

// True for +-0 and for denormals: the single-precision exponent field is 0. The delays
// treat such a sample as silence, so that a decaying feedback path reaches exact zeros
// whatever the processor's flush-to-zero setting.
inline bool is_zero_or_denormal(float x) {
    return (std::bit_cast<uint32_t>(x) & 0x7F800000u) == 0;
}

}  // namespace halvenmoor
