#pragma once

// A sample voice mixed into a stereo block, in a plain form that compiles everywhere and,
// where SSE2 exists, a vector form beside it with the same operations in the same order. The
// machine uses the vector form where there is one; the tests run both.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenmoor::samplegen_kernels {

// For n frames: s = gain · src[k] in double precision, added to both channels of frame k,
// each sum rounded to float.
inline void add_voice_plain(float* buffer, const float* src, int n, double gain) {
    for (int k = 0; k < n; ++k) {
        const double s = gain * src[k];
        buffer[2 * k] = static_cast<float>(buffer[2 * k] + s);
        buffer[2 * k + 1] = static_cast<float>(buffer[2 * k + 1] + s);
    }
}

#if defined(__SSE2__)
// Two frames at a time: both scaled samples in one register, each spread over the two lanes
// of a frame.
inline void add_voice_sse2(float* buffer, const float* src, int n, double gain) {
    const __m128d g = _mm_set1_pd(gain);
    int k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m128d pair = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + k)));
        const __m128d s = _mm_mul_pd(g, _mm_cvtps_pd(_mm_castpd_ps(pair)));
        const __m128 frames = _mm_loadu_ps(buffer + 2 * k);
        const __m128d first = _mm_add_pd(_mm_cvtps_pd(frames), _mm_unpacklo_pd(s, s));
        const __m128d second =
            _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(frames, frames)), _mm_unpackhi_pd(s, s));
        _mm_storeu_ps(buffer + 2 * k, _mm_movelh_ps(_mm_cvtpd_ps(first), _mm_cvtpd_ps(second)));
    }
    add_voice_plain(buffer + 2 * k, src + k, n - k, gain);
}
#endif

inline void add_voice(float* buffer, const float* src, int n, double gain) {
#if defined(__SSE2__)
    add_voice_sse2(buffer, src, n, gain);
#else
    add_voice_plain(buffer, src, n, gain);
#endif
}

}  // namespace halvenmoor::samplegen_kernels
