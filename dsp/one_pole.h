#pragma once

namespace halvenmoor {

// One-pole low-pass smoother in single precision: y = y·a + x·b (a the pole, b the input
// gain; a + b = 1 keeps unity gain at 0 Hz). Written with the products in this order and
// summed left to right, so that every user gets the same rounding.
inline float one_pole_step(float& y, float a, float b, float x) {
    y = y * a + x * b;
    return y;
}

struct OnePole {
    float a = 0.0f;
    float b = 1.0f;
    float y = 0.0f;

    float step(float x) { return one_pole_step(y, a, b, x); }

    // Smooths n samples in place, one after the other.
    void run(float* v, int n) {
        float s = y;
        for (int i = 0; i < n; ++i) v[i] = one_pole_step(s, a, b, v[i]);
        y = s;
    }
};

}  // namespace halvenmoor
