#include "fungus_oscillators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "dsp/float_to_int.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_OSCILLATORS_AVX 1
#include <immintrin.h>
#endif

namespace halvenmoor {
namespace {

// Index of the highest set bit; 0 for 0.
int highest_bit(uint32_t x) {
    return x == 0 ? 0 : 31 - std::countl_zero(x);
}

// One oscillator read by mode: 0 at phase + offset; 1 the difference of the reads at phase
// and at phase + offset (a saw minus itself half a cycle later is a pulse); 2 their product
// in 16-bit units; any other mode the plain read at phase. Table indices are phase >> 21.
inline int32_t read_mode(const int16_t* t, uint32_t phase, uint32_t offset, int mode) {
    switch (mode) {
        case 0:
            return t[(phase + offset) >> 21];
        case 1:
            return t[phase >> 21] - t[(phase + offset) >> 21];
        case 2:
            return (t[phase >> 21] * t[(phase + offset) >> 21]) >> 15;
        default:
            return t[phase >> 21];
    }
}

}  // namespace

int FungusOscillators::osc1_level(uint32_t k) {
    const int b = highest_bit(k);
    return b <= 21 ? 0 : std::min(b - 21, 8);
}

int FungusOscillators::sub_level(uint32_t k) {
    const int b = highest_bit(k);
    if (b <= 22) return 0;
    return b == 31 ? 8 : std::min(b - 22, 7);
}

int FungusOscillators::osc2_level(uint32_t m) {
    return std::clamp(highest_bit(m) - 22, 0, 8);
}

namespace {

#if defined(__SSE2__)
// Two consecutive int32 values, widened to double.
inline __m128d load_ints(const int32_t* p) {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Two consecutive floats, widened to double.
inline __m128d load_floats(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// p[0..1] = float(p[0..1] + x), lane by lane.
inline void add_floats(float* p, __m128d x) {
    const __m128d before =
        _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p),
                     _mm_castps_si128(_mm_cvtpd_ps(_mm_add_pd(before, x))));
}
#endif

// The final scaling by gain x amplitude[k], when the setup asks for it, frame by frame.
inline void scale(const FungusOscillatorSetup& s, float* out, int n) {
    if (s.amplitude == nullptr) return;
    for (int k = 0; k < n; ++k) {
        const double a = s.gain * s.amplitude[k];
        out[2 * k] = static_cast<float>(out[2 * k] * a);
        out[2 * k + 1] = static_cast<float>(out[2 * k + 1] * a);
    }
}

using Copy = FungusOscillators::Copy;

Copy copy_setup(const FungusOscillatorSetup& s, std::size_t c) {
    Copy p;
    // Placement: the sub oscillator at F, oscillators 1 and 2 at F -/+ spread within
    // -1..1. F itself is not limited, so a copy beyond the edge pulls one side negative.
    const double f = static_cast<double>(s.pan_offset[c]) + s.pan;
    const double g = std::clamp(f - s.spread, -1.0, 1.0);
    const double h = std::clamp(f + s.spread, -1.0, 1.0);
    p.g_left = (1.0 - g) / 2.0;
    p.g_right = (1.0 + g) / 2.0;
    p.h_left = (1.0 - h) / 2.0;
    p.h_right = (1.0 + h) / 2.0;
    p.f_left = (1.0 - f) / 2.0;
    p.f_right = (1.0 + f) / 2.0;

    // Increments toward zero and modulo 2^32, whatever the size of the product; the sub
    // oscillator runs at half of oscillator 1's step read as signed.
    const double d = s.detune[c];
    p.k1 = trunc_wrap_u32(s.base_increment * s.pitch_factor1 * d);
    p.m2 = trunc_wrap_u32(s.osc2_ratio * s.pitch_factor2 * s.base_increment * d);
    p.k_sub = static_cast<uint32_t>(static_cast<int32_t>(p.k1) >> 1);

    constexpr int kStride = FungusOscillators::kLevelStride;
    p.t1 = s.osc1_table + kStride * FungusOscillators::osc1_level(p.k1);
    p.t2 = s.osc2_table + kStride * FungusOscillators::osc2_level(p.m2);
    p.ts = s.sub_table + kStride * FungusOscillators::sub_level(p.k1);
    return p;
}

// Whether the sub oscillator's term can change a copy's samples. With the sub level at 0 the
// term, sub sample x f x 0, is a zero of either sign (f is finite and far from overflow).
// Added to the rest of the frame, l, it gives l, except that +0 turns an l of -0 into +0;
// and the sums that the copies add into start at +0 and so are never -0 (an addition in
// round-to-nearest gives -0 only from two zeros that both are -0), so that adding -0 to one
// or adding +0 gives the same. The term is then left out.
bool sub_term_counts(const FungusOscillatorSetup& s, const Copy& p) {
    return s.sub_gain != 0.0 || !(std::fabs(p.f_left) < 0x1p1000) ||
           !(std::fabs(p.f_right) < 0x1p1000);
}

// Oscillator 1 after a step: with hard sync, a wrap of oscillator 1 restarts oscillator 2 at
// the fraction of its cycle that matches oscillator 1's overshoot (next < k1, so the quotient
// stays below m2).
inline void step_phases(const Copy& p, bool hard_sync, uint32_t& ph1, uint32_t& ph2,
                        uint32_t& phs) {
    phs += p.k_sub;
    ph2 += p.m2;
    if (hard_sync) {
        const uint32_t next = ph1 + p.k1;
        if (next < ph1) ph2 = static_cast<uint32_t>((static_cast<uint64_t>(next) * p.m2) / p.k1);
        ph1 = next;
    } else {
        ph1 += p.k1;
    }
}

// Adds one copy's frames into the planar sums `left` and `right`, by combine mode (modes
// above 2 act like 0), each sample formed exactly as the plain loop forms it. The plain form
// goes frame by frame; the SSE2 form runs two frames side by side in the two lanes of a
// register and the AVX form four (mix_copy_avx), which changes no rounding. The vector forms
// read the samples and sums up to the next multiple of their width (a frame past n is
// computed and dropped).
//
// kFirst: the copy is the chunk's first, and the sums, all 0, are not read (each frame is
// formed as 0 + its value, as an addition to a zeroed sum forms it). Without kSub the sub
// oscillator's term is left out, for copies where it is known to change nothing (see
// sub_term_counts).
template <int kCombine, bool kFirst, bool kSub>
void mix_copy_plain(const FungusOscillatorSetup& s, const Copy& p, const int32_t* v,
                    const int32_t* w, const int32_t* sub, float* left, float* right, int n) {
    const double g1 = s.osc1_gain, g2 = s.osc2_gain, a_sub = s.sub_gain;
    const double gl = p.g_left, gr = p.g_right, hl = p.h_left, hr = p.h_right;
    const double fl = p.f_left, fr = p.f_right;
    for (int k = 0; k < n; ++k) {
        const double xs = w[k] * g1;
        const double ys = v[k] * g2;
        double l, r;
        if constexpr (kCombine == 1) {
            l = xs * gl - ys * hl;
            r = xs * gr - ys * hr;
        } else if constexpr (kCombine == 2) {
            l = hl * gl * xs * ys / 8192.0;
            r = hr * gr * xs * ys / 8192.0;
        } else {
            l = xs * gl + ys * hl;
            r = xs * gr + ys * hr;
        }
        if constexpr (kSub) {
            const double sv = sub[k];
            l = sv * fl * a_sub + l;
            r = sv * fr * a_sub + r;
        }
        const double before_l = kFirst ? 0.0 : left[k];
        const double before_r = kFirst ? 0.0 : right[k];
        left[k] = static_cast<float>(before_l + l);
        right[k] = static_cast<float>(before_r + r);
    }
}

// The planar sums interleaved into `out` and scaled by gain x amplitude[k] when the setup
// asks for it, frame by frame from frame `from` on.
void interleave_plain(const FungusOscillatorSetup& s, const float* left, const float* right,
                      float* out, int from, int n) {
    for (int k = from; k < n; ++k) {
        if (s.amplitude == nullptr) {
            out[2 * k] = left[k];
            out[2 * k + 1] = right[k];
        } else {
            const double a = s.gain * s.amplitude[k];
            out[2 * k] = static_cast<float>(left[k] * a);
            out[2 * k + 1] = static_cast<float>(right[k] * a);
        }
    }
}

#if defined(__SSE2__)
// p[0..1] = float(0 + x), lane by lane: add_floats on sums known to be 0.
inline void set_floats(float* p, __m128d x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p),
                     _mm_castps_si128(_mm_cvtpd_ps(_mm_add_pd(_mm_setzero_pd(), x))));
}

