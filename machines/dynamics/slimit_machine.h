#pragma once

#include <array>
#include <cstdint>

#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// Stereo peak limiter with 63 frames of look-ahead. The signal is delayed by 63 frames; a new
// peak lowers the gain of the frames still waiting along a raised-cosine ramp, so the gain
// has reached its new value when the peak is played. The release then starts almost as a
// hold and reaches its full rate over 64 frames.
class SlimitMachine final : public Machine {
  public:
    static constexpr int kRingFrames = 64;
    static constexpr int kLookahead = kRingFrames - 1;  // 63 frames of delay
    // Release byte used until a tick gives one: 10^((112 - 48) / 32) = 100 ms.
    static constexpr uint8_t kDefaultReleaseByte = 112;

    explicit SlimitMachine(const SongTiming& /*timing*/);

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            bypass = 0,
            reserved_1 = 1,
            threshold = 2,
            output_level = 3,
            release = 4,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 5;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }

    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    // Release factor per frame for a release byte: t = 10^((p - 48) / 32) ms,
    // d = exp(-1 / (t x 44.1)).
    static double release_factor(uint8_t p);

    int bypass = 0;             // 0 limit, other: leave the input untouched (limits by default)
    double threshold = 1.0;     // T, 1.0 = a magnitude of 32768
    double output_level = 1.0;  // O
    double makeup = 1.0;        // O / T
    double release = 0.0;       // d
    std::array<double, kRingFrames> fade{};           // W
    std::array<double, kRingFrames> release_curve{};  // R
    int countdown = kLookahead;                       // k: index into R, 63 right after a peak
    double excess = 0.0;                              // e: level above T that the gain is set for
    std::array<std::array<double, 2>, kRingFrames> ring{};
    int write_index = 0;  // w

  private:
    void set_release(uint8_t p);
};

}  // namespace halvenmoor
