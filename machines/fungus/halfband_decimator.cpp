#include "halfband_decimator.h"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_HALFBAND_AVX 1
#include <immintrin.h>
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
    static const bool avx = avx_available();
    if (avx) {
        run_stereo_avx(left, right, in, out, frames);
    } else {
        run_stereo_two_lanes(left, right, in, out, frames);
    }
}

void HalfbandDecimator::run_stereo_two_lanes(HalfbandDecimator& left, HalfbandDecimator& right,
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

#if defined(HALVENMOOR_HALFBAND_AVX)
namespace {

// Rounds all four lanes to single precision, as storing a float does.
__attribute__((target("avx"))) inline __m256d to_float4(__m256d x) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(x));
}

// One allpass section on both of its sample streams for both channels. A section called on
// x0 then x1 of every frame computes y[n] = c x[n] + x[n-2] - c y[n-2]: the even samples
// (x0) and the odd ones (x1) never meet. Before a frame, s0 holds the even stream's state
// and s1 the odd one's (the odd call of the previous frame wrote s1, after moving the even
// call's value to s0). Lanes: left even, right even, left odd, right odd; each lane computes
// y = c x + s; s = x - c y, rounded as Section::run rounds.
struct QuadSection {
    __m256d s;
    __attribute__((target("avx"))) __m256d run(__m256d c, __m256d x) {
        const __m256d y = to_float4(_mm256_add_pd(_mm256_mul_pd(c, x), s));
        s = to_float4(_mm256_sub_pd(x, _mm256_mul_pd(c, y)));
        return y;
    }
};

__attribute__((target("avx"))) QuadSection load4(const HalfbandDecimator::Section& l,
                                                 const HalfbandDecimator::Section& r) {
    return {_mm256_set_pd(r.s1, l.s1, r.s0, l.s0)};
}

__attribute__((target("avx"))) void store4(const QuadSection& q, HalfbandDecimator::Section& l,
                                           HalfbandDecimator::Section& r) {
    double s[4];
    _mm256_storeu_pd(s, q.s);
    // Exact: every lane holds a single-precision value.
    l = {static_cast<float>(s[0]), static_cast<float>(s[2])};
    r = {static_cast<float>(s[1]), static_cast<float>(s[3])};
}

// run_stereo_avx's loop state for both channels, one output frame per step.
struct QuadState {
    QuadSection a0, a1, b0, b1;
    __m128d previous;

    __attribute__((target("avx"))) static QuadState load(const HalfbandDecimator& l,
                                                         const HalfbandDecimator& r) {
        return {load4(l.a0, r.a0), load4(l.a1, r.a1), load4(l.b0, r.b0), load4(l.b1, r.b1),
                _mm_set_pd(r.previous_b, l.previous_b)};
    }

    __attribute__((target("avx"))) void store(HalfbandDecimator& l, HalfbandDecimator& r) const {
        store4(a0, l.a0, r.a0);
        store4(a1, l.a1, r.a1);
        store4(b0, l.b0, r.b0);
        store4(b1, l.b1, r.b1);
        double p[2];
        _mm_storeu_pd(p, previous);
        l.previous_b = static_cast<float>(p[0]);
        r.previous_b = static_cast<float>(p[1]);
    }

    // Output frame j from input frames 2j and 2j + 1, as run_stereo_avx's loop body.
    __attribute__((target("avx"))) void step(const float* in, float* out, int j) {
        const __m256d ca0 = _mm256_set1_pd(HalfbandDecimator::kA0);
        const __m256d ca1 = _mm256_set1_pd(HalfbandDecimator::kA1);
        const __m256d cb0 = _mm256_set1_pd(HalfbandDecimator::kB0);
        const __m256d cb1 = _mm256_set1_pd(HalfbandDecimator::kB1);
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(in + 4 * j));
        const __m256d a = a1.run(ca1, a0.run(ca0, x));
        const __m256d b = b1.run(cb1, b0.run(cb0, x));
        const __m128d half = _mm_set1_pd(0.5);
        const __m128 y =
            _mm_cvtpd_ps(_mm_mul_pd(half, _mm_add_pd(_mm256_castpd256_pd128(a), previous)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * j), _mm_castps_si128(y));
        previous = _mm256_extractf128_pd(b, 1);
    }
};

// The jobs stepped frame by frame over n frames with steppers of type S, as
// TableFilter::run_together steps them (frame by frame, jobs in list order), and m output
// frames decimated, one after every two filter frames. Returns whether every stepper
// stayed exact.
template <class S, std::size_t... I>
__attribute__((target("avx"))) bool step_with_halfband(const TableFilter::Job* jobs, int n,
                                                       QuadState& h, const float* in, float* out,
                                                       int m, std::index_sequence<I...>) {
    std::array<S, sizeof...(I)> s = {S(*jobs[I].filter, jobs[I].cutoff, jobs[I].resonance)...};
    const int both = std::min(n / 2, m);
    int j = 0;
    for (; j < both; ++j) {
        (s[I].step(jobs[I].buffer + 4 * j), ...);
        (s[I].step(jobs[I].buffer + 4 * j + 2), ...);
        h.step(in, out, j);
    }
    for (int k = 2 * both; k < n; ++k) (s[I].step(jobs[I].buffer + 2 * k), ...);
    for (; j < m; ++j) h.step(in, out, j);
    (s[I].store(), ...);
    return (s[I].exact() && ...);
}

}  // namespace

