#include "fungus_oscillators.h"

#include <algorithm>
#include <bit>

#include "dsp/float_to_int.h"

namespace halvenmoor {
namespace {

// Index of the highest set bit; 0 for 0.
int highest_bit(uint32_t x) {
    return x == 0 ? 0 : 31 - std::countl_zero(x);
}

// One oscillator read by mode: 0 at phase + offset; 1 the difference of the reads at phase
// and at phase + offset (a saw minus itself half a cycle later is a pulse); 2 their product
// in 16-bit units; any other mode the plain read at phase. Table indices are phase >> 21.
int32_t read_mode(const int16_t* t, uint32_t phase, uint32_t offset, int mode) {
    switch (mode) {
        case 0:
            return t[(phase + offset) >> 21];
        case 1:
            return t[phase >> 21] - t[(phase + offset) >> 21];
        case 2:
            return (t[phase >> 21] * t[(phase + offset) >> 21]) >> 15;
        default:
            return t[phase >> 21];
    }
}

}  // namespace

int FungusOscillators::osc1_level(uint32_t k) {
    const int b = highest_bit(k);
    return b <= 21 ? 0 : std::min(b - 21, 8);
}

int FungusOscillators::sub_level(uint32_t k) {
    const int b = highest_bit(k);
    if (b <= 22) return 0;
    return b == 31 ? 8 : std::min(b - 22, 7);
}

int FungusOscillators::osc2_level(uint32_t m) {
    return std::clamp(highest_bit(m) - 22, 0, 8);
}

void FungusOscillators::render(const FungusOscillatorSetup& s, float* out, int n,
                               NoiseGenerator& noise) {
    std::fill(out, out + 2 * n, 0.0f);
    const int copies = std::clamp(s.copies, 0, kMaxCopies);
    const uint32_t depth = static_cast<uint32_t>(s.pm_depth);
    for (int j = 0; j < copies; ++j) {
        const auto c = static_cast<std::size_t>(j);
        // Placement: the sub oscillator at F, oscillators 1 and 2 at F -/+ spread within
        // -1..1. F itself is not limited, so a copy beyond the edge pulls one side negative.
        const double f = static_cast<double>(s.pan_offset[c]) + s.pan;
        const double g = std::clamp(f - s.spread, -1.0, 1.0);
        const double h = std::clamp(f + s.spread, -1.0, 1.0);
        const double g_left = (1.0 - g) / 2.0, g_right = (1.0 + g) / 2.0;
        const double h_left = (1.0 - h) / 2.0, h_right = (1.0 + h) / 2.0;
        const double f_left = (1.0 - f) / 2.0, f_right = (1.0 + f) / 2.0;

        const double d = s.detune[c];
        const uint32_t k1 = trunc_wrap_u32(s.base_increment * s.pitch_factor1 * d);
        const uint32_t m2 = trunc_wrap_u32(s.osc2_ratio * s.pitch_factor2 * s.base_increment * d);
        const uint32_t k_sub = static_cast<uint32_t>(static_cast<int32_t>(k1) >> 1);

        const int16_t* t1 = s.osc1_table + kLevelStride * osc1_level(k1);
        const int16_t* t2 = s.osc2_table + kLevelStride * osc2_level(m2);
        const int16_t* ts = s.sub_table + kLevelStride * sub_level(k1);

        uint32_t ph1 = osc1[c], ph2 = osc2[c], phs = sub[c];
        for (int k = 0; k < n; ++k) {
            const int32_t v =
                s.osc2_noise ? noise.next() : read_mode(t2, ph2, s.osc2_offset, s.osc2_mode);
            int32_t w;
            if (s.osc1_noise) {
                w = noise.next();
            } else {
                const uint32_t x = ph1 - static_cast<uint32_t>(v) * depth;
                w = read_mode(t1, x, s.osc1_offset, s.osc1_mode);
            }
            const double xs = w * s.osc1_gain;
            const double ys = v * s.osc2_gain;
            double left, right;
            if (s.combine_mode == 1) {
                left = xs * g_left - ys * h_left;
                right = xs * g_right - ys * h_right;
            } else if (s.combine_mode == 2) {
                left = h_left * g_left * xs * ys / 8192.0;
                right = h_right * g_right * xs * ys / 8192.0;
            } else {
                left = xs * g_left + ys * h_left;
                right = xs * g_right + ys * h_right;
            }
            const double sv = ts[phs >> 21];
            out[2 * k] = static_cast<float>(out[2 * k] + (sv * f_left * s.sub_gain + left));
            out[2 * k + 1] =
                static_cast<float>(out[2 * k + 1] + (sv * f_right * s.sub_gain + right));

            phs += k_sub;
            ph2 += m2;
            if (s.hard_sync) {
                const uint32_t next = ph1 + k1;
                // Oscillator 1 wrapped: oscillator 2 restarts at the fraction of its cycle
                // that matches oscillator 1's overshoot. next < k1, so the quotient < m2.
                if (next < ph1) {
                    ph2 = static_cast<uint32_t>((static_cast<uint64_t>(next) * m2) / k1);
                }
                ph1 = next;
            } else {
                ph1 += k1;
            }
        }
        osc1[c] = ph1;
        osc2[c] = ph2;
        sub[c] = phs;
    }
}

}  // namespace halvenmoor
