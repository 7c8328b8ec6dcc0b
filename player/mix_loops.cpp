#include "player/mix_loops.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(HALVENMOOR_MIX_AVX)
#include <immintrin.h>
#endif

namespace halvenmoor {
namespace {

// The mix of the master's inputs is scaled by this factor on its way to 16-bit samples.
constexpr double kMasterOutputFactor = 3.0;

inline int16_t output_sample(float v) {
    if (v < -32768.0f) return -32768;
    if (v > 32767.0f) return 32767;
    if (v == v) return static_cast<int16_t>(v);  // in range: truncation toward zero
    return 0;                                    // NaN
}

#if defined(__SSE2__)
// out + in x gain for four samples, each lane in double precision as the plain form does.
inline __m128 add_scaled4(__m128 out, __m128 in, __m128d gain_low, __m128d gain_high) {
    const __m128d low = _mm_add_pd(_mm_cvtps_pd(out), _mm_mul_pd(_mm_cvtps_pd(in), gain_low));
    const __m128d high = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(out, out)),
                                    _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(in, in)), gain_high));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}
#endif

}  // namespace

namespace plain {

void scale_samples(float* out, const float* in, float gain, int count) {
    for (int j = 0; j < count; ++j) out[j] = static_cast<float>(in[j] * double{gain});
}

void add_scaled_samples(float* out, const float* in, float gain, int count) {
    for (int j = 0; j < count; ++j) out[j] = static_cast<float>(out[j] + in[j] * double{gain});
}

void add_panned_frames(float* out, const float* in, float left, float right, int frames) {
    for (int j = 0; j < frames; ++j) {
        out[2 * j] = static_cast<float>(out[2 * j] + double{left} * in[2 * j]);
        out[2 * j + 1] = static_cast<float>(out[2 * j + 1] + double{right} * in[2 * j + 1]);
    }
}

void scale_to_output(float* mix, int16_t* out, int count) {
    for (int j = 0; j < count; ++j) {
        const float v = static_cast<float>(mix[j] * kMasterOutputFactor);
        mix[j] = v;
        out[j] = output_sample(v);
    }
}

}  // namespace plain

#if defined(__SSE2__)
void scale_samples(float* out, const float* in, float gain, int count) {
    // The product of two floats is exact in double precision, so its one rounding to single
    // is the float product.
    const __m128 g = _mm_set1_ps(gain);
    int j = 0;
    for (; j + 4 <= count; j += 4) _mm_storeu_ps(out + j, _mm_mul_ps(_mm_loadu_ps(in + j), g));
    plain::scale_samples(out + j, in + j, gain, count - j);
}

namespace sse2 {

void add_scaled_samples(float* out, const float* in, float gain, int count) {
    const __m128d g = _mm_set1_pd(gain);
    int j = 0;
    for (; j + 4 <= count; j += 4) {
        _mm_storeu_ps(out + j, add_scaled4(_mm_loadu_ps(out + j), _mm_loadu_ps(in + j), g, g));
    }
    plain::add_scaled_samples(out + j, in + j, gain, count - j);
}

void add_panned_frames(float* out, const float* in, float left, float right, int frames) {
    const __m128d g = _mm_set_pd(right, left);  // a frame: left in lane 0, right in lane 1
    int j = 0;
    for (; j + 2 <= frames; j += 2) {
        float* o = out + 2 * j;
        _mm_storeu_ps(o, add_scaled4(_mm_loadu_ps(o), _mm_loadu_ps(in + 2 * j), g, g));
    }
    plain::add_panned_frames(out + 2 * j, in + 2 * j, left, right, frames - j);
}

}  // namespace sse2

#if defined(HALVENMOOR_MIX_AVX)
namespace avx {

bool available() {
    return __builtin_cpu_supports("avx");
}

namespace {

// out + in x gain for four samples in the four double lanes of a register, each lane as the
// plain form computes it.
__attribute__((target("avx"))) inline void add_scaled_quad(float* out, const float* in,
                                                           __m256d gain) {
    const __m256d sum = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(out)),
                                      _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(in)), gain));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(sum));
}

}  // namespace

__attribute__((target("avx"))) void add_scaled_samples(float* out, const float* in, float gain,
                                                       int count) {
    const __m256d g = _mm256_set1_pd(gain);
    int j = 0;
    for (; j + 4 <= count; j += 4) add_scaled_quad(out + j, in + j, g);
    _mm256_zeroupper();  // the plain tail runs without the upper halves' false dependencies
    plain::add_scaled_samples(out + j, in + j, gain, count - j);
}

__attribute__((target("avx"))) void add_panned_frames(float* out, const float* in, float left,
                                                      float right, int frames) {
    const __m256d g = _mm256_set_pd(right, left, right, left);  // two frames
    int j = 0;
    for (; j + 2 <= frames; j += 2) add_scaled_quad(out + 2 * j, in + 2 * j, g);
    _mm256_zeroupper();
    plain::add_panned_frames(out + 2 * j, in + 2 * j, left, right, frames - j);
}

}  // namespace avx
#endif

void add_scaled_samples(float* out, const float* in, float gain, int count) {
#if defined(HALVENMOOR_MIX_AVX)
    static const bool wide = avx::available();
    if (wide) {
        avx::add_scaled_samples(out, in, gain, count);
        return;
    }
#endif
    sse2::add_scaled_samples(out, in, gain, count);
}

void add_panned_frames(float* out, const float* in, float left, float right, int frames) {
#if defined(HALVENMOOR_MIX_AVX)
    static const bool wide = avx::available();
    if (wide) {
        avx::add_panned_frames(out, in, left, right, frames);
        return;
    }
#endif
    sse2::add_panned_frames(out, in, left, right, frames);
}

void scale_to_output(float* mix, int16_t* out, int count) {
    // x 3 in double precision is exact for a float (26 significant bits), so its rounding
    // to single is the float product. The clip: max then min (a NaN becomes the lower
    // bound there, and is then masked to 0), then truncation, exact within the range.
    const __m128 factor = _mm_set1_ps(static_cast<float>(kMasterOutputFactor));
    const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    auto clipped = [&](float* p) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(p), factor);
        _mm_storeu_ps(p, v);
        const __m128 c = _mm_and_ps(_mm_min_ps(_mm_max_ps(v, low), high), _mm_cmpord_ps(v, v));
        return _mm_cvttps_epi32(c);
    };
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128i a = clipped(mix + j);
        const __m128i b = clipped(mix + j + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(a, b));
    }
    plain::scale_to_output(mix + j, out + j, count - j);
}
#else
void scale_samples(float* out, const float* in, float gain, int count) {
    plain::scale_samples(out, in, gain, count);
}
void add_scaled_samples(float* out, const float* in, float gain, int count) {
    plain::add_scaled_samples(out, in, gain, count);
}
void add_panned_frames(float* out, const float* in, float left, float right, int frames) {
    plain::add_panned_frames(out, in, left, right, frames);
}
void scale_to_output(float* mix, int16_t* out, int count) {
    plain::scale_to_output(mix, out, count);
}
#endif

}  // namespace halvenmoor