template <int kCombine, bool kFirst, bool kSub>
void mix_copy_sse2(const FungusOscillatorSetup& s, const Copy& p, const int32_t* v,
                   const int32_t* w, const int32_t* sub, float* left, float* right, int n) {
    const __m128d g1 = _mm_set1_pd(s.osc1_gain), g2 = _mm_set1_pd(s.osc2_gain);
    const __m128d a_sub = _mm_set1_pd(s.sub_gain);
    const __m128d gl = _mm_set1_pd(p.g_left), gr = _mm_set1_pd(p.g_right);
    const __m128d hl = _mm_set1_pd(p.h_left), hr = _mm_set1_pd(p.h_right);
    const __m128d fl = _mm_set1_pd(p.f_left), fr = _mm_set1_pd(p.f_right);
    // Mode 2's constant factors, each the product the plain loop forms first.
    const __m128d hgl = _mm_set1_pd(p.h_left * p.g_left);
    const __m128d hgr = _mm_set1_pd(p.h_right * p.g_right);
    const __m128d scale = _mm_set1_pd(8192.0);
    for (int k = 0; k < n; k += 2) {
        const __m128d xs = _mm_mul_pd(load_ints(w + k), g1);
        const __m128d ys = _mm_mul_pd(load_ints(v + k), g2);
        __m128d l, r;
        if constexpr (kCombine == 1) {
            l = _mm_sub_pd(_mm_mul_pd(xs, gl), _mm_mul_pd(ys, hl));
            r = _mm_sub_pd(_mm_mul_pd(xs, gr), _mm_mul_pd(ys, hr));
        } else if constexpr (kCombine == 2) {
            l = _mm_div_pd(_mm_mul_pd(_mm_mul_pd(hgl, xs), ys), scale);
            r = _mm_div_pd(_mm_mul_pd(_mm_mul_pd(hgr, xs), ys), scale);
        } else {
            l = _mm_add_pd(_mm_mul_pd(xs, gl), _mm_mul_pd(ys, hl));
            r = _mm_add_pd(_mm_mul_pd(xs, gr), _mm_mul_pd(ys, hr));
        }
        if constexpr (kSub) {
            const __m128d sv = load_ints(sub + k);
            l = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(sv, fl), a_sub), l);
            r = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(sv, fr), a_sub), r);
        }
        if constexpr (kFirst) {
            set_floats(left + k, l);
            set_floats(right + k, r);
        } else {
            add_floats(left + k, l);
            add_floats(right + k, r);
        }
    }
}

