#pragma once

#include <cstdint>
#include <span>

#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"
#include "machines/filters/parameq_kernels.h"

namespace halvenmoor {

// One equaliser band: a biquad in transposed direct form II with separate left and right
// states. The defaults are a pass-through (b0 = 1, all else 0) with zero states, which a band
// keeps until its first design; the settings default to a 0 dB peak at about 632 Hz with
// Q 1 (the words 32767, 360 and 512), so that a first row giving only some of them designs
// a band that still passes the signal unchanged.
struct EqBand {
    int type = 1;                   // 0 low shelf, 1 peak, any other value high shelf
    float frequency = 632.455532f;  // Hz
    float gain = 1.0f;              // linear amplitude factor G
    float q = 1.0f;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;  // feed-forward, normalised by a0
    float a1n = 0.0f, a2n = 0.0f;           // −a1/a0, −a2/a0
    float z1L = 0.0f, z2L = 0.0f, z1R = 0.0f, z2R = 0.0f;

    // Computes the coefficients from type, frequency, gain and q; keeps the states.
    void design();
};

// Stereo parametric equaliser: one band per track (low shelf, peak or high shelf), the bands
// in series in track order. Reports silence once a block ends quietly, and then costs nothing
// until input returns.
//
// Track group (7 bytes, words little-endian):
//   0     band_type       0 low shelf, 1 peak, other high shelf; clears the band's states.
//                         255 = no value
//   1-2   band_frequency  20 × 1000^(v/65534) Hz, 65535 = no value
//   3-4   band_gain       (v − 360)/10 dB, 65535 = no value
//   5-6   band_q          16^((v − 512)/512), 65535 = no value
class ParameqMachine final : public Machine {
  public:
    static constexpr int kMaxBands = parameq_kernels::kMaxBands;

    explicit ParameqMachine(const SongTiming& timing);

    // Byte offsets of the track group's fields, named as the layout names them.
    struct TrackOffset {
        enum : uint16_t {
            band_type = 0,
            band_frequency = 1,
            band_gain = 3,
            band_q = 5,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 0;
    static constexpr uint16_t kTrackBytes = 7;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }
    // At most 32 tracks.
    static void validate_setup(std::span<const uint8_t> init_data, uint16_t track_count,
                               Problems& problems);

    void init(std::span<const uint8_t> /*init_data*/) override {}
    void set_track_count(int count) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    // Bands in use: the track count, limited to the 32 bands that exist.
    int band_count = 0;
    EqBand bands[kMaxBands];
    // True while the last processed block ended with signal.
    bool active = false;

  private:
    // The bands' coefficients widened for the block loop, refilled by every process call.
    // A member rather than a local, so that no call clears the room of 32 bands first
    // (a local must be cleared: the compiler cannot see that only the bands in use are read).
    parameq_kernels::BandCoefficients widened[kMaxBands] = {};
};

}  // namespace halvenmoor
