#pragma once

#include <span>

#include "dsp/table_filter.h"

namespace halvenmoor {

// Two-branch polyphase halfband low-pass for one channel: takes pairs of samples at
// 88,200 Hz and gives one sample at 44,100 Hz. Each branch is two second-order allpass
// sections in x^2 (y[n] = c x[n] + x[n-2] - c y[n-2]); the output is
// y[k] = 0.5 (A(x[k]) + B(x[k-1])), of which only the even outputs are kept. Every allpass
// has unity gain at 0 Hz, so a constant input settles to itself.
class HalfbandDecimator {
  public:
    // Section coefficients, single precision: branch A first and second, branch B likewise.
    static constexpr float kA0 = 0.12073212116956711f;
    static constexpr float kA1 = 0.6632020473480225f;
    static constexpr float kB0 = 0.3903621733188629f;
    static constexpr float kB1 = 0.8907868266105652f;

    // One output sample from the oversampled pair (x0 first, then x1).
    float decimate(float x0, float x1) {
        const float out = static_cast<float>(0.5 * (static_cast<double>(run_a(x0)) + previous_b));
        run_b(x0);
        run_a(x1);
        previous_b = run_b(x1);
        return out;
    }

    // Decimates one channel of an interleaved stereo block at 88,200 Hz: output frame j of
    // channel c (0 left, 1 right) comes from input frames 2j and 2j + 1.
    void run(const float* in, float* out, int frames, int channel);

    // Both channels in one pass, exactly as run() on each: with SSE2 the two channels share
    // the lanes of each register, which halves the work and changes no rounding.
    // Where the processor has AVX, a section's two sample streams (input frames 2j and
    // 2j + 1 meet disjoint halves of its state, see run_stereo_avx) and both channels share
    // one four-lane register, which halves the work again.
    static void run_stereo(HalfbandDecimator& left, HalfbandDecimator& right, const float* in,
                           float* out, int frames);

    // run_stereo's paths, each exactly run() on both channels; public so that each one can be
    // checked where the processor has it.
    static void run_stereo_two_lanes(HalfbandDecimator& left, HalfbandDecimator& right,
                                     const float* in, float* out, int frames);
    static bool avx_available();
    // Only where avx_available().
    static void run_stereo_avx(HalfbandDecimator& left, HalfbandDecimator& right, const float* in,
                               float* out, int frames);

    // TableFilter::run_together(jobs, filter_frames) and run_stereo(left, right, in, out,
    // frames) in one loop, with the same results: the filters' feedback chains and the
    // decimator's overlap (each alone is bound by its own chain). The filters must not touch
    // `in` or `out`. filter_frames: at most kMaxFilterFrames.
    static void run_stereo_with_filters(HalfbandDecimator& left, HalfbandDecimator& right,
                                        const float* in, float* out, int frames,
                                        std::span<const TableFilter::Job> jobs, int filter_frames);
    static constexpr int kMaxFilterFrames = 64;

    // Back to rest: all section states and the held branch-B output 0.
    void reset() { *this = HalfbandDecimator{}; }

    // One allpass section with coefficient c and state (s0, s1).
    struct Section {
        float s0 = 0.0f;
        float s1 = 0.0f;
        float run(float c, float x) {
            const float y = static_cast<float>(static_cast<double>(c) * x + s0);
            s0 = s1;
            s1 = static_cast<float>(static_cast<double>(x) - static_cast<double>(c) * y);
            return y;
        }
    };

    float run_a(float x) { return a1.run(kA1, a0.run(kA0, x)); }
    float run_b(float x) { return b1.run(kB1, b0.run(kB0, x)); }

    Section a0, a1, b0, b1;
    float previous_b = 0.0f;
};

}  // namespace halvenmoor
