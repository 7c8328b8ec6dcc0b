/*
 * Forms the control values for one chunk from the settings, the two cutoff slides and the two
 * LFOs. chunk_start must run first: it moves the slides and LFOs on and overwrites the chunk
 * values with unmodulated ones. apply_targets then modulates those values in place, so a second
 * call without a new chunk_start would add the LFO swings twice. The slides and settings are never
 * modulated themselves, so no swing carries over into the next chunk.
 */
#include "fungus_modulation.h"

#include <algorithm>

namespace halvenmoor {
namespace {

// 1/(127 x 32768) in single precision: amount 127 and a full LFO swing move a value by
// almost 1.
constexpr double kLfoScale = 2.4029588985285955e-07;

// value + l x kLfoScale, stored back as a float.
void add_scaled(float& value, int32_t l) {
    value = static_cast<float>(static_cast<double>(value) + l * kLfoScale);
}

}  // namespace

void FungusModulation::start_slide(int which, float target, int32_t samples_per_tick) {
    Slide& s = slides[static_cast<std::size_t>(which)];
    s.remaining = static_cast<float>(samples_per_tick);
    // Measured from the current value, so a slide restarted midway goes on without a jump: from
    // 0.2 to 0.7 in 100 frames the step is 0.005.
    s.step = static_cast<float>((static_cast<double>(target) - s.current) / samples_per_tick);
}

void FungusModulation::chunk_start(int n, const FungusSettings& settings, NoiseGenerator& noise) {
    for (Slide& s : slides) {
        if (s.remaining == 0.0f) continue;
        // remaining holds a whole number of frames, at most samples_per_tick.
        const int k = std::min(n, static_cast<int>(s.remaining));
        // The last advance covers just the frames left: with 100 remaining and chunks of 64, k is
        // 64, then 36, and the slide is idle.
        s.current = static_cast<float>(s.current + static_cast<double>(s.step) * k);
        s.remaining = static_cast<float>(s.remaining - static_cast<float>(k));
    }

    FungusChunkValues& c = chunk_;
    c.osc1_offset = settings.osc1_offset;
    c.osc2_offset = settings.osc2_offset;
    c.pm_depth = settings.pm_depth;
    c.cutoff_a = slides[0].current;
    c.resonance_a = settings.filter_a_resonance;
    c.env_amount_a = settings.filter_a_env_amount;
    c.cutoff_b = slides[1].current;
    c.resonance_b = settings.filter_b_resonance;
    c.env_amount_b = settings.filter_b_env_amount;
    c.pitch_factor1 = 1.0f;
    c.pitch_factor2 = 1.0f;
    c.volume = 1.0f;
    c.balance = settings.osc_balance;

    for (FungusLfo& lfo : lfos) lfo.advance(n, noise);
}

void FungusModulation::apply_targets(const OctaveFactorTable& octave_factors) {
    FungusChunkValues& c = chunk_;
    for (const FungusLfo& lfo : lfos) {
        // amount <= 254 and |value| <= 32768, so l fits 32 bits.
        const int32_t l = lfo.amount * lfo.value;
        switch (lfo.target) {
            case kPitch1:
                // Multiplied rather than assigned, so two LFOs on the same pitch combine.
                c.pitch_factor1 = static_cast<float>(
                    static_cast<double>(c.pitch_factor1) *
                    octave_factors.clamped((l >> 7) + OctaveFactorTable::kCentre));
                break;
            case kPitch2:
                c.pitch_factor2 = static_cast<float>(
                    static_cast<double>(c.pitch_factor2) *
                    octave_factors.clamped((l >> 7) + OctaveFactorTable::kCentre));
                break;
            case kOffset1:
                // The cast before the shift lets a negative swing wrap modulo 2^32, which moves
                // the phase offset backwards.
                c.osc1_offset += static_cast<uint32_t>(l) << 8;
                break;
            case kOffset2:
                c.osc2_offset += static_cast<uint32_t>(l) << 8;
                break;
            case kPmDepth:
                c.pm_depth += l >> 6;
                // Limited after each LFO, so the order counts: 100 - 300 + 200 ends at 200, not 0.
                if (c.pm_depth < 0) c.pm_depth = 0;
                break;
            case kBalance:
                c.balance += l >> 16;
                break;
            case kCutoffA:
                add_scaled(c.cutoff_a, l);
                break;
            case kResonanceA:
                add_scaled(c.resonance_a, l);
                break;
            case kEnvAmountA:
                add_scaled(c.env_amount_a, l);
                break;
            case kCutoffB:
                add_scaled(c.cutoff_b, l);
                break;
            case kResonanceB:
                add_scaled(c.resonance_b, l);
                break;
            case kEnvAmountB:
                add_scaled(c.env_amount_b, l);
                break;
            case kVolume:
                add_scaled(c.volume, l);
                break;
            default:
                break;
        }
    }
    // Limited only after both LFOs, so opposite swings can cancel outside the range first.
    c.balance = std::clamp(c.balance, 0, 128);
    const double h = c.balance / 128.0;
    // The two gains share out the volume: balance 32 gives oscillator 1 0.75 of it and oscillator
    // 2 0.25.
    c.osc1_gain = static_cast<float>((1.0 - h) * c.volume);
    c.osc2_gain = static_cast<float>(h * c.volume);
}

}  // namespace halvenmoor
