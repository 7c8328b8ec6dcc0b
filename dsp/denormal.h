#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenmoor {

// True for +-0 and for denormals: the single-precision exponent field is 0. The delays
// treat such a sample as silence, so that a decaying feedback path reaches exact zeros
// whatever the processor's flush-to-zero setting.
inline bool is_zero_or_denormal(float x) {
    return (std::bit_cast<uint32_t>(x) & 0x7F800000u) == 0;
}

#if defined(__SSE2__)
// is_zero_or_denormal per 32-bit lane: all ones where the float's exponent field is zero.
inline __m128i zero_or_denormal_lanes(__m128 x) {
    const __m128i exponent = _mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(0x7F800000));
    return _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
}

// Floats 0 and 1 of x widened to double, with 0 in place of each that is zero or denormal
// (after the rounding to single precision, as is_zero_or_denormal sees it).
inline __m128d flush_lanes(__m128d wide, __m128 x) {
    const __m128i m = zero_or_denormal_lanes(x);
    return _mm_andnot_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(m, m)), wide);
}
#endif

}  // namespace halvenmoor
