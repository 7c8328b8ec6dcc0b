#include "pfilter_machine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// N sections in series over both channels of an interleaved block, frame by frame, with the
// same coefficients for both channels and a history for each. Every channel's section sees
// exactly the samples it would see in a stage run of its own, so the output is the same;
// the two channels side by side fill vector registers, and the sections' recurrences
// overlap.
struct ChainSection {
    double c[5];
    double x1[2], x2[2], y1[2], y2[2];
};

// Rounds both lanes to single precision and back: what storing a sample as float does.
#if defined(__SSE2__)
inline __m128d round_to_float(__m128d v) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(v));
}
#endif

template <int N>
void run_chain(ChainSection* chain, float* buffer, int frames) {
#if defined(__SSE2__)
    // Lane 0 left, lane 1 right; the same operations in the same order as the plain form.
    __m128d c0[N], c1[N], c2[N], c3[N], c4[N], x1[N], x2[N], y1[N], y2[N];
    for (int k = 0; k < N; ++k) {
        const ChainSection& s = chain[k];
        c0[k] = _mm_set1_pd(s.c[0]);
        c1[k] = _mm_set1_pd(s.c[1]);
        c2[k] = _mm_set1_pd(s.c[2]);
        c3[k] = _mm_set1_pd(s.c[3]);
        c4[k] = _mm_set1_pd(s.c[4]);
        x1[k] = _mm_loadu_pd(s.x1);
        x2[k] = _mm_loadu_pd(s.x2);
        y1[k] = _mm_loadu_pd(s.y1);
        y2[k] = _mm_loadu_pd(s.y2);
    }
    for (int i = 0; i < frames; ++i) {
        double* frame = reinterpret_cast<double*>(buffer + 2 * i);
        __m128d v = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(frame)));
        for (int k = 0; k < N; ++k) {
            __m128d y = _mm_mul_pd(c0[k], v);
            y = _mm_add_pd(y, _mm_mul_pd(c1[k], x1[k]));
            y = _mm_add_pd(y, _mm_mul_pd(c2[k], x2[k]));
            y = _mm_add_pd(y, _mm_mul_pd(c3[k], y1[k]));
            y = _mm_add_pd(y, _mm_mul_pd(c4[k], y2[k]));
            x2[k] = x1[k];
            x1[k] = v;
            y2[k] = y1[k];
            y1[k] = y;
            v = round_to_float(y);
        }
        _mm_store_sd(frame, _mm_castps_pd(_mm_cvtpd_ps(v)));
    }
    for (int k = 0; k < N; ++k) {
        ChainSection& s = chain[k];
        _mm_storeu_pd(s.x1, x1[k]);
        _mm_storeu_pd(s.x2, x2[k]);
        _mm_storeu_pd(s.y1, y1[k]);
        _mm_storeu_pd(s.y2, y2[k]);
    }
#else
    ChainSection s[N];
    for (int k = 0; k < N; ++k) s[k] = chain[k];
    for (int i = 0; i < frames; ++i) {
        float v[2] = {buffer[2 * i], buffer[2 * i + 1]};
        for (int k = 0; k < N; ++k) {
            ChainSection& f = s[k];
            for (int ch = 0; ch < 2; ++ch) {
                const double x = v[ch];
                const double y = f.c[0] * x + f.c[1] * f.x1[ch] + f.c[2] * f.x2[ch] +
                                 f.c[3] * f.y1[ch] + f.c[4] * f.y2[ch];
                f.x2[ch] = f.x1[ch];
                f.x1[ch] = x;
                f.y2[ch] = f.y1[ch];
                f.y1[ch] = y;
                v[ch] = static_cast<float>(y);
            }
        }
        buffer[2 * i] = v[0];
        buffer[2 * i + 1] = v[1];
    }
    for (int k = 0; k < N; ++k) chain[k] = s[k];
#endif
}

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
    if (!run_joined(buffer, frames, left, right)) {
        ap_left.run(buffer, frames, 2);
        ap_right.run(buffer + 1, frames, 2);
        left = hp_left.run(buffer, frames, 2);
        right = hp_right.run(buffer + 1, frames, 2);
    }
    return has_input || left || right;
}

bool PfilterMachine::run_joined(float* buffer, int frames, bool& left, bool& right) {
    // Only for settled designs (no change to fade), the same on both channels, an allpass
    // stage of gain exactly 1 (so that its scaling is no operation and its report, which is
    // ignored, changes nothing), and blocks the stages would run in one piece.
    if (!(ap_left.designed && ap_right.designed && hp_left.designed && hp_right.designed)) {
        return false;
    }
    if (!same_design(ap_left, ap_right) || !same_design(hp_left, hp_right)) return false;
    if (ap_left.gain != 1.0) return false;
    if (frames > FilterStage::kScratchFloats / 2) return false;

    ChainSection chain[kMaxChain];
    int n = 0;
    auto gather = [&](const FilterStage& l, const FilterStage& r) {
        for (int k = 0; k < l.section_count; ++k, ++n) {
            const FilterSection& a = l.sections[k];
            const FilterSection& b = r.sections[k];
            chain[n] = {{a.c0, a.c1, a.c2, a.c3, a.c4},
                        {a.x1, b.x1},
                        {a.x2, b.x2},
                        {a.y1, b.y1},
                        {a.y2, b.y2}};
        }
    };
    gather(ap_left, ap_right);
    gather(hp_left, hp_right);
    switch (n) {
        case 0:
            break;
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
        default:
            break;
    }
    n = 0;
    auto scatter = [&](FilterStage& l, FilterStage& r) {
        for (int k = 0; k < l.section_count; ++k, ++n) {
            const ChainSection& c = chain[n];
            FilterSection& a = l.sections[k];
            FilterSection& b = r.sections[k];
            a.x1 = c.x1[0], a.x2 = c.x2[0], a.y1 = c.y1[0], a.y2 = c.y2[0];
            b.x1 = c.x1[1], b.x2 = c.x2[1], b.y1 = c.y1[1], b.y2 = c.y2[1];
        }
    };
    scatter(ap_left, ap_right);
    scatter(hp_left, hp_right);

    // The high-pass stage's signal test and gain, per channel; an off stage reports signal.
    if (hp_left.section_count == 0) {
        left = right = true;
        return true;
    }
    const double k = hp_left.gain;
    double peak[2] = {0.0, 0.0};
    for (int i = 0; i < frames; ++i) {
        peak[0] = std::max(peak[0], std::fabs(static_cast<double>(buffer[2 * i])));
        peak[1] = std::max(peak[1], std::fabs(static_cast<double>(buffer[2 * i + 1])));
    }
    left = peak[0] > 0.1;
    right = peak[1] > 0.1;
    for (int ch = 0; ch < 2; ++ch) {
        if (!(ch ? right : left)) continue;
        for (int i = 0; i < frames; ++i) {
            buffer[2 * i + ch] = static_cast<float>(buffer[2 * i + ch] * k);
        }
    }
    return true;
}

}  // namespace halvenmoor
