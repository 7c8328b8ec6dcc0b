/*
 * Computes the coefficient tables of BiquadTable, two filter kinds per call of design_pair.
 * build() designs both pairs at once, while the two-argument constructor only allocates and leaves
 * each pair to the first kind() call that needs it. Both ways run the same arithmetic on
 * sample_rate_ and mapping_, so these must be set before any design. The two accessors at the end
 * hold one shared table each.
 */
#include "dsp/biquad_table.h"

#include <cmath>

namespace halvenmoor {
namespace {

constexpr double kInv127 = 0.007874015748031496;  // 1/127
constexpr float kTwoPi = 6.2831855f;

double fourth_power(double x) {
    const double x2 = x * x;
    return x2 * x2;
}

// Stores one entry: the coefficients normalised by a0, feedback terms negated.
void store(float* out, float b0, float b1, float b2, float a0, float a1, float a2) {
    // The reciprocal is rounded to float before the double products, so dividing by a0 directly
    // could change the last bits of an entry.
    const float inv = static_cast<float>(1.0 / a0);
    out[0] = static_cast<float>(static_cast<double>(b0) * inv);
    out[1] = static_cast<float>(static_cast<double>(b1) * inv);
    out[2] = static_cast<float>(static_cast<double>(b2) * inv);
    out[3] = static_cast<float>(-static_cast<double>(a1) * inv);
    out[4] = static_cast<float>(-static_cast<double>(a2) * inv);
}

}  // namespace

// The new floats are uninitialised: a kind's part holds no usable values until design_pair has
// written it.
BiquadTable::BiquadTable(int sample_rate, ResonanceMapping mapping)
    : data_(new float[kKinds * kKindSize]),
      sample_rate_(sample_rate),
      mapping_(mapping),
      on_first_use_(true) {}

void BiquadTable::build(int sample_rate, ResonanceMapping mapping) {
    sample_rate_ = sample_rate;
    mapping_ = mapping;
    on_first_use_ = false;
    // Replacing the storage invalidates pointers that kind() or entry() gave out earlier.
    data_.reset(new float[kKinds * kKindSize]);
    design_pair(0);
    design_pair(1);
}

void BiquadTable::design_pair(int pair) const {
    float* const data = data_.get();
    const double rate = static_cast<float>(sample_rate_);
    for (int a = 0; a < kCutoffSteps; ++a) {
        // Cutoff 380 x 50^((a + 1)/128) - 361 Hz, normalised by the sample rate.
        const float f = static_cast<float>(biquad_step_hz(a) / rate);
        // Intermediates are rounded to float and widened again, so dropping a cast can change
        // table bits.
        const float w = static_cast<float>(static_cast<double>(kTwoPi) * f);
        const float sn = static_cast<float>(std::sin(static_cast<double>(w)));
        const float cs = static_cast<float>(std::cos(static_cast<double>(w)));
        // Low-pass and high-pass width grows a little with the cutoff: (Hz / 19000 + 1.9) / 2.9.
        const float d =
            static_cast<float>((rate * f * 5.263157800072804e-05 + 1.9) * 0.3448275862068966);
        const float a1 = static_cast<float>(-2.0 * cs);
        for (int b = 0; b < kResonanceSteps; ++b) {
            const size_t at = (static_cast<size_t>(a) * kResonanceSteps + b) * kCoefficients;
            if (pair == 0) {
                // With d = 1, index 0 gives x of about 23 and q of about 0.27 under offset, but 0
                // and 0.1 under plain. Index 127 gives q of about 128.5 and 160.1.
                const float x = mapping_ == ResonanceMapping::offset
                                    ? static_cast<float>(d * static_cast<float>(b + 30) * 0.765625)
                                    : d * static_cast<float>(b);
                const float q = static_cast<float>(fourth_power(x * kInv127) * 160.0 + 0.1);
                const float alpha = static_cast<float>(sn / static_cast<double>(q));
                const float a0 = static_cast<float>(1.0 + alpha);
                const float a2 = static_cast<float>(1.0 - alpha);
                const float lp0 = static_cast<float>((1.0 - cs) / 2.0);
                const float lp1 = static_cast<float>(1.0 - cs);
                // b0 + b1 + b2 and a0 + a1 + a2 both equal 2(1 − cs), so the low-pass passes DC at
                // gain 1.
                store(&data[kLowPass * kKindSize + at], lp0, lp1, lp0, a0, a1, a2);
                const float hp0 = static_cast<float>((1.0 + cs) / 2.0);
                const float hp1 = static_cast<float>(-(1.0 + cs));
                store(&data[kHighPass * kKindSize + at], hp0, hp1, hp0, a0, a1, a2);
            } else {
                // Band-pass and notch: Q acts as ln(2)/2 times the bandwidth in octaves.
                const float q = static_cast<float>(fourth_power(b * kInv127) * 4.0 + 0.1);
                const double wd = w, snd = sn;
                // Dividing by snd needs w strictly between 0 and pi. The top step, 18,639 Hz, is
                // below half of 44,100 Hz, so both shared tables meet this.
                const float alpha = static_cast<float>(snd * std::sinh(wd * q / snd));
                const float a0 = static_cast<float>(1.0 + alpha);
                const float a2 = static_cast<float>(1.0 - alpha);
                const float minus_alpha = -alpha;
                store(&data[kBandPass * kKindSize + at], alpha, 0.0f, minus_alpha, a0, a1, a2);
                // With b1 equal to a1 and b0 = b2 = 1, the zeros lie on the unit circle at angle
                // w.
                store(&data[kNotch * kKindSize + at], 1.0f, a1, 1.0f, a0, a1, a2);
            }
        }
    }
}

const BiquadTable& synth_biquad_table() {
    static const BiquadTable table(88200, ResonanceMapping::offset);
    return table;
}

const BiquadTable& effect_biquad_table() {
    static const BiquadTable table(44100, ResonanceMapping::plain);
    return table;
}

}  // namespace halvenmoor