// interleave_plain two frames at a time: lane j of each register is frame k + j.
void interleave_sse2(const FungusOscillatorSetup& s, const float* left, const float* right,
                     float* out, int n) {
    if (s.amplitude == nullptr) {
        interleave_plain(s, left, right, out, 0, n);
        return;
    }
    const __m128d gain = _mm_set1_pd(s.gain);
    int k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m128d a = _mm_mul_pd(gain, load_floats(s.amplitude + k));
        const __m128 l = _mm_cvtpd_ps(_mm_mul_pd(load_floats(left + k), a));
        const __m128 r = _mm_cvtpd_ps(_mm_mul_pd(load_floats(right + k), a));
        _mm_storeu_ps(out + 2 * k, _mm_unpacklo_ps(l, r));
    }
    interleave_plain(s, left, right, out, k, n);
}
#endif

#if defined(HALVENMOOR_OSCILLATORS_AVX)
// Four consecutive int32 values, widened to double.
__attribute__((target("avx"))) inline __m256d load_ints4(const int32_t* p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Four consecutive floats, widened to double.
__attribute__((target("avx"))) inline __m256d load_floats4(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

// p[0..3] = float(p[0..3] + x), lane by lane.
__attribute__((target("avx"))) inline void add_floats4(float* p, __m256d x) {
    _mm_storeu_ps(p, _mm256_cvtpd_ps(_mm256_add_pd(load_floats4(p), x)));
}

// p[0..3] = float(0 + x), lane by lane: add_floats4 on sums known to be 0.
__attribute__((target("avx"))) inline void set_floats4(float* p, __m256d x) {
    _mm_storeu_ps(p, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_setzero_pd(), x)));
}

