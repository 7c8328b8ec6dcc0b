#pragma once

// The inner loops of the reverberator, each in a plain form that compiles everywhere and,
// where SSE2 exists, a vector form beside it that computes every lane as the plain form
// computes it. The machine calls the vector form where there is one; the tests run both.

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/comb.h"

namespace halvenmoor::sreverb_kernels {

constexpr int kCombs = 16;
constexpr int kMaxFrames = 128;

// Per comb, where the frames of one piece lie in its line: frame k at line[index + k] for
// k < first, and at line[k − first] after the wrap (a piece wraps a line at most once).
struct CombWindows {
    float* line[kCombs];
    int index[kCombs];
    int first[kCombs];
};

using Rows = float[kMaxFrames][kCombs];  // frame-major: one row of sixteen combs per frame

template <bool kToLines>
inline void move(float* line_sample, float& row_sample) {
    if constexpr (kToLines) {
        *line_sample = row_sample;
    } else {
        row_sample = *line_sample;
    }
}

// Moves frames [from, frames) of comb c between its line and the rows: into the lines
// when kToLines, out of them otherwise.
template <bool kToLines>
inline void transfer_comb(const CombWindows& w, int c, Rows& rows, int from, int frames) {
    float* const before_wrap = w.line[c] + w.index[c];
    const int wrap = std::min(w.first[c], frames);
    for (int k = from; k < wrap; ++k) move<kToLines>(before_wrap + k, rows[k][c]);
    for (int k = std::max(from, w.first[c]); k < frames; ++k) {
        move<kToLines>(w.line[c] + (k - w.first[c]), rows[k][c]);
    }
}

template <bool kToLines>
inline void transfer_plain(const CombWindows& w, Rows& rows, int frames) {
    for (int c = 0; c < kCombs; ++c) transfer_comb<kToLines>(w, c, rows, 0, frames);
}

#if defined(__SSE2__)
// Four frames of four combs at a time, turned between one row per comb (the lines) and one
// row per frame. The piece is cut where any of the four lines wraps, so that within each
// stretch every line runs on without a jump; the frames of a stretch beyond its last whole
// four move one by one as the plain form moves them. The line positions are held in plain
// locals, so that no store of a sample makes the compiler fetch them again.
template <bool kToLines>
inline void transfer_sse2(const CombWindows& w, Rows& rows, int frames) {
    for (int g = 0; g < kCombs; g += 4) {
        int at = 0;
        while (at < frames) {
            // The stretch from `at` to the next wrap of any of the four lines (or the end),
            // and where each line holds frame `at`: before its wrap at index + at, after it
            // at at - first (both within the line).
            int end = frames;
            float* p[4];
            for (int j = 0; j < 4; ++j) {
                const int first = w.first[g + j];
                if (at < first) {
                    end = std::min(end, first);
                    p[j] = w.line[g + j] + w.index[g + j] + at;
                } else {
                    p[j] = w.line[g + j] + (at - first);
                }
            }
            float* const l0 = p[0];
            float* const l1 = p[1];
            float* const l2 = p[2];
            float* const l3 = p[3];
            const int n = end - at;
            int k = 0;
            for (; k + 4 <= n; k += 4) {
                float(*const r)[kCombs] = rows + at + k;
                if constexpr (kToLines) {
                    __m128 r0 = _mm_loadu_ps(r[0] + g);
                    __m128 r1 = _mm_loadu_ps(r[1] + g);
                    __m128 r2 = _mm_loadu_ps(r[2] + g);
                    __m128 r3 = _mm_loadu_ps(r[3] + g);
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    _mm_storeu_ps(l0 + k, r0);
                    _mm_storeu_ps(l1 + k, r1);
                    _mm_storeu_ps(l2 + k, r2);
                    _mm_storeu_ps(l3 + k, r3);
                } else {
                    __m128 r0 = _mm_loadu_ps(l0 + k);
                    __m128 r1 = _mm_loadu_ps(l1 + k);
                    __m128 r2 = _mm_loadu_ps(l2 + k);
                    __m128 r3 = _mm_loadu_ps(l3 + k);
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    _mm_storeu_ps(r[0] + g, r0);
                    _mm_storeu_ps(r[1] + g, r1);
                    _mm_storeu_ps(r[2] + g, r2);
                    _mm_storeu_ps(r[3] + g, r3);
                }
            }
            for (; k < n; ++k) {
                float* const r = rows[at + k] + g;
                move<kToLines>(l0 + k, r[0]);
                move<kToLines>(l1 + k, r[1]);
                move<kToLines>(l2 + k, r[2]);
                move<kToLines>(l3 + k, r[3]);
            }
            at = end;
        }
    }
}
#endif

template <bool kToLines>
inline void transfer(const CombWindows& w, Rows& rows, int frames) {
#if defined(__SSE2__)
    transfer_sse2<kToLines>(w, rows, frames);
#else
    transfer_plain<kToLines>(w, rows, frames);
#endif
}

// The sum of the eight combs c0 .. c0 + 7 over a piece, in comb order, straight from their
// lines: sum[k] = line_c0[k] + line_c0+1[k] + ... + line_c0+7[k], added left to right.
inline void sum_lines_plain(const CombWindows& w, int c0, int frames, float* sum) {
    for (int k = 0; k < frames; ++k) {
        float total = 0.0f;
        for (int j = 0; j < 8; ++j) {
            const int c = c0 + j;
            const float v = k < w.first[c] ? w.line[c][w.index[c] + k] : w.line[c][k - w.first[c]];
            total = j == 0 ? v : total + v;
        }
        sum[k] = total;
    }
}

#if defined(__SSE2__)
// Four frames at a time, all eight lines added in registers: the piece is cut where any of
// the lines wraps, so that within a stretch every line runs on without a jump.
inline void sum_lines_sse2(const CombWindows& w, int c0, int frames, float* sum) {
    int at = 0;
    while (at < frames) {
        int end = frames;
        const float* p[8];
        for (int j = 0; j < 8; ++j) {
            const int c = c0 + j;
            if (at < w.first[c]) {
                end = std::min(end, w.first[c]);
                p[j] = w.line[c] + w.index[c] + at;
            } else {
                p[j] = w.line[c] + (at - w.first[c]);
            }
        }
        const int n = end - at;
        int k = 0;
        for (; k + 4 <= n; k += 4) {
            __m128 t = _mm_loadu_ps(p[0] + k);
            t = _mm_add_ps(t, _mm_loadu_ps(p[1] + k));
            t = _mm_add_ps(t, _mm_loadu_ps(p[2] + k));
            t = _mm_add_ps(t, _mm_loadu_ps(p[3] + k));
            t = _mm_add_ps(t, _mm_loadu_ps(p[4] + k));
            t = _mm_add_ps(t, _mm_loadu_ps(p[5] + k));
            t = _mm_add_ps(t, _mm_loadu_ps(p[6] + k));
            t = _mm_add_ps(t, _mm_loadu_ps(p[7] + k));
            _mm_storeu_ps(sum + at + k, t);
        }
        for (; k < n; ++k) {
            float total = p[0][k];
            for (int j = 1; j < 8; ++j) total += p[j][k];
            sum[at + k] = total;
        }
        at = end;
    }
}
#endif

inline void sum_lines(const CombWindows& w, int c0, int frames, float* sum) {
#if defined(__SSE2__)
    sum_lines_sse2(w, c0, frames, sum);
#else
    sum_lines_plain(w, c0, frames, sum);
#endif
}

// The mono input of an interleaved block: x[i] = (left + right) · gain in single precision,
// or zeros without input.
inline void mono_input_plain(const float* buffer, int frames, bool has_input, float gain,
                             float* x) {
    for (int i = 0; i < frames; ++i) {
        x[i] = has_input ? (buffer[2 * i] + buffer[2 * i + 1]) * gain : 0.0f;
    }
}

// The output of an interleaved block from the two reverberated channels l and r and the dry
// input (zeros without input), in single precision:
// left = l·w1 + r·w2 + in_left·d, right = r·w1 + l·w2 + in_right·d.
inline void mix_output_plain(float* buffer, const float* l, const float* r, int frames,
                             bool has_input, float w1, float w2, float d) {
    for (int i = 0; i < frames; ++i) {
        const float in_l = has_input ? buffer[2 * i] : 0.0f;
        const float in_r = has_input ? buffer[2 * i + 1] : 0.0f;
        buffer[2 * i] = l[i] * w1 + r[i] * w2 + in_l * d;
        buffer[2 * i + 1] = r[i] * w1 + l[i] * w2 + in_r * d;
    }
}

#if defined(__SSE2__)
// Four frames at a time: the lefts and the rights of the interleaved input picked apart.
inline void mono_input_sse2(const float* buffer, int frames, bool has_input, float gain,
                            float* x) {
    int i = 0;
    if (has_input) {
        const __m128 g = _mm_set1_ps(gain);
        for (; i + 4 <= frames; i += 4) {
            const __m128 a = _mm_loadu_ps(buffer + 2 * i);
            const __m128 b = _mm_loadu_ps(buffer + 2 * i + 4);
            const __m128 lefts = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 rights = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(x + i, _mm_mul_ps(_mm_add_ps(lefts, rights), g));
        }
    }
    mono_input_plain(buffer + 2 * i, frames - i, has_input, gain, x + i);
}

// Two frames per register: [l0 r0 l1 r1] and its pairs swapped, [r0 l0 r1 l1], give both
// channels' sums with the same products in the same order.
inline void mix_output_sse2(float* buffer, const float* l, const float* r, int frames,
                            bool has_input, float w1, float w2, float d) {
    const __m128 own = _mm_set1_ps(w1), other = _mm_set1_ps(w2), dry = _mm_set1_ps(d);
    int i = 0;
    for (; i + 2 <= frames; i += 2) {
        const __m128 ls = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l + i)));
        const __m128 rs = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + i)));
        const __m128 wet = _mm_unpacklo_ps(ls, rs);
        const __m128 crossed = _mm_shuffle_ps(wet, wet, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 in = has_input ? _mm_loadu_ps(buffer + 2 * i) : _mm_setzero_ps();
        const __m128 sum = _mm_add_ps(_mm_mul_ps(wet, own), _mm_mul_ps(crossed, other));
        _mm_storeu_ps(buffer + 2 * i, _mm_add_ps(sum, _mm_mul_ps(in, dry)));
    }
    mix_output_plain(buffer + 2 * i, l + i, r + i, frames - i, has_input, w1, w2, d);
}
#endif

