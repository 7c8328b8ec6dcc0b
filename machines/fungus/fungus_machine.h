#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dsp/noise_generator.h"
#include "fungus_init_data.h"
#include "fungus_modulation.h"
#include "fungus_settings.h"
#include "fungus_voice.h"
#include "halfband_decimator.h"
#include "octave_factor_table.h"
#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

class WaveformBank;

// The polyphonic synthesizer: 16 voices, one per track, each with two wavetable oscillators
// (phase modulation, hard sync), a sub oscillator, up to 16 unison copies, five envelopes
// and two filters; two LFOs shared by all voices. It renders at 88,200 Hz in chunks of at
// most 64 frames and decimates to 44,100 Hz with a halfband filter.
class FungusMachine final : public Machine {
  public:
    static constexpr int kVoices = 16;
    static constexpr int kChunkFrames = 64;
    // Scratch mix: interleaved stereo at 88,200 Hz, room for 1024 oversampled frames.
    static constexpr int kMixFloats = 2048;

    explicit FungusMachine(const SongTiming& timing);
    FungusMachine(const FungusMachine&) = delete;
    FungusMachine& operator=(const FungusMachine&) = delete;

    // Byte offsets of the global block's fields, named as the layout names them.
    struct Offset {
        enum : uint16_t {
            osc1_wave = 0,
            osc1_offset = 1,
            osc1_mode = 2,
            osc2_wave = 3,
            osc2_offset = 4,
            osc2_mode = 5,
            osc2_transpose = 6,
            osc2_fine = 7,
            phase_mode = 8,
            pm_invert = 9,
            pm_depth = 10,
            pm_env_morph = 11,
            pm_env_amount = 12,
            osc_spread = 13,
            osc_balance = 14,
            combine_mode = 15,
            subosc_wave = 16,
            subosc_level = 17,
            pitch_env_morph = 18,
            pitch_env_amount = 19,
            pitch_env_target = 20,
            glide_time = 21,
            glide_retrigger = 22,
            filter_a_type = 23,
            filter_a_cutoff = 24,
            filter_a_resonance = 25,
            filter_a_env_morph = 26,
            filter_a_env_amount = 27,
            filter_b_type = 28,
            filter_b_cutoff = 29,
            filter_b_resonance = 30,
            filter_b_env_morph = 31,
            filter_b_env_amount = 32,
            filter_routing = 33,
            amp_env_morph = 34,
            lfo1_wave = 35,
            lfo1_rate = 36,
            lfo1_phase = 37,
            lfo1_amount = 38,
            lfo1_target = 39,
            lfo2_wave = 40,
            lfo2_rate = 41,
            lfo2_phase = 42,
            lfo2_amount = 43,
            lfo2_target = 44,
            unison_voices = 45,
            unison_detune = 46,
            unison_spread = 47,
        };
    };
    // Byte offsets of the track group's fields, named as the layout names them.
    struct TrackOffset {
        enum : uint16_t {
            note = 0,
            velocity = 1,
            delay = 2,
            length = 3,
            pan = 4,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 48;
    static constexpr uint16_t kTrackBytes = 5;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }
    // The creation-time block a song starts from: oscillator 2's transpose and fine ratios
    // at 64, the voice's own pitch (the machine's own 0 holds oscillator 2 still).
    static std::span<const uint8_t> creation_defaults();
    // Track count at most 16, and the five envelopes within their limits.
    static void validate_setup(std::span<const uint8_t> init_data, uint16_t track_count,
                               Problems& problems);

    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    // frames: 1..128 (at most 512, the room of the scratch mix).
    bool process(float* buffer, int frames, bool has_input) override;
    // The same with each voice's chunk done whole before the next voice's (process steps the
    // filters of a group of voices through a chunk together): the reference that process
    // must match bit for bit.
    bool process_voice_by_voice(float* buffer, int frames);

    const FungusSettings& settings() const { return settings_; }
    const FungusInitData& init_data() const { return init_data_; }
    const FungusChunkValues& chunk() const { return modulation_.chunk(); }
    NoiseGenerator& noise() { return noise_; }
    int32_t samples_per_tick() const { return timing_.samples_per_tick; }
    bool any_voice_active() const { return any_voice_active_; }

    // Level 0 of waveform-bank shape 0..3.
    const int16_t* shape_table(int shape) const;

    FungusVoice& voice(int i) { return voices_[static_cast<std::size_t>(i)]; }
    FungusModulation& modulation() { return modulation_; }
    std::array<HalfbandDecimator, 2>& halfband() { return halfband_; }

  private:
    template <bool kPaired>
    bool process_impl(float* buffer, int frames);
    void apply_global(const uint8_t* g);
    int voices_in_use() const;

    const SongTiming& timing_;
    const WaveformBank* bank_ = nullptr;
    const OctaveFactorTable* octave_factors_ = nullptr;
    FungusSettings settings_{};
    FungusInitData init_data_{};
    FungusModulation modulation_{};
    NoiseGenerator noise_{};
    std::array<FungusVoice, kVoices> voices_{};
    std::array<HalfbandDecimator, 2> halfband_{};
    std::array<HalfbandDecimator, 2> halfband_before_{};  // see process_impl
    std::array<float, kMixFloats> mix_{};
    // Output frames decimated while later chunks render, before the block is known to sound.
    std::array<float, kMixFloats / 2> decimated_{};
    bool any_voice_active_ = false;
};

}  // namespace halvenmoor