// mix_copy_plain four frames at a time: lane j of each register is frame k + j, and every lane
// does the plain loop's operations in its order (no fused multiply-adds), so the samples are
// the same. `left` and `right` are planar and hold a multiple of four frames (frames past n
// are computed and dropped).
template <int kCombine, bool kFirst, bool kSub>
__attribute__((target("avx"))) void mix_copy_avx(const FungusOscillatorSetup& s, const Copy& p,
                                                 const int32_t* v, const int32_t* w,
                                                 const int32_t* sub, float* left, float* right,
                                                 int n) {
    const __m256d g1 = _mm256_set1_pd(s.osc1_gain), g2 = _mm256_set1_pd(s.osc2_gain);
    const __m256d a_sub = _mm256_set1_pd(s.sub_gain);
    const __m256d gl = _mm256_set1_pd(p.g_left), gr = _mm256_set1_pd(p.g_right);
    const __m256d hl = _mm256_set1_pd(p.h_left), hr = _mm256_set1_pd(p.h_right);
    const __m256d fl = _mm256_set1_pd(p.f_left), fr = _mm256_set1_pd(p.f_right);
    const __m256d hgl = _mm256_set1_pd(p.h_left * p.g_left);
    const __m256d hgr = _mm256_set1_pd(p.h_right * p.g_right);
    const __m256d scale = _mm256_set1_pd(8192.0);
    for (int k = 0; k < n; k += 4) {
        const __m256d xs = _mm256_mul_pd(load_ints4(w + k), g1);
        const __m256d ys = _mm256_mul_pd(load_ints4(v + k), g2);
        __m256d l, r;
        if constexpr (kCombine == 1) {
            l = _mm256_sub_pd(_mm256_mul_pd(xs, gl), _mm256_mul_pd(ys, hl));
            r = _mm256_sub_pd(_mm256_mul_pd(xs, gr), _mm256_mul_pd(ys, hr));
        } else if constexpr (kCombine == 2) {
            l = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(hgl, xs), ys), scale);
            r = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(hgr, xs), ys), scale);
        } else {
            l = _mm256_add_pd(_mm256_mul_pd(xs, gl), _mm256_mul_pd(ys, hl));
            r = _mm256_add_pd(_mm256_mul_pd(xs, gr), _mm256_mul_pd(ys, hr));
        }
        if constexpr (kSub) {
            const __m256d sv = load_ints4(sub + k);
            l = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(sv, fl), a_sub), l);
            r = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(sv, fr), a_sub), r);
        }
        if constexpr (kFirst) {
            set_floats4(left + k, l);
            set_floats4(right + k, r);
        } else {
            add_floats4(left + k, l);
            add_floats4(right + k, r);
        }
    }
}

