#include "pfilter_machine.h"

#include <cmath>
#include <cstring>

namespace halvenmoor {
namespace {

constexpr ParamValueName kHpTypeNames[] = {
    {0, "butterworth_2"}, {1, "chebyshev_2"}, {2, "butterworth_3"}, {3, "chebyshev_3"},
    {4, "butterworth_4"}, {5, "chebyshev_4"}, {6, "off"},           {17, "allpass_1"},
    {18, "allpass_2"},    {19, "allpass_3"},
};
// The stage type is the byte OR 16, so 1..3 and 17..19 give the same cascades.
constexpr ParamValueName kApTypeNames[] = {
    {0, "off"},
    {1, "allpass_1"},
    {2, "allpass_2"},
    {3, "allpass_3"},
};

constexpr ParamField kFields[] = {
    {"hp_type", 0, ParamWidth::u8, 0xFF, 0, 0xFE, kHpTypeNames},
    {"hp_cutoff", 1, ParamWidth::u16, 0xFFFF, 0, 0xFFFE},
    {"hp_ripple", 3, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"ap_type", 4, ParamWidth::u8, 0xFF, 0, 0xFE, kApTypeNames},
    {"ap_frequency", 5, ParamWidth::u16, 0xFFFF, 0, 0xFFFE},
    // Radius v × 0.0062109375 + 0.2 reaches 1, where the allpass turns unstable, above 128.
    {"ap_radius", 7, ParamWidth::u8, 0xFF, 0, 128},
};
const ParamLayout kLayout{kFields, {}};

// hp_type 6 and ap_type 0 switch both stages off; everything else is left unset.
constexpr uint8_t kCreationDefaults[12] = {6,    0xFF, 0xFF, 0xFF, 0,    0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// hp_cutoff: 1/(256 × 44100) cycles per sample per step, so v/256 Hz.
constexpr double kCutoffScale = 8.857709750566894e-8;
// hp_ripple: dB per step.
constexpr double kRippleScale = 0.046875;
// ap_frequency: the pole angle is 60/44100 rad per sample at 0 and grows by a factor 200/3
// every 32768 steps (about 0.0907 rad at 32768).
constexpr double kApBaseAngle = 0.001360544217687075;
constexpr double kApAngleBase = 66.66666666666667;
// ap_radius: radius per step and at step 0.
constexpr double kRadiusScale = 0.0062109375;
constexpr double kRadiusOffset = 0.2;

void set_both(FilterStage& l, FilterStage& r, void (FilterStage::*set)(double), double v) {
    (l.*set)(v);
    (r.*set)(v);
}

void set_type_both(FilterStage& l, FilterStage& r, int t) {
    l.set_type(t);
    l.reset();
    r.set_type(t);
    r.reset();
}

}  // namespace

PfilterMachine::PfilterMachine(const SongTiming& /*timing*/) {
    // Each stage starts as type 0 at 0.001 with parameter 0.1 and is designed at once: until
    // a type arrives, both stages are second-order Butterworth high-passes at 44.1 Hz.
    hp_left.reset();
    hp_right.reset();
    ap_left.reset();
    ap_right.reset();
}

const ParamLayout& PfilterMachine::param_layout() {
    return kLayout;
}

std::span<const uint8_t> PfilterMachine::creation_defaults() {
    return kCreationDefaults;
}

void PfilterMachine::tick() {
    const uint8_t* p = global_params;
    // A type byte clears the history and designs at once, even when the type is unchanged.
    if (p[0] != 0xFF) set_type_both(hp_left, hp_right, p[0]);
    const uint16_t cutoff = read_u16(p + 1);
    if (cutoff != 0xFFFF) {
        set_both(hp_left, hp_right, &FilterStage::set_frequency, cutoff * kCutoffScale);
    }
    if (p[3] != 0xFF) set_both(hp_left, hp_right, &FilterStage::set_parameter, p[3] * kRippleScale);
    if (p[4] != 0xFF) set_type_both(ap_left, ap_right, p[4] | 16);
    const uint16_t ap_frequency = read_u16(p + 5);
    if (ap_frequency != 0xFFFF) {
        const double angle = kApBaseAngle * std::pow(kApAngleBase, ap_frequency / 32768.0);
        set_both(ap_left, ap_right, &FilterStage::set_frequency, angle);
    }
    // Bytes above 128 would give radii of 1 and more; the stage lowers them to 0.995.
    if (p[7] != 0xFF) {
        set_both(ap_left, ap_right, &FilterStage::set_parameter,
                 p[7] * kRadiusScale + kRadiusOffset);
    }
}

bool PfilterMachine::process(float* buffer, int frames, bool has_input) {
    if (!has_input) {
        // Without input the stages ring out from their history over a zeroed buffer. Once
        // every stage is at rest that comes out as zeros and changes nothing, so it is
        // skipped; the results are what the stages would report for zeros.
        if (ap_left.at_rest() && ap_right.at_rest() && hp_left.at_rest() && hp_right.at_rest()) {
            const bool out = hp_left.section_count == 0 || hp_right.section_count == 0;
            if (out) std::memset(buffer, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
            return out;
        }
        std::memset(buffer, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    }
    ap_left.run(buffer, frames, 2);
    ap_right.run(buffer + 1, frames, 2);
    const bool left = hp_left.run(buffer, frames, 2);
    const bool right = hp_right.run(buffer + 1, frames, 2);
    return has_input || left || right;
}

}  // namespace halvenmoor
