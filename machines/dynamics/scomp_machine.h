#pragma once

#include <array>
#include <cstdint>

#include "dsp/biquad_table.h"
#include "dsp/table_filter.h"
#include "machines/dynamics/soft_knee.h"
#include "dsp/avx_encoding.h"
#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// Stereo feed-forward compressor whose detector listens to a copy of the input that can go
// through a resonant key filter first, so the compression can be keyed to one band. A peak
// envelope with attack and release drives a threshold / ratio / quadratic soft-knee curve
// with makeup gain. Output modes: play the key, compress, or pass the input through.
class ScompMachine final : public Machine {
  public:
    // Frames the key buffer holds; longer calls are taken in passes of this size.
    static constexpr int kKeyFrames = 256;

    explicit ScompMachine(const SongTiming& /*timing*/);

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            key_filter_type = 0,
            key_filter_cutoff = 1,
            key_filter_resonance = 2,
            threshold = 3,
            ratio = 4,
            knee = 5,
            attack = 6,
            release = 8,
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

    // Settings before any parameter arrives (none changes the signal): output mode 2
    // (pass-through), no key filter with the cutoff of byte 127 and the resonance of byte 0,
    // threshold 0 dB, ratio 1:1, knee 0, makeup 0 dB, attack 10 ms, release 100 ms.
    int output_mode = 2;  // 0 key listen, 1 compress, other: pass-through
    // The key filter; its type is the selector: 0 no key filter, otherwise type byte + 1.
    TableFilter key_filter{effect_biquad_table()};
    float cutoff = 0.0f;     // byte x (1/127), single precision
    float resonance = 0.0f;  // byte x (1/127), single precision
    double slope = 1.0;      // S = 1 / ratio
    double threshold = 1.0;  // T, linear level, 1.0 = a magnitude of 32768
    double threshold_reciprocal = 1.0;
    double attack = 0.0;    // coefficient per frame while the level rises above the envelope
    double release = 0.0;   // coefficient per frame otherwise
    double envelope = 1.0;  // linear level
    double knee = 0.0;      // K, natural-log units of level
    double exp_minus_knee = 1.0;
    SoftKnee soft_knee;
    float makeup = 1.0f;
    std::array<float, 2 * kKeyFrames> key{};

    // Processes with the plain frame loop instead of the passes that keep the library calls
    // of one frame from waiting for the frame before; the two give the same bits, which the
    // tests check.
    bool plain_loop = false;
    // Keeps the passes in their SSE2 build where the processor has AVX too, so that the
    // tests check both builds.
    bool narrow = false;

    // The value a cutoff or resonance byte is stored as.
    static float unit_value(uint8_t p) { return static_cast<float>(p) * (1.0f / 127.0f); }

  private:
    void process_passes(float* buffer, int frames);
#if defined(HALVENMOOR_AVX_ENCODING)
    HALVENMOOR_AVX_CLONE void process_passes_avx(float* buffer, int frames);
#endif
    void process_pass(float* buffer, int frames);
    // The peak of frame i of key k, 1.0 = a magnitude of 32768.
    static double detector_input(const float* k, int i);
    // The same without branches (which the processor mispredicts on music) where SSE2
    // exists; the passes use it, the plain frame loop the form above.
    static double detector_input_quick(const float* k, int i);
    void process_frames(float* buffer, const float* k, int frames);
    // The compress passes: the envelope's level of each frame where the curve applies (0
    // elsewhere), with the key filter alongside where there is one; then the curve's gains.
    double follow(double& e, double x, double knee_start) const;
    void filter_and_follow(const float* buffer, int frames, double* level);
    template <class Stepper>
    bool filter_and_follow_piece(int at, int n, double* level);
    void apply_curve(float* buffer, int frames, const double* level) const;
};

}  // namespace halvenmoor
