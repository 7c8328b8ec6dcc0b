#pragma once

#include <array>
#include <cstdint>

#include "dsp/noise_generator.h"
#include "fungus_lfo.h"
#include "fungus_settings.h"
#include "octave_factor_table.h"

namespace halvenmoor {

// Control values shared by every voice of a synthesizer for one chunk: the parameters that
// the LFOs may move, copied from the settings at the chunk's start and then modulated.
struct FungusChunkValues {
    uint32_t osc1_offset = 0;
    uint32_t osc2_offset = 0;
    int32_t pm_depth = 0;
    float cutoff_a = 0.0f;
    float resonance_a = 0.0f;
    float env_amount_a = 0.0f;
    float cutoff_b = 0.0f;
    float resonance_b = 0.0f;
    float env_amount_b = 0.0f;
    float pitch_factor1 = 1.0f;  // oscillator 1 and the sub oscillator
    float pitch_factor2 = 1.0f;  // oscillator 2
    float volume = 1.0f;
    int32_t balance = 0;  // oscillator 2's share in 1/128, limited to 0..128 by apply_targets
    float osc1_gain = 0.0f;
    float osc2_gain = 0.0f;
};

// Control-rate modulation, once per chunk: the two filter-cutoff slides, the two LFOs, their
// targets, and the oscillator gains formed from the balance and the volume.
class FungusModulation {
  public:
    // LFO targets.
    enum Target {
        kNone = 0,
        kPitch1 = 1,
        kPitch2 = 2,
        kOffset1 = 3,
        kOffset2 = 4,
        kPmDepth = 5,
        kBalance = 6,
        kCutoffA = 7,
        kResonanceA = 8,
        kEnvAmountA = 9,
        kCutoffB = 10,
        kResonanceB = 11,
        kEnvAmountB = 12,
        kVolume = 13,
    };

    // A filter cutoff that moves to its target in equal steps over one tick's worth of
    // oversampled frames (half a tick of output). A straight line that stops at its target,
    // not dsp/one_pole.h's exponential smoother, so that one does not serve here.
    struct Slide {
        float current = 0.0f;
        float step = 0.0f;
        float remaining = 0.0f;  // oversampled frames left; 0 when idle
    };

    // Starts slide 0 (filter A) or 1 (filter B) towards `target`.
    void start_slide(int which, float target, int32_t samples_per_tick);

    // Chunk start: advances the slides by n oversampled frames, copies the modulated
    // parameters from `settings` and advances both LFOs. Runs whether or not a voice sounds.
    void chunk_start(int n, const FungusSettings& settings, NoiseGenerator& noise);

    // Applies the LFO targets to the chunk values and forms the oscillator gains.
    void apply_targets(const OctaveFactorTable& octave_factors);

    const FungusChunkValues& chunk() const { return chunk_; }

    std::array<FungusLfo, 2> lfos{};
    std::array<Slide, 2> slides{};

  private:
    FungusChunkValues chunk_{};
};

}  // namespace halvenmoor
