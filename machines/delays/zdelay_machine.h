#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// Stereo delay for chorus, flanger and echo: a shaped LFO modulates the delay length, the
// right channel's LFO runs ahead by a stereo phase offset, reads between ring frames go
// through a first-order allpass interpolator, the feedback path saturates softly at twice
// the 16-bit full scale, and a new delay length is reached by a glide (a tape-like pitch
// bend) instead of a jump. The LFO, the stereo offset and the glide check run per chunk of
// 32 frames.
//
// Global block (9 bytes, 16-bit words little-endian):
//   0    lfo_rate      10^((p x 0.02 - 2) x 1.5) Hz: 0.001 Hz at 0, 1 Hz at 100   0xFF
//   1-2  lfo_depth     p x 0.00025 (1.0 at 4000)                                  0xFFFF
//   3    stereo_phase  p x pi/64 radians added to the right channel's LFO phase   0xFF
//   4-5  delay_length  2^(p x 0.000259...) frames: 1 at 0, about 131032 at 65535   0xFFFF
//   6    feedback      -24 x x^2 dB with x = (128 - p)/64 above 64, p/64 below it;
//                      negative polarity below 64, 0 at 64                        0xFF
//   7    dry           p / 127                                                    0xFF
//   8    wet           as feedback, with -60 x x^2 dB                             0xFF
//
// Settings the creation-time block leaves out start neutral, so that an unset machine
// passes its input unchanged: LFO frozen (phase step 0), depth 0, stereo offset 0, delay
// length 1 frame (as word 0, the shortest; the first delay glides up from there as it does
// from creation), feedback 0, dry 1 (as byte 127), wet 0 (as byte 64).
class ZdelayMachine final : public Machine {
  public:
    static constexpr int32_t kRingFrames = 131072;
    static constexpr int kChunkFrames = 32;

    explicit ZdelayMachine(const SongTiming& /*timing*/) {}

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            lfo_rate = 0,
            lfo_depth = 1,
            stereo_phase = 3,
            delay_length = 4,
            feedback = 6,
            dry = 7,
            wet = 8,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 9;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }

    // The LFO's shape at phase x: a triangle from 0 to 1 and back, bent by
    // c = 1 - (1 - u)^1.3 and mapped to 2c^2 - 1, so it lies in [-1, 1] and rests longer
    // near its ends than a triangle. -1 at x = -pi/2, +1 at x = pi/2.
    static double lfo_shape(double x);

    // What the ring stores of a sample: 65536 x tanh(x / 65536), a soft limit at twice the
    // 16-bit full scale.
    static double saturate(double x);

    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    double phase_step = 0.0;     // LFO radians per frame
    double depth = 0.0;          // d
    double delay_length = 1.0;   // D, frames
    double stereo_offset = 0.0;  // radians, moves 1 % per chunk towards its target
    double stereo_target = 0.0;  // radians
    double glide = 0.0;          // Q: the effective delay is the set delay times Q
    float feedback = 0.0f;
    float dry = 1.0f;
    float wet = 0.0f;
    double phase = 0.0;        // LFO phase, radians
    float memory_left = 0.0f;  // allpass interpolator memories
    float memory_right = 0.0f;
    std::array<float, 2 * kRingFrames> ring{};  // interleaved stereo frames
    int32_t write_pos = 0;                      // frame written next
    double (*shape)(double) = &lfo_shape;
    // Consecutive frames whose both samples were written as exact zeros, up to the ring
    // length: at the ring length the whole ring is silent.
    int32_t zero_frames = kRingFrames;
    // Renders with the frame-by-frame reference loop, one channel after the other, instead
    // of the loop that runs both channels side by side; the two give the same bits, which
    // the tests check.
    bool plain_loop = false;
    // Keeps the side-by-side loop to two lanes where the processor has AVX too, so that the
    // tests check that form as well as the four-lane one.
    bool narrow_passes = false;

  private:
    // What a chunk's frame loop starts from: the base delays of both channels at its start
    // and their steps per frame, and the glide deviation.
    struct ChunkStart {
        double left, right;
        double left_step, right_step;
        float glide;
    };
    ChunkStart begin_chunk(int frames);
    // shape(x), or the value it gave for the same x at the end of the last chunk: each chunk
    // starts where the one before it ended (unless the phase was reduced or the stereo
    // offset moved), and the shape's power costs as much as a few frames.
    struct ShapeMemo {
        double x = std::numeric_limits<double>::quiet_NaN();
        double y = 0.0;
    };
    double shape_at(double x, const ShapeMemo& memo) const {
        return x == memo.x ? memo.y : shape(x);
    }
    ShapeMemo end_left_, end_right_;
    bool render_chunk(float* buffer, int frames);
    bool render_chunk_plain(float* buffer, int frames);
    bool render_lanes(const ChunkStart& c, float* buffer, int frames);
    bool render_passes(const ChunkStart& c, float* buffer, int frames, bool& any);
    void skip_silent_block(int frames);
    float glide_deviation() const;
};

}  // namespace halvenmoor
