#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace halvenmoor {

// Stereo delay line on a ring of kFrames interleaved frames (a power of two), read at a
// fractional delay. Reads come before the write of the same frame: delay k (1 <= k <
// kFrames) returns the frame written k steps ago, and a fractional delay k + g (0 <= g < 1)
// the straight line between it and the frame one step older,
//   newer + (older − newer)·g,
// in double precision. Delay 0 reaches the frame about to be overwritten, kFrames steps
// old, so the longest delay the ring serves is kFrames − 1.
template <uint32_t kFrames>
struct StereoDelayLine {
    static_assert(std::has_single_bit(kFrames));
    static constexpr uint32_t kMask = kFrames - 1;

    float* ring;     // 2 × kFrames floats, owned by the caller
    uint32_t write;  // frame written next

    struct Frame {
        double left, right;
    };

    // The line's output at `delay` frames, 0 <= delay <= kFrames − 1.
    Frame read(double delay) const {
        // The delay lies in range, so its floor fits.
        const double whole = std::floor(delay);
        const double g = delay - whole;  // 0 <= g < 1
        const uint32_t k = static_cast<uint32_t>(static_cast<int32_t>(whole));
        const float* newer = ring + 2 * ((write - k) & kMask);
        const float* older = ring + 2 * ((write - k - 1) & kMask);
        const double newer_l = newer[0], newer_r = newer[1];
        const double older_l = older[0], older_r = older[1];
        return {newer_l + (older_l - newer_l) * g, newer_r + (older_r - newer_r) * g};
    }

    void push(float left, float right) {
        ring[2 * write] = left;
        ring[2 * write + 1] = right;
        write = (write + 1) & kMask;
    }

    // Block form, without feedback: for each of n interleaved frames, reads at `delay` into
    // out, writes the input, and moves the delay by `step`. in and out may be the same.
    void run(const float* in, float* out, int n, double delay, double step) {
        for (int i = 0; i < n; ++i) {
            const Frame y = read(delay);
            const float l = in[2 * i], r = in[2 * i + 1];
            out[2 * i] = static_cast<float>(y.left);
            out[2 * i + 1] = static_cast<float>(y.right);
            push(l, r);
            delay += step;
        }
    }
};

}  // namespace halvenmoor