inline void mono_input(const float* buffer, int frames, bool has_input, float gain, float* x) {
#if defined(__SSE2__)
    mono_input_sse2(buffer, frames, has_input, gain, x);
#else
    mono_input_plain(buffer, frames, has_input, gain, x);
#endif
}

inline void mix_output(float* buffer, const float* l, const float* r, int frames, bool has_input,
                       float w1, float w2, float d) {
#if defined(__SSE2__)
    mix_output_sse2(buffer, l, r, frames, has_input, w1, w2, d);
#else
    mix_output_plain(buffer, l, r, frames, has_input, w1, w2, d);
#endif
}

// The sixteen combs' damped feedback, frame by frame: for every comb c,
// writes[i][c] = damped_comb_write(store[c], damp1[c], damp2[c], feedback[c], reads[i][c], x[i]).
struct CombBank {
    float* store;  // the sixteen low-pass states, carried from piece to piece
    const float* damp1;
    const float* damp2;
    const float* feedback;
};

inline void comb_feedback_plain(const CombBank& b, const float* x, const Rows& reads,
                                Rows& writes, int frames) {
    float store[kCombs], damp1[kCombs], damp2[kCombs], feedback[kCombs];
    for (int c = 0; c < kCombs; ++c) {
        store[c] = b.store[c];
        damp1[c] = b.damp1[c];
        damp2[c] = b.damp2[c];
        feedback[c] = b.feedback[c];
    }
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < kCombs; ++c) {
            writes[i][c] =
                damped_comb_write(store[c], damp1[c], damp2[c], feedback[c], reads[i][c], x[i]);
        }
    }
    for (int c = 0; c < kCombs; ++c) b.store[c] = store[c];
}