// The planar sums interleaved into `out` and scaled by gain x amplitude[k] (when the setup
// asks for it), four frames at a time, as the two-lane form does it.
__attribute__((target("avx"))) void interleave_avx(const FungusOscillatorSetup& s,
                                                   const float* left, const float* right,
                                                   float* out, int n) {
    int k = 0;
    if (s.amplitude == nullptr) {
        for (; k + 4 <= n; k += 4) {
            const __m128 l = _mm_loadu_ps(left + k), r = _mm_loadu_ps(right + k);
            _mm_storeu_ps(out + 2 * k, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(out + 2 * k + 4, _mm_unpackhi_ps(l, r));
        }
        // The tails stay in this function: a call from here into code built without AVX
        // would run it with the upper register halves still in use, which slows it down.
        for (; k < n; ++k) {
            out[2 * k] = left[k];
            out[2 * k + 1] = right[k];
        }
        return;
    }
    const __m256d gain = _mm256_set1_pd(s.gain);
    for (; k + 4 <= n; k += 4) {
        const __m256d a = _mm256_mul_pd(gain, load_floats4(s.amplitude + k));
        const __m128 l = _mm256_cvtpd_ps(_mm256_mul_pd(load_floats4(left + k), a));
        const __m128 r = _mm256_cvtpd_ps(_mm256_mul_pd(load_floats4(right + k), a));
        _mm_storeu_ps(out + 2 * k, _mm_unpacklo_ps(l, r));
        _mm_storeu_ps(out + 2 * k + 4, _mm_unpackhi_ps(l, r));
    }
    for (; k < n; ++k) {
        const double a = s.gain * s.amplitude[k];
        out[2 * k] = static_cast<float>(left[k] * a);
        out[2 * k + 1] = static_cast<float>(right[k] * a);
    }
}
#endif

// One oscillator read with its mode fixed at compile time (3 stands for every mode above
// 2), so the per-frame loop carries no branch on it.
template <int kMode>
inline int32_t read_fixed(const int16_t* t, uint32_t phase, uint32_t offset) {
    if constexpr (kMode == 0) {
        return t[(phase + offset) >> 21];
    } else if constexpr (kMode == 1) {
        return t[phase >> 21] - t[(phase + offset) >> 21];
    } else if constexpr (kMode == 2) {
        return (t[phase >> 21] * t[(phase + offset) >> 21]) >> 15;
    } else {
        return t[phase >> 21];
    }
}

// One copy's oscillator samples for a chunk: oscillator 2 (v), oscillator 1 (w) and the sub
// oscillator, frame by frame. In one object, so that the frame loop that fills them needs
// one address register for all three.
struct CopySamples {
    std::array<int32_t, FungusOscillators::kMaxChunk> v, w, sub;
};

// The oscillator samples of one copy in frame order, for copies without noise: phases,
// phase modulation and sync are sequential. The phases, steps and tables are held in locals
// so that the stores to the sample arrays (which could alias them) leave them in registers.
// Without kSub the sub oscillator is not read, only its phase stepped.
template <int kMode1, int kMode2, bool kSync, bool kSub>
void read_copy(const FungusOscillatorSetup& s, const Copy& p, uint32_t& ph1_ref, uint32_t& ph2_ref,
               uint32_t& phs_ref, CopySamples& out, int n) {
    int32_t* const v = out.v.data();
    int32_t* const w = out.w.data();
    int32_t* const sub = out.sub.data();
    const uint32_t depth = static_cast<uint32_t>(s.pm_depth);
    const uint32_t off1 = s.osc1_offset, off2 = s.osc2_offset;
    const Copy q = p;
    uint32_t ph1 = ph1_ref, ph2 = ph2_ref, phs = phs_ref;
    if constexpr (kMode1 == 0 && kMode2 == 0 && !kSync) {
        // Both oscillators read only at phase + offset (the usual sound): the loop steps the
        // phases with their offsets added, which saves two additions a frame (modulo 2^32,
        // (phase + offset) - V x D is phase - V x D + offset).
        uint32_t p1 = ph1 + off1, p2 = ph2 + off2;
        if (depth == 0) {
            // Without phase modulation oscillator 1's read does not wait for oscillator 2's.
            for (int k = 0; k < n; ++k) {
                v[k] = q.t2[p2 >> 21];
                w[k] = q.t1[p1 >> 21];
                if constexpr (kSub) {
                    sub[k] = q.ts[phs >> 21];
                    phs += q.k_sub;
                }
                p2 += q.m2;
                p1 += q.k1;
            }
        } else {
            for (int k = 0; k < n; ++k) {
                const int32_t vk = q.t2[p2 >> 21];
                v[k] = vk;
                w[k] = q.t1[(p1 - static_cast<uint32_t>(vk) * depth) >> 21];
                if constexpr (kSub) {
                    sub[k] = q.ts[phs >> 21];
                    phs += q.k_sub;
                }
                p2 += q.m2;
                p1 += q.k1;
            }
        }
        // n steps at once, modulo 2^32 as n single ones.
        if constexpr (!kSub) phs += q.k_sub * static_cast<uint32_t>(n);
        ph1_ref = p1 - off1;
        ph2_ref = p2 - off2;
        phs_ref = phs;
        return;
    }
    for (int k = 0; k < n; ++k) {
        const int32_t vk = read_fixed<kMode2>(q.t2, ph2, off2);
        v[k] = vk;
        w[k] = read_fixed<kMode1>(q.t1, ph1 - static_cast<uint32_t>(vk) * depth, off1);
        if constexpr (kSub) sub[k] = q.ts[phs >> 21];
        step_phases(q, kSync, ph1, ph2, phs);
    }
    ph1_ref = ph1;
    ph2_ref = ph2;
    phs_ref = phs;
}

// The same with noise on either oscillator: each frame draws oscillator 2's value first.
void read_copy_noise(const FungusOscillatorSetup& s, const Copy& p, uint32_t& ph1, uint32_t& ph2,
                     uint32_t& phs, CopySamples& out, int n, NoiseGenerator& noise) {
    int32_t* const v = out.v.data();
    int32_t* const w = out.w.data();
    int32_t* const sub = out.sub.data();
    const uint32_t depth = static_cast<uint32_t>(s.pm_depth);
    for (int k = 0; k < n; ++k) {
        const int32_t vk =
            s.osc2_noise ? noise.next() : read_mode(p.t2, ph2, s.osc2_offset, s.osc2_mode);
        v[k] = vk;
        w[k] = s.osc1_noise ? noise.next()
                            : read_mode(p.t1, ph1 - static_cast<uint32_t>(vk) * depth,
                                        s.osc1_offset, s.osc1_mode);
        sub[k] = p.ts[phs >> 21];
        step_phases(p, s.hard_sync, ph1, ph2, phs);
    }
}

using ReadCopy = void (*)(const FungusOscillatorSetup&, const Copy&, uint32_t&, uint32_t&,
                          uint32_t&, CopySamples&, int);

template <int kMode1, bool kSync, bool kSub, int... kMode2>
constexpr std::array<ReadCopy, 4> read_row(std::integer_sequence<int, kMode2...>) {
    return {&read_copy<kMode1, kMode2, kSync, kSub>...};
}

template <bool kSync, bool kSub>
constexpr std::array<std::array<ReadCopy, 4>, 4> read_table() {
    return {read_row<0, kSync, kSub>(std::make_integer_sequence<int, 4>{}),
            read_row<1, kSync, kSub>(std::make_integer_sequence<int, 4>{}),
            read_row<2, kSync, kSub>(std::make_integer_sequence<int, 4>{}),
            read_row<3, kSync, kSub>(std::make_integer_sequence<int, 4>{})};
}

using ReadTable = std::array<std::array<std::array<ReadCopy, 4>, 4>, 2>;

// read_copy for every pair of modes, indexed [sub read][hard sync][osc1 mode][osc2 mode]
// with 3 for modes above 2.
constexpr std::array<ReadTable, 2> kReadCopy = {
    ReadTable{read_table<false, false>(), read_table<true, false>()},
    ReadTable{read_table<false, true>(), read_table<true, true>()}};

std::size_t mode_index(int mode) {
    return mode >= 0 && mode <= 2 ? mode : 3;
}

}  // namespace

