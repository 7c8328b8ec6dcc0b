#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "dsp/biquad_table.h"
#include "dsp/envelope_definition.h"
#include "dsp/envelope_state.h"
#include "dsp/table_filter.h"
#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// sdist's init data in structured form: one envelope definition, in the envelope's own
// init-data form, and nothing else.
struct SdistSetup {
    EnvelopeDefinition envelope;

    // Reads the definition from the start of the data (bytes past its end read as 0).
    static SdistSetup decode(std::span<const uint8_t> init_data);
    std::vector<uint8_t> encode() const;
};

// Stereo distortion in four fixed stages: a clipper that pulls samples beyond an upper and a
// lower level back toward them by an adjustable amount (soft, hard or fold-back), a slew
// limiter, an output gain, and a resonant filter whose cutoff an envelope can sweep. After
// its input stops it keeps rendering until the filter has rung out.
class SdistMachine final : public Machine {
  public:
    // A block is still ringing while a sample of its last 8 frames exceeds this magnitude.
    static constexpr float kRingLevel = 0.01f;
    static constexpr int kRingSamples = 16;

    explicit SdistMachine(const SongTiming& /*timing*/);

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            slew_limit = 0,
            clip_upper = 2,
            clip_lower = 4,
            clip_amount = 6,
            output_gain = 7,
            filter_type = 8,
            filter_cutoff = 9,
            filter_resonance = 10,
            env_depth = 11,
            env_morph = 12,
            env_gate = 13,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 14;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }
    // The envelope must be complete within the init data and keep the envelope's limits at
    // time scale 1.
    static void validate_setup(std::span<const uint8_t> init_data, uint16_t track_count,
                               Problems& problems);

    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    // Settings before any parameter arrives (none changes the signal): clip amount 0 with
    // levels at plus and minus infinity, no slew limit (infinite), output gain 1 (byte 64),
    // filter off with the cutoff of byte 127 and the resonance of byte 0, envelope depth 0
    // (byte 64), morph 0.
    float clip_amount = 0.0f;
    // The filter; its type is the selector: 0 no filter yet, otherwise type byte + 1.
    TableFilter filter{effect_biquad_table()};
    float cutoff = 0.0f;
    float resonance = 0.0f;
    float depth = 0.0f;
    float slew_limit = std::numeric_limits<float>::infinity();
    float upper = std::numeric_limits<float>::infinity();
    float lower = -std::numeric_limits<float>::infinity();
    float gain = 1.0f;
    float previous_left = 0.0f;  // slew limiter output before the gain
    float previous_right = 0.0f;
    EnvelopeState envelope;  // idle: run out, value 0
    EnvelopeDefinition shape;
    float morph = 0.0f;
    bool ringing = false;

    static float unit_value(uint8_t p) { return static_cast<float>(p) * (1.0f / 127.0f); }

  private:
    // The steps of process, in their order.
    // Pulls the samples beyond the clip levels back toward them by the clip amount.
    void clip(float* buffer, int samples) const;
    // The cutoff the envelope's value sweeps the filter to, as the middle of a table step.
    float swept_cutoff(float envelope_value) const;
    // The slew limiter and the gain (on input only), then the filter while it is on, frame
    // by frame; keeps the limiter's and the filter's states for the next block.
    void slew_and_filter(float* buffer, int frames, bool has_input, float envelope_value);
    // Whether a sample of the block's last kRingSamples exceeds kRingLevel.
    static bool rings(const float* buffer, int samples);
};

}  // namespace halvenmoor
