#pragma once

#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// Stereo panner: cross-feeds one channel into the other with a linear law, so each input
// channel's two gains add up to 1 and the mono sum is kept.
class SpanMachine final : public Machine {
  public:
    explicit SpanMachine(const SongTiming& /*timing*/) {}

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            pan = 0,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 1;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }

    void init(std::span<const uint8_t> /*init_data*/) override {}
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    // The four mixing gains; the default is the centre, which leaves the signal unchanged.
    float left_from_left = 1.0f;
    float left_from_right = 0.0f;
    float right_from_left = 0.0f;
    float right_from_right = 1.0f;
};

}  // namespace halvenmoor
