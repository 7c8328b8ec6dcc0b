#pragma once

// Helpers for loops that run the two channels of an interleaved stereo frame in the two
// double lanes of an SSE2 register (lane 0 left, lane 1 right).
#if defined(__SSE2__)
#include <emmintrin.h>

namespace halvenmoor {

// Both samples of a frame, widened to double.
inline __m128d load_frame(const float* frame) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame))));
}

// Both lanes rounded to single precision and stored as a frame.
inline void store_frame(float* frame, __m128d v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(frame), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

// Both lanes rounded to single precision and back: what storing a value as float does.
inline __m128d round_to_float(__m128d v) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(v));
}

}  // namespace halvenmoor

#endif
