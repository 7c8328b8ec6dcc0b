#pragma once

#include <array>
#include <cstdint>

#include "machines/dynamics/soft_knee.h"
#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// The 90-degree phase splitters of both channels. Each channel has two chains of six
// first-order allpass sections whose outputs differ in phase by about 90 degrees from 50 Hz
// to 10 kHz: chain A gives the in-phase signal, chain B the quadrature signal, and their
// magnitudes together are the channel's amplitude envelope. The four chains (left A, left B,
// right A, right B) run side by side.
struct PhaseSplitter {
    static constexpr int kSections = 6;
    static constexpr int kChains = 4;
    enum Chain { left_in_phase, left_quadrature, right_in_phase, right_quadrature };
    using Frame = std::array<float, kChains>;

    // Sets the coefficients; all states start at 0.
    PhaseSplitter();

    // Runs `frames` frames through the four chains in place: work[i][c] holds chain c's input
    // for frame i (the left or right sample) and receives its output.
    //
    // Every section sees its frames in order and every frame passes the sections in order,
    // so the result is that of running frame after frame. The loop runs along diagonals
    // (section s on frame t - s) so that the six sections of one step do not wait for each
    // other.
    void run(Frame* work, int frames);

    // run's paths, each with the same results; public so that each one can be checked where
    // the processor has it. The plain one runs the chains one after the other; the AVX one
    // holds a section's four chains in the four lanes of one register (the same operations
    // on each lane, so the same bits).
    void run_plain(Frame* work, int frames);
    static bool avx_available();
    // Only where avx_available().
    void run_avx(Frame* work, int frames);

    float coefficient[kSections][kChains] = {};
    float previous_input[kSections][kChains] = {};
    float previous_output[kSections][kChains] = {};
};

// Compressor with an instantaneous left-channel peak detector or an analytic-envelope
// detector on both channels, one smoothing coefficient, a held level with its own release,
// and a threshold / ratio / quadratic soft-knee curve with makeup gain.
class ScompIIMachine final : public Machine {
  public:
    // Frames handled in one pass; longer calls are taken in passes of this size.
    static constexpr int kBlockFrames = 256;

    explicit ScompIIMachine(const SongTiming& /*timing*/);

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            reserved_0 = 0,
            detector = 1,
            threshold = 2,
            ratio = 3,
            knee = 4,
            detector_time = 5,
            release = 7,
            reserved_9 = 9,
            makeup = 10,
            output_mode = 11,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 12;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }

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
    SoftKnee soft_knee;
    float makeup = 1.0f;

    PhaseSplitter splitter;

    // Phase-splitter outputs of the current pass, one frame of the four chains per frame
    // (index with PhaseSplitter::Chain).
    std::array<PhaseSplitter::Frame, kBlockFrames> splitter_out{};

    // Processes with the plain frame loop (and the plain splitter) instead of the passes
    // that keep the library calls of one frame from waiting for the frame before; the two
    // give the same bits, which the tests check.
    bool plain_loop = false;

  private:
    void recompute_knee();
    void process_pass(float* buffer, int frames);
    void process_pass_plain(float* buffer, int frames);
};

}  // namespace halvenmoor
