#pragma once

#include <array>
#include <cstdint>

#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// Stereo feedback delay whose length a sine LFO sweeps, read with linear interpolation
// between ring frames (dsp/delay_line.h, dsp/lfo.h). The LFO is evaluated at both ends of a block and interpolated in
// between. When the input stops the machine renders until its echoes have decayed by about
// 130 dB, then empties its ring and costs nothing until input returns.
//
// Global block (8 bytes, 16-bit words little-endian):
//   0    lfo_rate    fiftieths of a hertz            no value 0xFF
//   1-2  lfo_depth   frames; the delay swings from base to base + 2 x depth   0xFFFF
//   3-4  delay_time  base delay in tenths of a ms (x 4.41 frames)             0xFFFF
//   5    feedback    (p - 64) / 64                   0xFF
//   6    dry         p / 127                         0xFF
//   7    wet         (p - 64) / 64                   0xFF
//
// Settings the creation-time block leaves out start neutral, so that an unset machine
// passes its input unchanged: rate 0 (LFO frozen), depth 0, base delay 0, feedback 0,
// dry 1 (as byte 127), wet 0 (as byte 64).
//
// The ring serves delays up to kMaxDelayFrames; a setting that asks for more (base plus
// twice the depth, up to about 420,000 frames) is limited to it instead of wrapping round
// the ring and reading the wrong frames.
class VardelayMachine final : public Machine {
  public:
    static constexpr int32_t kRingFrames = 131072;
    // A read uses the frame the delay points at and the one before it, and reads happen
    // before the write, so the longest delay the ring serves is one frame short of it.
    static constexpr double kMaxDelayFrames = kRingFrames - 1;

    explicit VardelayMachine(const SongTiming& /*timing*/) {}

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            lfo_rate = 0,
            lfo_depth = 1,
            delay_time = 3,
            feedback = 5,
            dry = 6,
            wet = 7,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 8;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }

    // Longest delay that the words ask for, in frames, before the limit: base + 2 x depth.
    static constexpr double longest_delay_frames(uint16_t delay_time, uint16_t lfo_depth) {
        return delay_time * 4.41 + 2.0 * lfo_depth;
    }
    // For the song tool: adds a warning when the block's delay_time and lfo_depth ask for a
    // delay longer than kMaxDelayFrames. A word holding its no-value marker counts as 0, so
    // a caller that tracks the machine's settings passes the block merged with earlier rows.
    static void validate_block(const uint8_t* global, Problems& problems);
    // For the song tool: validate_block for every block of one machine. The machine keeps each
    // word until a block gives it again, so a row that gives only one of delay_time and
    // lfo_depth plays with whatever the other word holds then. The sequence is not followed;
    // instead the other word is taken at the largest value that the initial block or any row
    // gives it (the initial block's missing words count as 0, where the machine starts). The
    // delay grows with both words, so every setting the machine can reach is covered by one
    // of these checks: a warning may come for a combination that the sequence never plays,
    // but none is missed.
    static void check_blocks(std::span<const GivenBlock> blocks, const BlockReport& report);

    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    double phase_step = 0.0;  // LFO radians per frame
    double depth = 0.0;       // frames
    double centre = 0.0;      // base + depth, frames
    double base = 0.0;        // frames
    float feedback = 0.0f;
    float dry = 1.0f;
    float wet = 0.0f;
    double phase = 0.0;                         // LFO phase, radians
    std::array<float, 2 * kRingFrames> ring{};  // interleaved stereo frames
    int32_t write_pos = 0;                      // frame written next
    int32_t cleared = 1;                        // the ring was emptied after the input stopped
    int32_t tail = 10;                          // frames rendered after the input stops
    int32_t silent_frames = 0;                  // frames without input since it stopped
    // Renders with the plain frame loop, one channel after the other, instead of the loop
    // that runs both channels side by side; the two give the same bits, which the tests
    // check.
    bool plain_loop = false;
    // Keeps the side-by-side loop in its SSE2 encoding where the processor has AVX too, so
    // that the tests check both encodings.
    bool narrow_lanes = false;

  private:
    double delay_at(double sine) const;
    bool render(float* buffer, int frames);
    bool render_plain(float* buffer, int frames, double delay, double delay_step);
    bool render_lanes(float* buffer, int frames, double delay, double delay_step);
};

}  // namespace halvenmoor
