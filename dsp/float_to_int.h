#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace halvenmoor {

// Float-to-integer conversions that are defined for every input. A plain C++ conversion of
// a double outside the target's range (or of a NaN) is undefined behaviour; these are not.

// Truncates toward zero and saturates at the range of int32_t; NaN gives 0.
inline int32_t trunc_to_i32(double x) {
    if (!(x == x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// Truncates toward zero and saturates at the range of int64_t; NaN gives 0.
inline int64_t trunc_to_i64(double x) {
    if (!(x == x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Truncates toward zero, then reduces modulo 2^32 (so -1.5 gives 0xFFFFFFFF, 2^32 + 3 gives
// 3). Infinities and NaN give 0.
inline uint32_t trunc_wrap_u32(double x) {
    if (!std::isfinite(x)) return 0;
    const double t = std::trunc(x);
    if (t >= -9.0e15 && t <= 9.0e15) {
        // Exact in int64_t; the unsigned conversion wraps modulo 2^32 by definition.
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t)));
    }
    const double r = std::fmod(t, 4294967296.0);  // exact, sign of t
    const double m = r < 0.0 ? r + 4294967296.0 : r;
    return static_cast<uint32_t>(m);
}

}  // namespace halvenmoor
