#include "halfband_decimator.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenmoor {

void HalfbandDecimator::run(const float* in, float* out, int frames, int channel) {
    for (int j = 0; j < frames; ++j) {
        out[2 * j + channel] = decimate(in[4 * j + channel], in[4 * j + 2 + channel]);
    }
}

#if defined(__SSE2__)
namespace {

// Rounds both lanes to single precision, as storing a float does.
inline __m128d to_float(__m128d x) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(x));
}

// One allpass section for both channels (lane 0 left, lane 1 right), the same arithmetic as
// Section::run.
struct PairSection {
    __m128d s0, s1;
    __m128d run(__m128d c, __m128d x) {
        const __m128d y = to_float(_mm_add_pd(_mm_mul_pd(c, x), s0));
        s0 = s1;
        s1 = to_float(_mm_sub_pd(x, _mm_mul_pd(c, y)));
        return y;
    }
};

PairSection load(const HalfbandDecimator::Section& l, const HalfbandDecimator::Section& r) {
    return {_mm_set_pd(r.s0, l.s0), _mm_set_pd(r.s1, l.s1)};
}

void store(const PairSection& p, HalfbandDecimator::Section& l, HalfbandDecimator::Section& r) {
    double s0[2], s1[2];
    _mm_storeu_pd(s0, p.s0);
    _mm_storeu_pd(s1, p.s1);
    l = {static_cast<float>(s0[0]), static_cast<float>(s1[0])};
    r = {static_cast<float>(s0[1]), static_cast<float>(s1[1])};
}

// Two floats from memory, widened.
inline __m128d load2(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

}  // namespace
#endif

void HalfbandDecimator::run_stereo(HalfbandDecimator& left, HalfbandDecimator& right,
                                   const float* in, float* out, int frames) {
#if defined(__SSE2__)
    // Both channels side by side in the two lanes of each register.
    const __m128d ca0 = _mm_set1_pd(kA0), ca1 = _mm_set1_pd(kA1);
    const __m128d cb0 = _mm_set1_pd(kB0), cb1 = _mm_set1_pd(kB1);
    const __m128d half = _mm_set1_pd(0.5);
    PairSection a0 = load(left.a0, right.a0), a1 = load(left.a1, right.a1);
    PairSection b0 = load(left.b0, right.b0), b1 = load(left.b1, right.b1);
    __m128d previous = _mm_set_pd(right.previous_b, left.previous_b);
    for (int j = 0; j < frames; ++j) {
        const __m128d x0 = load2(in + 4 * j);
        const __m128d x1 = load2(in + 4 * j + 2);
        const __m128d a = a1.run(ca1, a0.run(ca0, x0));
        const __m128 y = _mm_cvtpd_ps(_mm_mul_pd(half, _mm_add_pd(a, previous)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * j), _mm_castps_si128(y));
        b1.run(cb1, b0.run(cb0, x0));
        a1.run(ca1, a0.run(ca0, x1));
        previous = b1.run(cb1, b0.run(cb0, x1));
    }
    store(a0, left.a0, right.a0);
    store(a1, left.a1, right.a1);
    store(b0, left.b0, right.b0);
    store(b1, left.b1, right.b1);
    double p[2];
    _mm_storeu_pd(p, previous);
    left.previous_b = static_cast<float>(p[0]);
    right.previous_b = static_cast<float>(p[1]);
#else
    left.run(in, out, frames, 0);
    right.run(in, out, frames, 1);
#endif
}

}  // namespace halvenmoor
