#pragma once

// The equaliser's bands over a block, in a plain form that compiles everywhere and, where
// SSE2 exists, a vector form beside it that runs the two channels in the two lanes of a
// register with the same operations in the same order. The machine calls the vector form
// where there is one; the tests run both.

#include "dsp/stereo_sse2.h"

namespace halvenmoor::parameq_kernels {

constexpr int kMaxBands = 32;

// One band's coefficients, widened once per block for the per-sample loop.
struct BandCoefficients {
    double b0, b1, b2, a1n, a2n;
};

// The bands' states: [band][left, right].
struct BandStates {
    float z1[kMaxBands][2];
    float z2[kMaxBands][2];
};

// All n bands frame by frame over `frames` interleaved frames in place, both channels side
// by side, so that the bands' recurrences overlap. Each band and channel sees the same
// samples in the same order as if it ran over the whole block alone. Per band and channel,
// transposed direct form II: y = b0·x + z1; z1 = a1n·y + b1·x + z2; z2 = a2n·y + b2·x,
// formed in double precision and stored as float.
inline void run_bands_plain(const BandCoefficients* c, BandStates& s, int n, float* buffer,
                            int frames) {
    for (int i = 0; i < frames; ++i) {
        float v[2] = {buffer[2 * i], buffer[2 * i + 1]};
        for (int b = 0; b < n; ++b) {
            const BandCoefficients& k = c[b];
            for (int ch = 0; ch < 2; ++ch) {
                const double x = v[ch];
                const double y = k.b0 * x + s.z1[b][ch];
                s.z1[b][ch] = static_cast<float>(k.a1n * y + k.b1 * x + s.z2[b][ch]);
                s.z2[b][ch] = static_cast<float>(k.a2n * y + k.b2 * x);
                v[ch] = static_cast<float>(y);
            }
        }
        buffer[2 * i] = v[0];
        buffer[2 * i + 1] = v[1];
    }
}

#if defined(__SSE2__)
// The vector form for kBands bands (kFixed) or for any n up to kMaxBands. With the count
// fixed at compile time the band loop unrolls and every band's states live in registers;
// with a count known only at run time they live in arrays in memory, which puts a store and
// a load on each state's chain.
template <int kBands, bool kFixed>
inline void run_bands_sse2_for(const BandCoefficients* c, BandStates& s, int count,
                               float* buffer, int frames) {
    const int n = kFixed ? kBands : count;
    __m128d k0[kBands], k1[kBands], k2[kBands], ka1[kBands], ka2[kBands];
    __m128d s1[kBands], s2[kBands];
#pragma GCC unroll 4
    for (int b = 0; b < n; ++b) {
        k0[b] = _mm_set1_pd(c[b].b0);
        k1[b] = _mm_set1_pd(c[b].b1);
        k2[b] = _mm_set1_pd(c[b].b2);
        ka1[b] = _mm_set1_pd(c[b].a1n);
        ka2[b] = _mm_set1_pd(c[b].a2n);
        s1[b] = _mm_set_pd(s.z1[b][1], s.z1[b][0]);
        s2[b] = _mm_set_pd(s.z2[b][1], s.z2[b][0]);
    }
    for (int i = 0; i < frames; ++i) {
        __m128d x = load_frame(buffer + 2 * i);
#pragma GCC unroll 4
        for (int b = 0; b < n; ++b) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(k0[b], x), s1[b]);
            const __m128d t = _mm_add_pd(_mm_mul_pd(ka1[b], y), _mm_mul_pd(k1[b], x));
            s1[b] = round_to_float(_mm_add_pd(t, s2[b]));
            s2[b] = round_to_float(_mm_add_pd(_mm_mul_pd(ka2[b], y), _mm_mul_pd(k2[b], x)));
            x = round_to_float(y);
        }
        store_frame(buffer + 2 * i, x);
    }
#pragma GCC unroll 4
    for (int b = 0; b < n; ++b) {
        double l[2];
        _mm_storeu_pd(l, s1[b]);
        s.z1[b][0] = static_cast<float>(l[0]), s.z1[b][1] = static_cast<float>(l[1]);
        _mm_storeu_pd(l, s2[b]);
        s.z2[b][0] = static_cast<float>(l[0]), s.z2[b][1] = static_cast<float>(l[1]);
    }
}

inline void run_bands_sse2(const BandCoefficients* c, BandStates& s, int n, float* buffer,
                           int frames) {
    switch (n) {
        case 1:
            run_bands_sse2_for<1, true>(c, s, n, buffer, frames);
            break;
        case 2:
            run_bands_sse2_for<2, true>(c, s, n, buffer, frames);
            break;
        case 3:
            run_bands_sse2_for<3, true>(c, s, n, buffer, frames);
            break;
        case 4:
            run_bands_sse2_for<4, true>(c, s, n, buffer, frames);
            break;
        default:
            run_bands_sse2_for<kMaxBands, false>(c, s, n, buffer, frames);
            break;
    }
}
#endif

inline void run_bands(const BandCoefficients* c, BandStates& s, int n, float* buffer,
                      int frames) {
#if defined(__SSE2__)
    run_bands_sse2(c, s, n, buffer, frames);
#else
    run_bands_plain(c, s, n, buffer, frames);
#endif
}

}  // namespace halvenmoor::parameq_kernels