namespace {

// The forms of the mix, by the number of frames side by side.
enum class MixWidth { plain = 1, two_lanes = 2, four_lanes = 4 };

// Adds the copy's frames into the planar sums with the mix of the given width.
template <MixWidth kWidth, int kCombine, bool kFirst, bool kSub>
void mix_copy(const FungusOscillatorSetup& s, const Copy& p, const int32_t* v, const int32_t* w,
              const int32_t* sub, float* left, float* right, int n) {
    if constexpr (kWidth == MixWidth::plain) {
        mix_copy_plain<kCombine, kFirst, kSub>(s, p, v, w, sub, left, right, n);
    }
#if defined(__SSE2__)
    if constexpr (kWidth == MixWidth::two_lanes) {
        mix_copy_sse2<kCombine, kFirst, kSub>(s, p, v, w, sub, left, right, n);
    }
#endif
#if defined(HALVENMOOR_OSCILLATORS_AVX)
    if constexpr (kWidth == MixWidth::four_lanes) {
        mix_copy_avx<kCombine, kFirst, kSub>(s, p, v, w, sub, left, right, n);
    }
#endif
}

template <MixWidth kWidth, bool kFirst, bool kSub>
void mix_by_mode(const FungusOscillatorSetup& s, const Copy& p, const int32_t* v,
                 const int32_t* w, const int32_t* sub, float* left, float* right, int n) {
    switch (s.combine_mode) {
        case 1:
            mix_copy<kWidth, 1, kFirst, kSub>(s, p, v, w, sub, left, right, n);
            break;
        case 2:
            mix_copy<kWidth, 2, kFirst, kSub>(s, p, v, w, sub, left, right, n);
            break;
        default:
            mix_copy<kWidth, 0, kFirst, kSub>(s, p, v, w, sub, left, right, n);
            break;
    }
}

// first: the copy is the chunk's first (the sums are not read); with_sub: the sub term is
// formed.
template <MixWidth kWidth>
void mix_into(const FungusOscillatorSetup& s, const Copy& p, bool first, bool with_sub,
              const int32_t* v, const int32_t* w, const int32_t* sub, float* left, float* right,
              int n) {
    if (first) {
        if (with_sub) {
            mix_by_mode<kWidth, true, true>(s, p, v, w, sub, left, right, n);
        } else {
            mix_by_mode<kWidth, true, false>(s, p, v, w, sub, left, right, n);
        }
    } else if (with_sub) {
        mix_by_mode<kWidth, false, true>(s, p, v, w, sub, left, right, n);
    } else {
        mix_by_mode<kWidth, false, false>(s, p, v, w, sub, left, right, n);
    }
}

template <MixWidth kWidth>
void interleave(const FungusOscillatorSetup& s, const float* left, const float* right,
                float* out, int n) {
    if constexpr (kWidth == MixWidth::plain) interleave_plain(s, left, right, out, 0, n);
#if defined(__SSE2__)
    if constexpr (kWidth == MixWidth::two_lanes) interleave_sse2(s, left, right, out, n);
#endif
#if defined(HALVENMOOR_OSCILLATORS_AVX)
    if constexpr (kWidth == MixWidth::four_lanes) interleave_avx(s, left, right, out, n);
#endif
}

// The copies' Copy values in o.cached for this setup: kept when the inputs they are formed
// from are the same bits as when they were formed (see render_split), else formed anew.
void update_copies(FungusOscillators& o, const FungusOscillatorSetup& s, int copies) {
    FungusOscillators::CopyInputs& k = o.cached_inputs;
    auto same = [](auto a, auto b) {
        if constexpr (sizeof a == 8) {
            return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
        } else {
            return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
        }
    };
    bool kept = o.cached_copies == copies && same(k.pan, s.pan) && same(k.spread, s.spread) &&
                same(k.base_increment, s.base_increment) &&
                same(k.pitch_factor1, s.pitch_factor1) &&
                same(k.pitch_factor2, s.pitch_factor2) && same(k.osc2_ratio, s.osc2_ratio) &&
                k.osc1_table == s.osc1_table && k.osc2_table == s.osc2_table &&
                k.sub_table == s.sub_table;
    for (int j = 0; kept && j < copies; ++j) {
        const auto c = static_cast<std::size_t>(j);
        kept = same(k.detune[c], s.detune[j]) && same(k.pan_offset[c], s.pan_offset[j]);
    }
    if (kept) return;
    for (int j = 0; j < copies; ++j) {
        const auto c = static_cast<std::size_t>(j);
        o.cached[c] = copy_setup(s, c);
        k.detune[c] = s.detune[j];
        k.pan_offset[c] = s.pan_offset[j];
    }
    k.pan = s.pan;
    k.spread = s.spread;
    k.base_increment = s.base_increment;
    k.pitch_factor1 = s.pitch_factor1;
    k.pitch_factor2 = s.pitch_factor2;
    k.osc2_ratio = s.osc2_ratio;
    k.osc1_table = s.osc1_table;
    k.osc2_table = s.osc2_table;
    k.sub_table = s.sub_table;
    o.cached_copies = copies;
}

// render with the mix of the given width.
template <MixWidth kWidth>
void render_split(FungusOscillators& o, const FungusOscillatorSetup& s, float* out, int n,
                  NoiseGenerator& noise) {
    constexpr int kMaxChunk = FungusOscillators::kMaxChunk;
    const int copies = std::clamp(s.copies, 0, FungusOscillators::kMaxCopies);
    // Per copy, first the oscillator samples in frame order (the phases, phase modulation,
    // sync and noise draws are sequential), then the arithmetic that places them, frame by
    // frame independent of one another, into planar sums. The samples past n up to the mix's
    // width (read when n is not a multiple of it) are zero.
    constexpr int kLanes = static_cast<int>(kWidth);
    const int padded = (n + kLanes - 1) / kLanes * kLanes;
    CopySamples samples;
    for (int k = n; k < padded; ++k) samples.v[k] = samples.w[k] = samples.sub[k] = 0;
    // The first copy writes the sums (as an addition to zeroed ones would).
    alignas(32) std::array<float, kMaxChunk> left, right;
    if (copies == 0) {
        left.fill(0.0f);
        right.fill(0.0f);
    }
    const bool any_noise = s.osc1_noise || s.osc2_noise;
    const std::size_t sync = s.hard_sync ? 1 : 0;
    const std::size_t mode1 = mode_index(s.osc1_mode), mode2 = mode_index(s.osc2_mode);
    // The copies' Copy values depend on the setup's inputs alone: when those are the bits
    // they were last chunk, the values formed then serve again. A single copy's value is
    // formed in less time than the comparison takes.
    const Copy* setups = o.cached.data();
    Copy single;
    if (copies == 1) {
        single = copy_setup(s, 0);
        setups = &single;
    } else {
        update_copies(o, s, copies);
    }
    for (int j = 0; j < copies; ++j) {
        const auto c = static_cast<std::size_t>(j);
        const Copy& p = setups[c];
        const bool with_sub = sub_term_counts(s, p);
        uint32_t ph1 = o.osc1[c], ph2 = o.osc2[c], phs = o.sub[c];
        if (any_noise) {
            read_copy_noise(s, p, ph1, ph2, phs, samples, n, noise);
        } else {
            kReadCopy[with_sub ? 1 : 0][sync][mode1][mode2](s, p, ph1, ph2, phs, samples, n);
        }
        o.osc1[c] = ph1;
        o.osc2[c] = ph2;
        o.sub[c] = phs;
        mix_into<kWidth>(s, p, j == 0, with_sub, samples.v.data(), samples.w.data(),
                         samples.sub.data(), left.data(), right.data(), n);
    }
    interleave<kWidth>(s, left.data(), right.data(), out, n);
}

}  // namespace

