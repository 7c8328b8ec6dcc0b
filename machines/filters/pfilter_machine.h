#pragma once

#include <cstdint>
#include <span>

#include "machines/filters/filter_stage.h"
#include "machines/filters/pfilter_kernels.h"
#include "dsp/avx_encoding.h"
#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// Low-cut filter effect: each channel runs through an allpass stage (up to three
// second-order allpass sections, which shift phase and keep magnitude) and then a high-pass
// stage (Butterworth or Chebyshev, order 2 to 4, cutoff up to 256 Hz). Both channels have
// their own stages with the same settings.
//
// Global block (12 bytes, words little-endian):
//   0     hp_type       high-pass stage type (FilterStage types), 255 = no value
//   1-2   hp_cutoff     v/256 Hz (v × 8.857709750566894e-8 cycles per sample), 65535 = no value
//   3     hp_ripple     v × 0.046875 dB of Chebyshev ripple, 255 = no value
//   4     ap_type       allpass stage type v OR 16: 17..19 give 1..3 sections, else off
//   5-6   ap_frequency  pole angle 0.001360544217687075 × (200/3)^(v/32768) rad per sample
//   7     ap_radius     pole radius v × 0.0062109375 + 0.2; at most 128 (radius 0.995)
//   8-11  not read
class PfilterMachine final : public Machine {
  public:
    explicit PfilterMachine(const SongTiming& timing);

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            hp_type = 0,
            hp_cutoff = 1,
            hp_ripple = 3,
            ap_type = 4,
            ap_frequency = 5,
            ap_radius = 7,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 12;
    static constexpr uint16_t kTrackBytes = 0;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }
    // Values songtool writes into the creation-time block for fields the song leaves out:
    // both stages off, so that an unset filter passes its input unchanged. 0xFF/0xFFFF
    // entries mean "no value".
    static std::span<const uint8_t> creation_defaults();

    void init(std::span<const uint8_t> /*init_data*/) override {}
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;

    FilterStage hp_left;
    FilterStage hp_right;
    FilterStage ap_left;
    FilterStage ap_right;
    // Keeps the SSE2 build of the joined pass where the processor has AVX too, so that the
    // tests check both builds.
    bool narrow = false;

  private:
    // Runs all four stages in one pass when that gives the same result as running them one
    // after another (settled, equal designs on both channels); returns false otherwise.
    // left and right receive the high-pass stages' reports.
    // In named steps: whether the pass applies, the stages' sections gathered into one
    // chain, the chain run, the histories scattered back, the high-pass gain and reports.
    bool run_joined(float* buffer, int frames, bool& left, bool& right);
#if defined(HALVENMOOR_AVX_ENCODING)
    HALVENMOOR_AVX_CLONE bool run_joined_avx(float* buffer, int frames, bool& left, bool& right);
#endif
    bool can_join(int frames) const;
    using ChainSection = pfilter_kernels::ChainSection;
    static void gather_sections(const FilterStage& l, const FilterStage& r, ChainSection* chain,
                                int& n);
    static void scatter_sections(const ChainSection* chain, int& n, FilterStage& l,
                                 FilterStage& r);
    static void run_chain_of(int n, ChainSection* chain, float* buffer, int frames);
    void finish_highpass(float* buffer, int frames, bool& left, bool& right) const;
};

}  // namespace halvenmoor