bool HalfbandDecimator::avx_available() {
    return __builtin_cpu_supports("avx");
}

__attribute__((target("avx"))) static void run_with_filters_avx(
    HalfbandDecimator& left, HalfbandDecimator& right, const float* in, float* out, int frames,
    std::span<const TableFilter::Job> jobs, int filter_frames) {
    QuadState h = QuadState::load(left, right);
    const TableFilter::Job* j = jobs.data();
    using Stepper = TableFilter::Stepper;
    switch (jobs.size()) {
        case 1:
            // A lone filter here runs with the plain rounding too: beside the decimator, the
            // quick rounding's checks cost more than its shorter chain saves.
            step_with_halfband<Stepper>(j, filter_frames, h, in, out, frames,
                                        std::make_index_sequence<1>{});
            break;
        case 2:
            step_with_halfband<Stepper>(j, filter_frames, h, in, out, frames,
                                        std::make_index_sequence<2>{});
            break;
        case 3:
            step_with_halfband<Stepper>(j, filter_frames, h, in, out, frames,
                                        std::make_index_sequence<3>{});
            break;
        case 4:
            step_with_halfband<Stepper>(j, filter_frames, h, in, out, frames,
                                        std::make_index_sequence<4>{});
            break;
        case 5:
            step_with_halfband<Stepper>(j, filter_frames, h, in, out, frames,
                                        std::make_index_sequence<5>{});
            break;
        default:
            step_with_halfband<Stepper>(j, filter_frames, h, in, out, frames,
                                        std::make_index_sequence<6>{});
            break;
    }
    h.store(left, right);
}

void HalfbandDecimator::run_stereo_with_filters(HalfbandDecimator& left, HalfbandDecimator& right,
                                                const float* in, float* out, int frames,
                                                std::span<const TableFilter::Job> jobs,
                                                int filter_frames) {
    static const bool avx = avx_available();
    if (avx && !jobs.empty() && jobs.size() <= TableFilter::kMaxJobs &&
        filter_frames <= kMaxFilterFrames) {
        run_with_filters_avx(left, right, in, out, frames, jobs, filter_frames);
        return;
    }
    TableFilter::run_together(jobs, filter_frames);
    run_stereo(left, right, in, out, frames);
}

__attribute__((target("avx"))) void HalfbandDecimator::run_stereo_avx(HalfbandDecimator& left,
                                                                      HalfbandDecimator& right,
                                                                      const float* in, float* out,
                                                                      int frames) {
    const __m256d ca0 = _mm256_set1_pd(kA0), ca1 = _mm256_set1_pd(kA1);
    const __m256d cb0 = _mm256_set1_pd(kB0), cb1 = _mm256_set1_pd(kB1);
    const __m128d half = _mm_set1_pd(0.5);
    QuadSection a0 = load4(left.a0, right.a0), a1 = load4(left.a1, right.a1);
    QuadSection b0 = load4(left.b0, right.b0), b1 = load4(left.b1, right.b1);
    __m128d previous = _mm_set_pd(right.previous_b, left.previous_b);
    for (int j = 0; j < frames; ++j) {
        // x0 left, x0 right, x1 left, x1 right.
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(in + 4 * j));
        const __m256d a = a1.run(ca1, a0.run(ca0, x));
        const __m256d b = b1.run(cb1, b0.run(cb0, x));
        // 0.5 (A(x0) + B(x1) of the previous frame).
        const __m128 y =
            _mm_cvtpd_ps(_mm_mul_pd(half, _mm_add_pd(_mm256_castpd256_pd128(a), previous)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * j), _mm_castps_si128(y));
        previous = _mm256_extractf128_pd(b, 1);
    }
    store4(a0, left.a0, right.a0);
    store4(a1, left.a1, right.a1);
    store4(b0, left.b0, right.b0);
    store4(b1, left.b1, right.b1);
    double p[2];
    _mm_storeu_pd(p, previous);
    left.previous_b = static_cast<float>(p[0]);
    right.previous_b = static_cast<float>(p[1]);
}
#else
bool HalfbandDecimator::avx_available() {
    return false;
}

void HalfbandDecimator::run_stereo_avx(HalfbandDecimator& left, HalfbandDecimator& right,
                                       const float* in, float* out, int frames) {
    run_stereo_two_lanes(left, right, in, out, frames);
}
#endif

#if !defined(HALVENMOOR_HALFBAND_AVX)
void HalfbandDecimator::run_stereo_with_filters(HalfbandDecimator& left, HalfbandDecimator& right,
                                                const float* in, float* out, int frames,
                                                std::span<const TableFilter::Job> jobs,
                                                int filter_frames) {
    TableFilter::run_together(jobs, filter_frames);
    run_stereo(left, right, in, out, frames);
}
#endif

}  // namespace halvenmoor