bool FungusOscillators::avx_available() {
#if defined(HALVENMOOR_OSCILLATORS_AVX)
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

void FungusOscillators::render(const FungusOscillatorSetup& s, float* out, int n,
                               NoiseGenerator& noise) {
#if defined(HALVENMOOR_OSCILLATORS_AVX)
    static const bool avx = avx_available();
    if (avx) {
        render_split<MixWidth::four_lanes>(*this, s, out, n, noise);
    } else {
        render_split<MixWidth::two_lanes>(*this, s, out, n, noise);
    }
#elif defined(__SSE2__)
    render_split<MixWidth::two_lanes>(*this, s, out, n, noise);
#else
    render_split_plain(s, out, n, noise);
#endif
}

void FungusOscillators::render_split_plain(const FungusOscillatorSetup& s, float* out, int n,
                                           NoiseGenerator& noise) {
    render_split<MixWidth::plain>(*this, s, out, n, noise);
}

void FungusOscillators::render_two_lanes(const FungusOscillatorSetup& s, float* out, int n,
                                         NoiseGenerator& noise) {
#if defined(__SSE2__)
    render_split<MixWidth::two_lanes>(*this, s, out, n, noise);
#else
    render_split_plain(s, out, n, noise);
#endif
}

void FungusOscillators::render_avx(const FungusOscillatorSetup& s, float* out, int n,
                                   NoiseGenerator& noise) {
#if defined(HALVENMOOR_OSCILLATORS_AVX)
    render_split<MixWidth::four_lanes>(*this, s, out, n, noise);
#else
    render_two_lanes(s, out, n, noise);
#endif
}

void FungusOscillators::render_plain(const FungusOscillatorSetup& s, float* out, int n,
                                     NoiseGenerator& noise) {
    std::fill(out, out + 2 * n, 0.0f);
    const int copies = std::clamp(s.copies, 0, kMaxCopies);
    const uint32_t depth = static_cast<uint32_t>(s.pm_depth);
    for (int j = 0; j < copies; ++j) {
        const auto c = static_cast<std::size_t>(j);
        const Copy p = copy_setup(s, c);
        uint32_t ph1 = osc1[c], ph2 = osc2[c], phs = sub[c];
        for (int k = 0; k < n; ++k) {
            const int32_t v =
                s.osc2_noise ? noise.next() : read_mode(p.t2, ph2, s.osc2_offset, s.osc2_mode);
            int32_t w;
            if (s.osc1_noise) {
                w = noise.next();
            } else {
                const uint32_t x = ph1 - static_cast<uint32_t>(v) * depth;
                w = read_mode(p.t1, x, s.osc1_offset, s.osc1_mode);
            }
            const double xs = w * s.osc1_gain;
            const double ys = v * s.osc2_gain;
            double left, right;
            if (s.combine_mode == 1) {
                left = xs * p.g_left - ys * p.h_left;
                right = xs * p.g_right - ys * p.h_right;
            } else if (s.combine_mode == 2) {
                left = p.h_left * p.g_left * xs * ys / 8192.0;
                right = p.h_right * p.g_right * xs * ys / 8192.0;
            } else {
                left = xs * p.g_left + ys * p.h_left;
                right = xs * p.g_right + ys * p.h_right;
            }
            const double sv = p.ts[phs >> 21];
            out[2 * k] = static_cast<float>(out[2 * k] + (sv * p.f_left * s.sub_gain + left));
            out[2 * k + 1] =
                static_cast<float>(out[2 * k + 1] + (sv * p.f_right * s.sub_gain + right));
            step_phases(p, s.hard_sync, ph1, ph2, phs);
        }
        osc1[c] = ph1;
        osc2[c] = ph2;
        sub[c] = phs;
    }
    scale(s, out, n);
}

}  // namespace halvenmoor
