#pragma once

namespace halvenmoor {

// The compressors' static curve inside and above the knee, in natural-log units of the
// level relative to the threshold (l). Inside the knee (l < K) y = A l^2 + B l + C, which
// joins y = l at l = -K and y = S l at l = K; above it y = S l. Below the knee's start the
// compressors leave the level alone and never ask the curve.
struct SoftKnee {
    double a = 0.0;  // (S - 1) / (4K); 0 while K is 0
    double b = 1.0;  // (S + 1) / 2
    double c = 0.0;  // (K S - K) / 4

    // The coefficients for slope S (1 / ratio) and knee half-width K. With K = 0 the knee
    // has no width; A is then 0 instead of (S - 1)/0, so that a level that rounding puts just
    // below the threshold still gives y = B l (practically l).
    static SoftKnee design(double slope, double knee) {
        return {knee > 0.0 ? (slope - 1.0) / (4.0 * knee) : 0.0, (slope + 1.0) * 0.5,
                (knee * slope - knee) * 0.25};
    }

    double curve(double l, double slope, double knee) const {
        return l >= knee ? slope * l : a * l * l + b * l + c;
    }
};

}  // namespace halvenmoor