#if defined(__SSE2__)
// Four combs per register, the low-pass states kept in registers across the piece: four
// named quads rather than an array, which the compiler would keep in memory, putting a
// store and a load on each state's chain.
inline void comb_feedback_sse2(const CombBank& b, const float* x, const Rows& reads,
                               Rows& writes, int frames) {
    static_assert(kCombs == 16);
    __m128 store0 = _mm_loadu_ps(b.store), store1 = _mm_loadu_ps(b.store + 4);
    __m128 store2 = _mm_loadu_ps(b.store + 8), store3 = _mm_loadu_ps(b.store + 12);
    const __m128 damp1_0 = _mm_loadu_ps(b.damp1), damp1_1 = _mm_loadu_ps(b.damp1 + 4);
    const __m128 damp1_2 = _mm_loadu_ps(b.damp1 + 8), damp1_3 = _mm_loadu_ps(b.damp1 + 12);
    const __m128 damp2_0 = _mm_loadu_ps(b.damp2), damp2_1 = _mm_loadu_ps(b.damp2 + 4);
    const __m128 damp2_2 = _mm_loadu_ps(b.damp2 + 8), damp2_3 = _mm_loadu_ps(b.damp2 + 12);
    const __m128 feedback0 = _mm_loadu_ps(b.feedback), feedback1 = _mm_loadu_ps(b.feedback + 4);
    const __m128 feedback2 = _mm_loadu_ps(b.feedback + 8);
    const __m128 feedback3 = _mm_loadu_ps(b.feedback + 12);
    // One quad: store = store·damp1 + out·damp2, written x + store·feedback.
    auto quad = [](__m128& store, __m128 damp1, __m128 damp2, __m128 feedback, __m128 xi,
                   const float* read, float* write) {
        const __m128 out = _mm_loadu_ps(read);
        store = _mm_add_ps(_mm_mul_ps(store, damp1), _mm_mul_ps(out, damp2));
        _mm_storeu_ps(write, _mm_add_ps(xi, _mm_mul_ps(store, feedback)));
    };
    for (int i = 0; i < frames; ++i) {
        const __m128 xi = _mm_set1_ps(x[i]);
        quad(store0, damp1_0, damp2_0, feedback0, xi, reads[i], writes[i]);
        quad(store1, damp1_1, damp2_1, feedback1, xi, reads[i] + 4, writes[i] + 4);
        quad(store2, damp1_2, damp2_2, feedback2, xi, reads[i] + 8, writes[i] + 8);
        quad(store3, damp1_3, damp2_3, feedback3, xi, reads[i] + 12, writes[i] + 12);
    }
    _mm_storeu_ps(b.store, store0);
    _mm_storeu_ps(b.store + 4, store1);
    _mm_storeu_ps(b.store + 8, store2);
    _mm_storeu_ps(b.store + 12, store3);
}
#endif

inline void comb_feedback(const CombBank& b, const float* x, const Rows& reads, Rows& writes,
                          int frames) {
#if defined(__SSE2__)
    comb_feedback_sse2(b, x, reads, writes, frames);
#else
    comb_feedback_plain(b, x, reads, writes, frames);
#endif
}

}  // namespace halvenmoor::sreverb_kernels
