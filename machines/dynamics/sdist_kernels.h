#pragma once

// The distortion's clipper and slew limiter, each in a plain form that compiles everywhere
// and, where SSE2 exists, a vector form beside it. The machine uses the vector forms where
// there are; the tests run both.

#include "dsp/stereo_sse2.h"

namespace halvenmoor::sdist_kernels {

// The slew limiter and the output gain, one stereo frame at a time, holding the limiter's
// last outputs (before the gain): a step beyond ±limit from the last output is cut to
// last ± limit, rounded to float; the output is that times the gain, rounded to float.
class SlewPlain {
  public:
    SlewPlain(float left, float right, double limit, double gain)
        : prev_{left, right}, limit_(limit), gain_(gain) {}

    void step(float* frame) {
        for (int c = 0; c < 2; ++c) {
            float s = frame[c];
            const double d = static_cast<double>(s) - prev_[c];
            if (d > limit_) {
                s = static_cast<float>(prev_[c] + limit_);
            } else if (-d > limit_) {
                s = static_cast<float>(prev_[c] - limit_);
            }
            prev_[c] = s;
            frame[c] = static_cast<float>(s * gain_);
        }
    }

    // The limiter's last outputs, left and right.
    void store(float& left, float& right) const {
        left = prev_[0];
        right = prev_[1];
    }

  private:
    float prev_[2];
    double limit_, gain_;
};

// The clipper over `count` samples in place: a sample s above `upper` or below `lower`
// becomes s + (level − s)·amount in double precision, rounded to float, where level is
// the level it crossed; every other sample (a NaN too) keeps its bits.
inline void clip_plain(float* buffer, int count, double upper, double lower, double amount) {
    for (int i = 0; i < count; ++i) {
        const double s = buffer[i];
        const double level = s > upper ? upper : lower;
        const float pulled = static_cast<float>(s + (level - s) * amount);
        buffer[i] = (s > upper || s < lower) ? pulled : buffer[i];
    }
}

#if defined(__SSE2__)
// Four samples at a time, two per double register, the level and the choice made with masks
// rather than branches: whether a sample lies beyond a level follows the music, and no
// sample depends on another.
inline void clip_sse2(float* buffer, int count, double upper, double lower, double amount) {
    const __m128d u = _mm_set1_pd(upper), l = _mm_set1_pd(lower), a = _mm_set1_pd(amount);
    // The pulled samples of two, and (in `beyond`) whether each crossed a level.
    auto pull = [&](__m128d s, __m128d& beyond) {
        const __m128d above = _mm_cmpgt_pd(s, u);
        beyond = _mm_or_pd(above, _mm_cmplt_pd(s, l));
        const __m128d level = _mm_or_pd(_mm_and_pd(above, u), _mm_andnot_pd(above, l));
        return _mm_cvtpd_ps(_mm_add_pd(s, _mm_mul_pd(_mm_sub_pd(level, s), a)));
    };
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 x = _mm_loadu_ps(buffer + i);
        __m128d beyond_low, beyond_high;
        const __m128 low = pull(_mm_cvtps_pd(x), beyond_low);
        const __m128 high = pull(_mm_cvtps_pd(_mm_movehl_ps(x, x)), beyond_high);
        const __m128 pulled = _mm_movelh_ps(low, high);
        // A lane's 64-bit mask narrowed to its 32-bit sample.
        const __m128 beyond = _mm_shuffle_ps(_mm_castpd_ps(beyond_low), _mm_castpd_ps(beyond_high),
                                             _MM_SHUFFLE(2, 0, 2, 0));
        _mm_storeu_ps(buffer + i, _mm_or_ps(_mm_and_ps(beyond, pulled), _mm_andnot_ps(beyond, x)));
    }
    clip_plain(buffer + i, count - i, upper, lower, amount);
}
#endif

inline void clip(float* buffer, int count, double upper, double lower, double amount) {
#if defined(__SSE2__)
    clip_sse2(buffer, count, upper, lower, amount);
#else
    clip_plain(buffer, count, upper, lower, amount);
#endif
}

#if defined(__SSE2__)
// Both channels in the two lanes of a register, the limits chosen by masks rather than
// branches, so that a frame of music whose slope crosses the limit costs no mispredicted
// branch; every lane is computed exactly as the plain form computes its channel.
class SlewSse2 {
  public:
    SlewSse2(float left, float right, double limit, double gain)
        : prev_(_mm_set_pd(right, left)), limit_(_mm_set1_pd(limit)), gain_(_mm_set1_pd(gain)) {}

    void step(float* frame) {
        const __m128d s = load_frame(frame);
        const __m128d d = _mm_sub_pd(s, prev_);
        // A rise beyond +limit or a fall beyond -limit (limit >= 0, so the two tests also
        // tell the direction).
        const __m128d rise = _mm_cmpgt_pd(d, limit_);
        const __m128d fall = _mm_cmpgt_pd(_mm_xor_pd(d, _mm_set1_pd(-0.0)), limit_);
        const __m128d up = round_to_float(_mm_add_pd(prev_, limit_));
        const __m128d down = round_to_float(_mm_sub_pd(prev_, limit_));
        const __m128d held = select(fall, down, s);
        prev_ = select(rise, up, held);
        store_frame(frame, _mm_mul_pd(prev_, gain_));
    }

    void store(float& left, float& right) const {
        double p[2];
        _mm_storeu_pd(p, prev_);
        left = static_cast<float>(p[0]);  // exact: both lanes hold single-precision values
        right = static_cast<float>(p[1]);
    }

  private:
    static __m128d select(__m128d mask, __m128d a, __m128d b) {
        return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
    }
    __m128d prev_, limit_, gain_;
};

using Slew = SlewSse2;
#else
using Slew = SlewPlain;
#endif

}  // namespace halvenmoor::sdist_kernels
