#pragma once

// The low-cut filter's joined pass and the high-pass stage's end, each in a plain form that
// compiles everywhere and, where SSE2 exists, a vector form beside it that gives the same
// bits (the joined pass runs the two channels in the two lanes of a register with the same
// operations in the same order). The machine calls the vector form where there is one; the
// tests run both.

#include <algorithm>
#include <cmath>

#include "dsp/stereo_sse2.h"

namespace halvenmoor::pfilter_kernels {

// One second-order section of the chain, direct form I, with the same coefficients for both
// channels and a history for each ([left, right]).
struct ChainSection {
    double c[5];
    double x1[2], x2[2], y1[2], y2[2];
};

// N sections in series over both channels of an interleaved block, frame by frame: per
// section and channel y = c0·x + c1·x1 + c2·x2 + c3·y1 + c4·y2 in double precision, the
// history kept in double, and the sample handed on rounded to float. Every channel's
// section sees exactly the samples it would see in a run of its own.
template <int N>
void run_chain_plain(ChainSection* chain, float* buffer, int frames) {
    ChainSection s[N];
    for (int k = 0; k < N; ++k) s[k] = chain[k];
    for (int i = 0; i < frames; ++i) {
        float v[2] = {buffer[2 * i], buffer[2 * i + 1]};
        for (int k = 0; k < N; ++k) {
            ChainSection& f = s[k];
            for (int ch = 0; ch < 2; ++ch) {
                const double x = v[ch];
                const double y = f.c[0] * x + f.c[1] * f.x1[ch] + f.c[2] * f.x2[ch] +
                                 f.c[3] * f.y1[ch] + f.c[4] * f.y2[ch];
                f.x2[ch] = f.x1[ch];
                f.x1[ch] = x;
                f.y2[ch] = f.y1[ch];
                f.y1[ch] = y;
                v[ch] = static_cast<float>(y);
            }
        }
        buffer[2 * i] = v[0];
        buffer[2 * i + 1] = v[1];
    }
    for (int k = 0; k < N; ++k) chain[k] = s[k];
}

#if defined(__SSE2__)
template <int N>
void run_chain_sse2(ChainSection* chain, float* buffer, int frames) {
    __m128d c0[N], c1[N], c2[N], c3[N], c4[N], x1[N], x2[N], y1[N], y2[N];
    for (int k = 0; k < N; ++k) {
        const ChainSection& s = chain[k];
        c0[k] = _mm_set1_pd(s.c[0]);
        c1[k] = _mm_set1_pd(s.c[1]);
        c2[k] = _mm_set1_pd(s.c[2]);
        c3[k] = _mm_set1_pd(s.c[3]);
        c4[k] = _mm_set1_pd(s.c[4]);
        x1[k] = _mm_loadu_pd(s.x1);
        x2[k] = _mm_loadu_pd(s.x2);
        y1[k] = _mm_loadu_pd(s.y1);
        y2[k] = _mm_loadu_pd(s.y2);
    }
    for (int i = 0; i < frames; ++i) {
        __m128d v = load_frame(buffer + 2 * i);
        // Unrolled, so that the sections' states stay in registers instead of going through
        // the arrays in memory (a store and a load on each state's chain) every frame.
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) {
            __m128d y = _mm_mul_pd(c0[k], v);
            y = _mm_add_pd(y, _mm_mul_pd(c1[k], x1[k]));
            y = _mm_add_pd(y, _mm_mul_pd(c2[k], x2[k]));
            y = _mm_add_pd(y, _mm_mul_pd(c3[k], y1[k]));
            y = _mm_add_pd(y, _mm_mul_pd(c4[k], y2[k]));
            x2[k] = x1[k];
            x1[k] = v;
            y2[k] = y1[k];
            y1[k] = y;
            v = round_to_float(y);
        }
        store_frame(buffer + 2 * i, v);
    }
    for (int k = 0; k < N; ++k) {
        ChainSection& s = chain[k];
        _mm_storeu_pd(s.x1, x1[k]);
        _mm_storeu_pd(s.x2, x2[k]);
        _mm_storeu_pd(s.y1, y1[k]);
        _mm_storeu_pd(s.y2, y2[k]);
    }
}
#endif

