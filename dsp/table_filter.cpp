#include "dsp/table_filter.h"

#include <algorithm>

#include "dsp/float_to_int.h"

namespace halvenmoor {

const float* TableFilter::entry(float cutoff, float resonance) const {
    const int a = std::clamp(trunc_to_i32(static_cast<double>(cutoff) * 127.0), 0, 127);
    const int b = std::clamp(trunc_to_i32(static_cast<double>(resonance) * 127.0), 0, 127);
    return coefficients + (a * BiquadTable::kResonanceSteps + b) * BiquadTable::kCoefficients;
}

void TableFilter::run(float* buffer, int frames, float cutoff, float resonance) {
    if (!on()) return;
    Stepper s(*this, cutoff, resonance);
    for (int i = 0; i < frames; ++i) s.step(buffer + 2 * i);
    s.store();
}

void TableFilter::run_plain(float* buffer, int frames, float cutoff, float resonance) {
    if (!on()) return;
    const float* c = entry(cutoff, resonance);
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4];
    float l1 = left_s1, l2 = left_s2, r1 = right_s1, r2 = right_s2;
    for (int i = 0; i < frames; ++i) {
        const double l = buffer[2 * i];
        const float lo = static_cast<float>(c0 * l + l1);
        l1 = static_cast<float>(c1 * l + c3 * lo + l2);
        l2 = static_cast<float>(c2 * l + c4 * lo);
        buffer[2 * i] = lo;
        const double r = buffer[2 * i + 1];
        const float ro = static_cast<float>(c0 * r + r1);
        r1 = static_cast<float>(c1 * r + c3 * ro + r2);
        r2 = static_cast<float>(c2 * r + c4 * ro);
        buffer[2 * i + 1] = ro;
    }
    left_s1 = l1;
    left_s2 = l2;
    right_s1 = r1;
    right_s2 = r2;
}

}  // namespace halvenmoor
