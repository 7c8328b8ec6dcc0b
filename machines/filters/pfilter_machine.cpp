#include "pfilter_machine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "machines/filters/pfilter_kernels.h"

namespace halvenmoor {
namespace {

using Offset = PfilterMachine::Offset;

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

// v/256 Hz.
constexpr ParamUnit kHpCutoff{
    ParamQuantity::frequency, [](uint16_t v, const UnitContext&) { return v / 256.0; }, 0, 65534};
// v x 0.046875 dB.
constexpr ParamUnit kHpRipple{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return v * 0.046875; }, 0, 254};
// The pole angle 0.001360544217687075 x (200/3)^(v/32768) radians per frame, in Hz at
// 44,100 frames a second.
constexpr ParamUnit kApFrequency{ParamQuantity::frequency,
                                 [](uint16_t v, const UnitContext&) {
                                     return 0.001360544217687075 *
                                            std::pow(200.0 / 3.0, v / 32768.0) * 44100.0 /
                                            (2.0 * 3.141592653589793);
                                 },
                                 0, 65534};

constexpr ParamField kFields[] = {
    {"hp_type", Offset::hp_type, ParamWidth::u8, 0xFF, 0, 0xFE, kHpTypeNames},
    {"hp_cutoff", Offset::hp_cutoff, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {}, ParamKind::plain,
     &kHpCutoff},
    {"hp_ripple", Offset::hp_ripple, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain,
     &kHpRipple},
    {"ap_type", Offset::ap_type, ParamWidth::u8, 0xFF, 0, 0xFE, kApTypeNames},
    {"ap_frequency", Offset::ap_frequency, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {},
     ParamKind::plain, &kApFrequency},
    // Radius v × 0.0062109375 + 0.2 reaches 1, where the allpass turns unstable, above 128.
    {"ap_radius", Offset::ap_radius, ParamWidth::u8, 0xFF, 0, 128},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= PfilterMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= PfilterMachine::kTrackBytes);

// hp_type 6 and ap_type 0 switch both stages off; everything else is left unset.
constexpr std::array<uint8_t, PfilterMachine::kGlobalBytes> kCreationDefaults = [] {
    std::array<uint8_t, PfilterMachine::kGlobalBytes> b{};
    b.fill(0xFF);
    b[Offset::hp_type] = 6;
    b[Offset::ap_type] = 0;
    return b;
}();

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

// The most sections the joined run handles: three allpass sections and four high-pass
// sections (a high-pass stage can also be set to an allpass type).
constexpr int kMaxChain = 2 * FilterStage::kMaxSections;

bool same_design(const FilterStage& a, const FilterStage& b) {
    if (a.section_count != b.section_count || a.gain != b.gain) return false;
    for (int k = 0; k < a.section_count; ++k) {
        const FilterSection& x = a.sections[k];
        const FilterSection& y = b.sections[k];
        if (x.c0 != y.c0 || x.c1 != y.c1 || x.c2 != y.c2 || x.c3 != y.c3 || x.c4 != y.c4) {
            return false;
        }
    }
    return true;
}

using pfilter_kernels::run_chain;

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

const ParamLayout PfilterMachine::kParamLayout = kLayout;

std::span<const uint8_t> PfilterMachine::creation_defaults() {
    return kCreationDefaults;
}

void PfilterMachine::tick() {
    const uint8_t* p = global_params;
    // A type byte clears the history and designs at once, even when the type is unchanged.
    if (p[Offset::hp_type] != 0xFF) set_type_both(hp_left, hp_right, p[Offset::hp_type]);
    const uint16_t cutoff = read_u16(p + Offset::hp_cutoff);
    if (cutoff != 0xFFFF) {
        set_both(hp_left, hp_right, &FilterStage::set_frequency, cutoff * kCutoffScale);
    }
    if (p[Offset::hp_ripple] != 0xFF)
        set_both(hp_left, hp_right, &FilterStage::set_parameter,
                 p[Offset::hp_ripple] * kRippleScale);
    if (p[Offset::ap_type] != 0xFF) set_type_both(ap_left, ap_right, p[Offset::ap_type] | 16);
    const uint16_t ap_frequency = read_u16(p + Offset::ap_frequency);
    if (ap_frequency != 0xFFFF) {
        const double angle = kApBaseAngle * std::pow(kApAngleBase, ap_frequency / 32768.0);
        set_both(ap_left, ap_right, &FilterStage::set_frequency, angle);
    }
    // Bytes above 128 would give radii of 1 and more; the stage lowers them to 0.995.
    if (p[Offset::ap_radius] != 0xFF) {
        set_both(ap_left, ap_right, &FilterStage::set_parameter,
                 p[Offset::ap_radius] * kRadiusScale + kRadiusOffset);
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
    bool left = false, right = false;
#if defined(HALVENMOOR_AVX_ENCODING)
    const bool joined = cpu_has_avx() && !narrow ? run_joined_avx(buffer, frames, left, right)
                                                 : run_joined(buffer, frames, left, right);
#else
    const bool joined = run_joined(buffer, frames, left, right);
#endif
    if (!joined) {
        ap_left.run(buffer, frames, 2);
        ap_right.run(buffer + 1, frames, 2);
        left = hp_left.run(buffer, frames, 2);
        right = hp_right.run(buffer + 1, frames, 2);
    }
    return has_input || left || right;
}

bool PfilterMachine::run_joined(float* buffer, int frames, bool& left, bool& right) {
    if (!can_join(frames)) return false;
    ChainSection chain[kMaxChain];
    int n = 0;
    gather_sections(ap_left, ap_right, chain, n);
    gather_sections(hp_left, hp_right, chain, n);
    run_chain_of(n, chain, buffer, frames);
    n = 0;
    scatter_sections(chain, n, ap_left, ap_right);
    scatter_sections(chain, n, hp_left, hp_right);
    finish_highpass(buffer, frames, left, right);
    return true;
}

#if defined(HALVENMOOR_AVX_ENCODING)
// run_joined in AVX's encoding, the chain kernels inlined into it.
bool PfilterMachine::run_joined_avx(float* buffer, int frames, bool& left, bool& right) {
    return run_joined(buffer, frames, left, right);
}
#endif

bool PfilterMachine::can_join(int frames) const {
    // Only for settled designs (no change to fade), the same on both channels, an allpass
    // stage of gain exactly 1 (so that its scaling is no operation and its report, which is
    // ignored, changes nothing), and blocks the stages would run in one piece.
    if (!(ap_left.designed && ap_right.designed && hp_left.designed && hp_right.designed)) {
        return false;
    }
    if (!same_design(ap_left, ap_right) || !same_design(hp_left, hp_right)) return false;
    if (ap_left.gain != 1.0) return false;
    return frames <= FilterStage::kScratchFloats / 2;
}

// A stage pair's sections appended to the chain at n: coefficients from the left stage
// (both are the same), a history from each.
void PfilterMachine::gather_sections(const FilterStage& l, const FilterStage& r,
                                     ChainSection* chain, int& n) {
    for (int k = 0; k < l.section_count; ++k, ++n) {
        const FilterSection& a = l.sections[k];
        const FilterSection& b = r.sections[k];
        chain[n] = {{a.c0, a.c1, a.c2, a.c3, a.c4},
                    {a.x1, b.x1},
                    {a.x2, b.x2},
                    {a.y1, b.y1},
                    {a.y2, b.y2}};
    }
}

// The histories back into the stage pair, from the chain at n on.
void PfilterMachine::scatter_sections(const ChainSection* chain, int& n, FilterStage& l,
                                      FilterStage& r) {
    for (int k = 0; k < l.section_count; ++k, ++n) {
        const ChainSection& c = chain[n];
        FilterSection& a = l.sections[k];
        FilterSection& b = r.sections[k];
        a.x1 = c.x1[0], a.x2 = c.x2[0], a.y1 = c.y1[0], a.y2 = c.y2[0];
        b.x1 = c.x1[1], b.x2 = c.x2[1], b.y1 = c.y1[1], b.y2 = c.y2[1];
    }
}

void PfilterMachine::run_chain_of(int n, ChainSection* chain, float* buffer, int frames) {
    switch (n) {
        case 1:
            run_chain<1>(chain, buffer, frames);
            break;
        case 2:
            run_chain<2>(chain, buffer, frames);
            break;
        case 3:
            run_chain<3>(chain, buffer, frames);
            break;
        case 4:
            run_chain<4>(chain, buffer, frames);
            break;
        case 5:
            run_chain<5>(chain, buffer, frames);
            break;
        case 6:
            run_chain<6>(chain, buffer, frames);
            break;
        case 7:
            run_chain<7>(chain, buffer, frames);
            break;
        default:  // 0: nothing to run
            break;
    }
}

// The high-pass stage's signal test and gain, per channel; an off stage reports signal.
void PfilterMachine::finish_highpass(float* buffer, int frames, bool& left, bool& right) const {
    if (hp_left.section_count == 0) {
        left = right = true;
        return;
    }
    pfilter_kernels::finish_gain(buffer, frames, hp_left.gain, left, right);
}

}  // namespace halvenmoor
