#pragma once

// The distortion's slew limiter, in a plain form that compiles everywhere and, where SSE2
// exists, a vector form beside it. The machine uses the vector form where there is one; the
// tests run both.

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
