#pragma once

#include <algorithm>

#include "dsp/avx_encoding.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#if defined(HALVENMOOR_AVX_ENCODING)
#include <immintrin.h>
#endif

namespace halvenmoor {

// Allpass of a Freeverb-style reverberator, a delay line of `length` samples with
// feedback g. With b the sample written `length` steps ago:
//   out = b − x;  line ← x + b·g.
// An impulse gives −1 at once and g^(k−1) after k·length steps.

// The formula over n consecutive line samples and n signal samples, in place (the signal
// becomes the output). The line and the signal never overlap.
inline void allpass_span_plain(float* line, float* s, int n, float g) {
    for (int i = 0; i < n; ++i) {
        const float b = line[i];
        line[i] = s[i] + b * g;
        s[i] = b - s[i];
    }
}

#if defined(__SSE2__)
// The same, four samples per register; each lane is computed as the plain form computes it.
inline void allpass_span_sse2(float* line, float* s, int n, float g) {
    const __m128 fb = _mm_set1_ps(g);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 b = _mm_loadu_ps(line + i);
        const __m128 x = _mm_loadu_ps(s + i);
        _mm_storeu_ps(line + i, _mm_add_ps(x, _mm_mul_ps(b, fb)));
        _mm_storeu_ps(s + i, _mm_sub_ps(b, x));
    }
    allpass_span_plain(line + i, s + i, n - i, g);
}
#endif

#if defined(HALVENMOOR_AVX_ENCODING)
// The same, eight samples per register, for processors with AVX; each lane is computed as
// the plain form computes it.
__attribute__((target("avx"))) inline void allpass_span_avx(float* line, float* s, int n,
                                                             float g) {
    const __m256 fb = _mm256_set1_ps(g);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 b = _mm256_loadu_ps(line + i);
        const __m256 x = _mm256_loadu_ps(s + i);
        _mm256_storeu_ps(line + i, _mm256_add_ps(x, _mm256_mul_ps(b, fb)));
        _mm256_storeu_ps(s + i, _mm256_sub_ps(b, x));
    }
    allpass_span_sse2(line + i, s + i, n - i, g);
}
#endif

inline void allpass_span(float* line, float* s, int n, float g) {
#if defined(HALVENMOOR_AVX_ENCODING)
    if (cpu_has_avx()) {
        allpass_span_avx(line, s, n, g);
        return;
    }
#endif
#if defined(__SSE2__)
    allpass_span_sse2(line, s, n, g);
#else
    allpass_span_plain(line, s, n, g);
#endif
}

// One allpass with its line and read position.
struct Allpass {
    float* line = nullptr;  // `length` samples, owned by the caller
    int length = 1;
    int index = 0;  // next sample to read and overwrite
    float feedback = 0.5f;

    float step(float x) {
        float s = x;
        allpass_span_plain(line + index, &s, 1, feedback);
        if (++index == length) index = 0;
        return s;
    }

    // n samples in place; n may exceed the line, which then wraps more than once.
    void run(float* s, int n) {
        int done = 0;
        while (done < n) {
            const int run_length = std::min(n - done, length - index);
            allpass_span(line + index, s + done, run_length, feedback);
            done += run_length;
            index += run_length;
            if (index == length) index = 0;
        }
    }
};

}  // namespace halvenmoor
