#pragma once

#include <array>
#include <cstdint>

#include "player/machine.h"
#include "player/param_layout.h"
#include "player/song_timing.h"

namespace halvenmoor {

// One channel's 90-degree phase splitter: two chains of six first-order allpass sections
// whose outputs differ in phase by about 90 degrees from 50 Hz to 10 kHz. Chain A gives the
// in-phase signal, chain B the quadrature signal; their magnitudes together are the
// channel's amplitude envelope.
struct PhaseSplitter {
    static constexpr int kSections = 6;

    struct Section {
        float coefficient = 0.0f;
        float previous_input = 0.0f;
        float previous_output = 0.0f;

        // y = a (x - y[n-1]) + x[n-1], formed in double, stored as float.
        float run(float x) {
            const double y =
                static_cast<double>(coefficient) * (static_cast<double>(x) - previous_output) +
                previous_input;
            previous_input = x;
            previous_output = static_cast<float>(y);
            return previous_output;
        }
    };

    // Sets the coefficients of both chains; all states start at 0.
    PhaseSplitter();

    std::array<Section, kSections> chain_a;  // in-phase
    std::array<Section, kSections> chain_b;  // quadrature
};

// Compressor with an instantaneous left-channel peak detector or an analytic-envelope
// detector on both channels, one smoothing coefficient, a held level with its own release,
// and a threshold / ratio / quadratic soft-knee curve with makeup gain.
class ScompIIMachine final : public Machine {
  public:
    // Frames handled in one pass; longer calls are taken in passes of this size.
    static constexpr int kBlockFrames = 256;

    explicit ScompIIMachine(const SongTiming& /*timing*/);

    static const ParamLayout& param_layout();

    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    // Settings before any parameter arrives (none changes the signal): output mode 0
    // (bypass), peak detector, threshold 0 dB, ratio 1:1, knee byte 0, makeup 0 dB,
    // detector time 10 ms and release 100 ms.
    int output_mode = 0;                 // 0 bypass, 1 compress, other: pass-through
    int detector = 0;                    // 0 left peak, other: analytic envelope of both channels
    double slope = 1.0;                  // S = 1 / ratio
    double threshold = 1.0;              // T, linear level, 1.0 = a magnitude of 32768
    double knee_start = 1.0;             // T exp(-K)
    double knee_start_reciprocal = 1.0;  // 1 / (T exp(-K))
    double smoothing = 0.0;              // detector coefficient per frame
    double release = 0.0;                // held-level coefficient per frame
    double envelope = 0.0;               // smoothed detector level, linear
    double held = 1.0;                   // held level g, in units of the knee start level
    double knee = 0.001;                 // K, natural-log units of level
    double exp_minus_knee = 1.0;         // exp(-K)
    double knee_a = 0.0;                 // (S - 1) / (4K)
    double knee_b = 1.0;                 // (S + 1) / 2
    double knee_c = 0.0;                 // (S K - K) / 4
    float makeup = 1.0f;

    PhaseSplitter splitter_left;
    PhaseSplitter splitter_right;

    // Phase-splitter outputs of the current pass, one value per frame.
    std::array<float, kBlockFrames> in_phase_left{};
    std::array<float, kBlockFrames> in_phase_right{};
    std::array<float, kBlockFrames> quadrature_left{};
    std::array<float, kBlockFrames> quadrature_right{};

  private:
    void recompute_knee();
    void process_pass(float* buffer, int frames);
};

}  // namespace halvenmoor
