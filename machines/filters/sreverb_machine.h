#pragma once

#include <cstdint>
#include <span>

#include "dsp/avx_encoding.h"
#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"
#include "machines/filters/sreverb_kernels.h"

namespace halvenmoor {

// Stereo reverberator after the public-domain Freeverb: per channel eight parallel feedback
// combs with a one-pole low-pass in their feedback path, then four allpasses in series. A mono
// sum of the input feeds both channels; the right channel's lines are 23 samples longer, and
// the width control cross-mixes the two reverberated channels. After the input stops it
// renders a tail whose length follows from the room setting, then reports silence.
//
// Global block (5 bytes):
//   0  room     1..255: comb feedback v/255 × 0.28 + 0.7; 0 = no value
//   1  damping  1..255: (v − 1)/254 × 0.4; 0 = no value
//   2  wet      v/128 × 3, 255 = no value
//   3  dry      v/128 × 2, 255 = no value
//   4  width    v/128 (above 128 the cross-mix turns negative), 255 = no value
//
// The combs are held as parallel arrays (comb c: left for c < 8, right for c >= 8) rather than
// one record per comb, so that the sixteen feedback recurrences of a frame run side by side
// in vector registers. Per sample the reverb computes in single precision.
class SreverbMachine final : public Machine {
  public:
    static constexpr int kCombsPerChannel = 8;
    static constexpr int kCombs = 2 * kCombsPerChannel;
    static constexpr int kAllpassesPerChannel = 4;
    static constexpr int kAllpasses = 2 * kAllpassesPerChannel;
    // Freeverb's line lengths for the left channel; the right channel's are 23 longer.
    static constexpr int kStereoSpread = 23;
    static constexpr int kCombLengths[kCombsPerChannel] = {1116, 1188, 1277, 1356,
                                                           1422, 1491, 1557, 1617};
    static constexpr int kAllpassLengths[kAllpassesPerChannel] = {556, 441, 341, 225};
    static constexpr int kLineFloats = 25450;  // all 24 lines together
    // Frames rendered as one piece. Shorter than every line, so no sample written within a
    // piece is read back within it, and the piece can be computed line by line.
    static constexpr int kPieceFrames = 128;

    explicit SreverbMachine(const SongTiming& timing);

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            room = 0,
            damping = 1,
            wet = 2,
            dry = 3,
            width = 4,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 5;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }
    // Values songtool writes into the creation-time block for fields the song leaves out: a
    // medium room (128), moderate damping (128), no reverb (wet 0), the input at unity (dry
    // 64) and full width (128), so that an unset reverb passes its input unchanged.
    static std::span<const uint8_t> creation_defaults();

    // Frames of tail after the input stops, for a room byte (1..255).
    static int32_t tail_length_for_room(uint8_t room_byte);

    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    // Settings, all 0 until a block gives them.
    float room = 0.0f;  // comb feedback
    float damping = 0.0f;
    float wet = 0.0f;
    float width = 0.0f;
    float dry = 0.0f;
    float wet1 = 0.0f;           // (1 + width)/2 × wet: own channel
    float wet2 = 0.0f;           // (1 − width)/2 × wet: other channel
    int32_t tail_length = 0;     // frames rendered after the input stops
    int32_t tail_remaining = 0;  // below 0: silent

    float comb_feedback[kCombs] = {};
    float comb_filter_store[kCombs] = {};  // the damping low-pass state
    float comb_damp1[kCombs] = {};
    float comb_damp2[kCombs] = {};
    int32_t comb_index[kCombs] = {};
    float allpass_feedback[kAllpasses] = {};
    int32_t allpass_index[kAllpasses] = {};
    float lines[kLineFloats] = {};
    // Keeps the SSE2 build of the piece loop where the processor has AVX too, so that the
    // tests check both builds.
    bool narrow = false;

    // Length and start in `lines` of comb c (0..15) and allpass a (0..7).
    static constexpr int comb_length(int c) {
        return kCombLengths[c % kCombsPerChannel] + (c < kCombsPerChannel ? 0 : kStereoSpread);
    }
    static constexpr int allpass_length(int a) {
        return kAllpassLengths[a % kAllpassesPerChannel] +
               (a < kAllpassesPerChannel ? 0 : kStereoSpread);
    }
    static constexpr int comb_offset(int c) {
        int o = 0;
        for (int i = 0; i < c; ++i) o += comb_length(i);
        return o;
    }
    static constexpr int allpass_offset(int a) {
        int o = comb_offset(kCombs);
        for (int i = 0; i < a; ++i) o += allpass_length(i);
        return o;
    }

  private:
    // One piece in named steps: the mono input; the comb sums read from the lines; the
    // combs' reads gathered frame by frame, their damped feedback, and the writes scattered
    // back (the same windows both ways round); the allpasses; the output mix.
    void render_piece(float* buffer, int frames, bool has_input);
    void render_pieces(float* buffer, int frames, bool has_input);
#if defined(HALVENMOOR_AVX_ENCODING)
    HALVENMOOR_AVX_CLONE void render_pieces_avx(float* buffer, int frames, bool has_input);
#endif
    static void mono_input(const float* buffer, int frames, bool has_input, float* x);
    static void sum_comb_outputs(const sreverb_kernels::CombWindows& w, int frames,
                                 float (&wet_signal)[2][kPieceFrames]);
    void run_allpasses(float (&wet_signal)[2][kPieceFrames], int frames);
    void mix_output(float* buffer, const float (&wet_signal)[2][kPieceFrames], int frames,
                    bool has_input) const;

    // Per piece: what each comb reads and writes, frame-major (16 combs per frame).
    sreverb_kernels::Rows comb_reads = {};
    sreverb_kernels::Rows comb_writes = {};
};

static_assert(SreverbMachine::kCombs == sreverb_kernels::kCombs &&
              SreverbMachine::kPieceFrames == sreverb_kernels::kMaxFrames);
static_assert(SreverbMachine::allpass_offset(SreverbMachine::kAllpasses) ==
              SreverbMachine::kLineFloats);

}  // namespace halvenmoor
