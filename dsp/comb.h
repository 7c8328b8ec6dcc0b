#pragma once

#include <algorithm>

#include "dsp/one_pole.h"

namespace halvenmoor {

// Feedback comb with a one-pole low-pass in its loop (the damped comb of a Freeverb-style
// reverberator). Its output is the sample written `length` steps ago; what it writes back
// is the input plus that output, low-passed, times the feedback:
//   out = line[i];  store = store·damp1 + out·damp2;  line[i] = x + store·feedback.
// With damp1 = 0 and damp2 = 1 it is a plain comb: an impulse comes back as feedback^(k−1)
// after k·length steps.
inline float damped_comb_write(float& store, float damp1, float damp2, float feedback, float out,
                               float x) {
    return x + one_pole_step(store, damp1, damp2, out) * feedback;
}

struct DampedComb {
    float* line = nullptr;  // `length` samples, owned by the caller
    int length = 1;
    int index = 0;  // next sample to read and overwrite
    float store = 0.0f;
    float damp1 = 0.0f;
    float damp2 = 1.0f;
    float feedback = 0.0f;

    // One sample in, the comb's output out.
    float step(float x) {
        const float out = line[index];
        line[index] = damped_comb_write(store, damp1, damp2, feedback, out, x);
        if (++index == length) index = 0;
        return out;
    }

    // n samples: out[i] = step(x[i]), the line's wrap taken as two runs.
    void run(const float* x, float* out, int n) {
        int done = 0;
        while (done < n) {
            const int run_length = std::min(n - done, length - index);
            float* l = line + index;
            for (int i = 0; i < run_length; ++i) {
                const float o = l[i];
                l[i] = damped_comb_write(store, damp1, damp2, feedback, o, x[done + i]);
                out[done + i] = o;
            }
            done += run_length;
            index += run_length;
            if (index == length) index = 0;
        }
    }
};

}  // namespace halvenmoor
