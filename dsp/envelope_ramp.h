#pragma once

// The linear ramp an envelope writes over a chunk whose length is a power of two, in a plain
// form that compiles everywhere and, where SSE2 exists, a vector form beside it. The
// envelope uses the vector form where there is one; the tests run both.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenmoor::envelope_ramp {

// out[j] = from + j x rise x inverse, in double precision (products left to right) and
// rounded to float, for j = 0 .. n - 1. With inverse = 1/k for a power of two k the product
// rounds as the quotient j x rise / k does, without a division per sample.
inline void fill_plain(float* out, int n, double from, double rise, double inverse) {
    for (int j = 0; j < n; ++j) out[j] = static_cast<float>(from + j * rise * inverse);
}

#if defined(__SSE2__)
// Two values at a time, the same operations in the same order; an odd last one goes
// through the plain form.
inline void fill_sse2(float* out, int n, double from, double rise, double inverse) {
    const __m128d from2 = _mm_set1_pd(from), rise2 = _mm_set1_pd(rise);
    const __m128d inverse2 = _mm_set1_pd(inverse);
    int j = 0;
    for (; j + 2 <= n; j += 2) {
        const __m128d jj = _mm_set_pd(j + 1, j);
        const __m128d x = _mm_add_pd(from2, _mm_mul_pd(_mm_mul_pd(jj, rise2), inverse2));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + j), _mm_cvtpd_ps(x));
    }
    // An odd last value, as the plain form computes it.
    for (; j < n; ++j) out[j] = static_cast<float>(from + j * rise * inverse);
}
#endif

inline void fill(float* out, int n, double from, double rise, double inverse) {
#if defined(__SSE2__)
    fill_sse2(out, n, from, rise, inverse);
#else
    fill_plain(out, n, from, rise, inverse);
#endif
}

}  // namespace halvenmoor::envelope_ramp
