#pragma once

// The linear ramp an envelope writes over a chunk whose length is a power of two, in a plain
// form that compiles everywhere and, where SSE2 exists, a vector form beside it (four values
// at a time where the processor has AVX). The envelope uses the widest form there is; the
// tests run each against the plain one.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "dsp/avx_encoding.h"
#if defined(HALVENMOOR_AVX_ENCODING)
#include <immintrin.h>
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

#if defined(HALVENMOOR_AVX_ENCODING)
// from + jj x rise x inverse, lane by lane, rounded to float.
__attribute__((target("avx"))) inline __m128 ramp4(__m256d jj, __m256d from4, __m256d rise4,
                                                   __m256d inverse4) {
    return _mm256_cvtpd_ps(
        _mm256_add_pd(from4, _mm256_mul_pd(_mm256_mul_pd(jj, rise4), inverse4)));
}

// Four values at a time, the same operations in the same order. The indices j are held as
// doubles and stepped (exact for every index a chunk has); the last n mod 4 values go
// through the plain form's arithmetic. Only where cpu_has_avx().
__attribute__((target("avx"))) inline void fill_avx(float* out, int n, double from, double rise,
                                                    double inverse) {
    const __m256d from4 = _mm256_set1_pd(from), rise4 = _mm256_set1_pd(rise);
    const __m256d inverse4 = _mm256_set1_pd(inverse);
    const __m256d four = _mm256_set1_pd(4.0), eight = _mm256_set1_pd(8.0);
    // Two chains of indices, for j and j + 4, each stepped by 8: one chain alone makes the
    // loop wait for its addition at every step.
    __m256d jj = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    __m256d jj_next = _mm256_set_pd(7.0, 6.0, 5.0, 4.0);
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        _mm_storeu_ps(out + j, ramp4(jj, from4, rise4, inverse4));
        _mm_storeu_ps(out + j + 4, ramp4(jj_next, from4, rise4, inverse4));
        jj = _mm256_add_pd(jj, eight);
        jj_next = _mm256_add_pd(jj_next, eight);
    }
    for (; j + 4 <= n; j += 4) {
        _mm_storeu_ps(out + j, ramp4(jj, from4, rise4, inverse4));
        jj = _mm256_add_pd(jj, four);
    }
    // The tail stays in this function: code built without AVX, called from here with the
    // upper register halves still in use, would run slowly.
    for (; j < n; ++j) out[j] = static_cast<float>(from + j * rise * inverse);
}
#endif

// out[j] = from + j x rise / k in double precision, rounded to float, for j = 0 .. n - 1: the
// ramp over a piece of k samples when k is not a power of two.
inline void fill_divided_plain(float* out, int n, double from, double rise, int k) {
    for (int j = 0; j < n; ++j) out[j] = static_cast<float>(from + j * rise / k);
}

#if defined(HALVENMOOR_AVX_ENCODING)
// The same four values at a time (four divisions at once, each rounded as the single one).
// Only where cpu_has_avx().
__attribute__((target("avx"))) inline void fill_divided_avx(float* out, int n, double from,
                                                            double rise, int k) {
    const __m256d from4 = _mm256_set1_pd(from), rise4 = _mm256_set1_pd(rise);
    const __m256d k4 = _mm256_set1_pd(k), four = _mm256_set1_pd(4.0);
    __m256d jj = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d x = _mm256_add_pd(from4, _mm256_div_pd(_mm256_mul_pd(jj, rise4), k4));
        _mm_storeu_ps(out + j, _mm256_cvtpd_ps(x));
        jj = _mm256_add_pd(jj, four);
    }
    for (; j < n; ++j) out[j] = static_cast<float>(from + j * rise / k);
}
#endif

inline void fill_divided(float* out, int n, double from, double rise, int k) {
#if defined(HALVENMOOR_AVX_ENCODING)
    if (cpu_has_avx()) {
        fill_divided_avx(out, n, from, rise, k);
        return;
    }
#endif
    fill_divided_plain(out, n, from, rise, k);
}

inline void fill(float* out, int n, double from, double rise, double inverse) {
#if defined(HALVENMOOR_AVX_ENCODING)
    if (cpu_has_avx()) {
        fill_avx(out, n, from, rise, inverse);
    } else {
        fill_sse2(out, n, from, rise, inverse);
    }
#elif defined(__SSE2__)
    fill_sse2(out, n, from, rise, inverse);
#else
    fill_plain(out, n, from, rise, inverse);
#endif
}

}  // namespace halvenmoor::envelope_ramp
