#pragma once

#include <array>
#include <cstdint>

namespace halvenmoor {

// The derived values of a synthesizer's global parameter bytes, as the last tick that gave
// each byte left them. Values that no tick has given yet are zero, except where noted.
struct FungusSettings {
    static constexpr int kMaxUnison = 16;

    // Waveform choices: level 0 of a shape of the waveform bank. They reach a voice at its
    // next note-on; the noise switches act on every voice at once.
    const int16_t* osc1_table = nullptr;
    const int16_t* osc2_table = nullptr;
    const int16_t* sub_table = nullptr;
    bool osc1_noise = false;
    bool osc2_noise = false;

    uint32_t osc1_offset = 0;  // phase offset, v/128 of a cycle
    uint32_t osc2_offset = 0;
    int osc1_mode = 0;  // 0 single read, 1 difference, 2 product, other: plain read
    int osc2_mode = 0;
    float osc2_transpose = 0.0f;  // frequency ratio, semitone steps
    float osc2_fine = 0.0f;       // frequency ratio, 1/63 semitone steps
    int phase_mode = 0;           // 1 copy at note-on, 2 hard sync, 3 reset at note-on
    int pm_invert = 0;
    int32_t pm_depth = 0;  // phase-modulation depth, v << 12
    float pm_env_morph = 0.0f;
    int32_t pm_env_amount = 0;  // (v - 64) << 11
    float osc_spread = 0.0f;    // -1..1: oscillators 1 and 2 placed apart by twice this
    int osc_balance = 0;        // 0..128: oscillator 2's share in 1/128
    int combine_mode = 0;       // 0 add, 1 subtract, 2 ring; others act like 0
    float subosc_level = 0.0f;
    float pitch_env_morph = 0.0f;
    float pitch_env_amount = 0.0f;  // frequency ratio - 1 at full envelope
    int pitch_env_target = 0;       // 0 all oscillators, other: oscillator 2 only
    int32_t glide_time = 0;         // oversampled frames per octave
    int glide_retrigger = 0;

    int filter_a_type = 0;  // 0 off, 1 low-pass, 2 high-pass, 3 band-pass, 4 notch, 5 24 dB
    float filter_a_resonance = 0.0f;
    float filter_a_env_morph = 0.0f;
    float filter_a_env_amount = 0.0f;  // -1..1
    int filter_b_type = 0;             // as filter A; 5 is a 12 dB low-pass here
    float filter_b_resonance = 0.0f;
    float filter_b_env_morph = 0.0f;
    float filter_b_env_amount = 0.0f;
    int filter_routing = 0;       // 0 series, other: parallel
    float routing_weight = 0.0f;  // parallel: filter B's share
    float amp_env_morph = 0.0f;

    int unison_count = 1;
    float unison_gain = 1.0f;  // sqrt(1 / count)
    float unison_detune = 0.0f;
    float unison_spread = 0.0f;
    // Per unison copy: frequency factor and pan offset. Until a tick gives one of the unison
    // bytes, every copy plays at the voice's pitch and place.
    std::array<float, kMaxUnison> detune_factor = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::array<float, kMaxUnison> pan_offset = {};

    // Refills the detune factors and pan offsets of copies 0 .. count - 1 from the unison
    // count, detune spread and pan spread.
    void update_unison();
};

}  // namespace halvenmoor