// The high-pass stage's end over both channels of an interleaved block: whether each
// channel's peak magnitude exceeds 0.1 (the stage's signal test; a NaN counts as no
// signal), and only where it does, that channel scaled by the stage's gain k in double
// precision and rounded to float. A channel without signal keeps its samples untouched.
inline void finish_gain_plain(float* buffer, int frames, double k, bool& left, bool& right) {
    double peak[2] = {0.0, 0.0};
    for (int i = 0; i < frames; ++i) {
        peak[0] = std::max(peak[0], std::fabs(static_cast<double>(buffer[2 * i])));
        peak[1] = std::max(peak[1], std::fabs(static_cast<double>(buffer[2 * i + 1])));
    }
    left = peak[0] > 0.1;
    right = peak[1] > 0.1;
    for (int ch = 0; ch < 2; ++ch) {
        if (!(ch ? right : left)) continue;
        for (int i = 0; i < frames; ++i) {
            buffer[2 * i + ch] = static_cast<float>(buffer[2 * i + ch] * k);
        }
    }
}

#if defined(__SSE2__)
// Two frames per register. The peaks are taken in single precision: widening to double
// keeps the order of magnitudes, so the largest is the same and its test against 0.1 too.
// max(x, peak) keeps the peak where x is a NaN, as std::max(peak, x) does. A channel
// without signal is put back from its original bits, not multiplied by one, so that
// neither a NaN's quieting nor flushed denormals touch it.
inline void finish_gain_sse2(float* buffer, int frames, double k, bool& left, bool& right) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 peak = _mm_setzero_ps();
    const int pairs = frames / 2;
    for (int j = 0; j < pairs; ++j) {
        peak = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(buffer + 4 * j), magnitude), peak);
    }
    float p[4];
    _mm_storeu_ps(p, peak);
    float peak_left = std::max(p[0], p[2]), peak_right = std::max(p[1], p[3]);
    if (frames % 2 != 0) {
        const float* last = buffer + 2 * (frames - 1);
        peak_left = std::max(peak_left, std::fabs(last[0]));
        peak_right = std::max(peak_right, std::fabs(last[1]));
    }
    left = peak_left > 0.1;
    right = peak_right > 0.1;
    if (!left && !right) return;
    const __m128 keep = _mm_castsi128_ps(
        _mm_set_epi32(right ? 0 : -1, left ? 0 : -1, right ? 0 : -1, left ? 0 : -1));
    const __m128d gain = _mm_set1_pd(k);
    for (int j = 0; j < pairs; ++j) {
        float* f = buffer + 4 * j;
        const __m128 x = _mm_loadu_ps(f);
        const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(x), gain));
        const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), gain));
        const __m128 scaled = _mm_movelh_ps(low, high);
        _mm_storeu_ps(f, _mm_or_ps(_mm_and_ps(keep, x), _mm_andnot_ps(keep, scaled)));
    }
    if (frames % 2 != 0) {
        float* last = buffer + 2 * (frames - 1);
        if (left) last[0] = static_cast<float>(last[0] * k);
        if (right) last[1] = static_cast<float>(last[1] * k);
    }
}
#endif

inline void finish_gain(float* buffer, int frames, double k, bool& left, bool& right) {
#if defined(__SSE2__)
    finish_gain_sse2(buffer, frames, k, left, right);
#else
    finish_gain_plain(buffer, frames, k, left, right);
#endif
}

template <int N>
void run_chain(ChainSection* chain, float* buffer, int frames) {
#if defined(__SSE2__)
    run_chain_sse2<N>(chain, buffer, frames);
#else
    run_chain_plain<N>(chain, buffer, frames);
#endif
}

}  // namespace halvenmoor::pfilter_kernels
